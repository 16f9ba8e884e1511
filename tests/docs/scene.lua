-- The scenes behind the docs' quillop_status samples: the real addon and
-- module on the game stand-in (tests/addon/gmod.lua). Prints each sample
-- after a line "== sample NAME", for samples.py.
--   quillop-host --modules BIN_DIR tests/docs/scene.lua ADDON_ROOT BIN_DIR
local here = arg[0]:match("^(.*)/")
local gmod = dofile(here .. "/../addon/gmod.lua")
local addon = assert(arg[1], "usage: quillop-host scene.lua ADDON_ROOT BIN_DIR")
local bin = assert(arg[2], "usage: quillop-host scene.lua ADDON_ROOT BIN_DIR")

local world
-- A player's quillop_status asks the server for its view, which comes back
-- over the net a frame later: the sample waits for it.
-- On a busy machine the look at Mumble can run out of its time and say "ask
-- again"; the player would, and the next look goes on where it stopped.
local function sample(name, realm, line)
  local out
  for _ = 1, 20 do
    realm:take()
    realm:run(line or "quillop_status")
    world:run(0.1)
    out = realm:take()
    if not table.concat(out, "\n"):find("ask again", 1, true) then break end
  end
  print("== sample " .. name)
  for _, l in ipairs(out) do print(l) end
end

-- A dedicated server on gm_construct and one player walking up to a wall.
world = gmod.world{addon = addon, bin = bin}
local server = world:server{address = "192.168.1.20:27015", map = "gm_construct", dedicated = true,
  data = {["quillop_server_id.txt"] = "6942b7c1-2864117839"}}
local client = world:client{server = server, address = "192.168.1.20:27015"}
-- The look at Mumble done once before the game reports, so that on a busy
-- machine the server is not told "could not tell" for a look cut short.
for _ = 1, 50 do
  local verdict = quillop.Mumble()
  if not verdict:find("ask again", 1, true) then break end
end
client:spawn{eye = gmod.Vector(-1480, 310, 64), angles = gmod.Angle(0, 35, 0)}
world:run(4)
sample("status-client", client)
sample("status-server", server)

-- A player whose game has no module for its build.
world = gmod.world{addon = addon, bin = "/nonexistent/garrysmod/lua/bin"}
server = world:server{address = "192.168.1.20:27015", data = {["quillop_server_id.txt"] = "6942b7c1-2864117839"}}
client = world:client{server = server, os = "Windows", arch = "x86"}
client:spawn()
world:run(1)
sample("status-client-missing", client)

-- The server's view of players in each state, for docs/server-owners.md:
-- each player's game runs the real addon; Alice's and Dave's the real
-- module, Dave with a gamemode's QuillopContext hook giving another
-- context; Bob's game has no module for its build, Carol's module cannot
-- attach the record (another user's, which one process cannot make real),
-- Eve turned Quillop off, and Gina's name carries control characters.
-- Frank joins once the others have told the server, after Mumble has quit.
world = gmod.world{addon = addon, bin = bin}
server = world:server{address = "203.0.113.5:27015", map = "gm_construct", dedicated = true,
  data = {["quillop_server_id.txt"] = "6b23d81e-2117277135"}}
local real = quillop
local failing = setmetatable({Link = function()
  return false, "/dev/shm/MumbleLink.1000 belongs to another user, not to you; run Mumble and the game as one user"
end}, {__index = real})
local players = {
  world:client{server = server, nick = "Alice", steamid = "STEAM_0:1:101"},
  world:client{server = server, nick = "Bob", steamid = "STEAM_0:1:102", os = "Windows", arch = "x64",
    bin = "/nonexistent/garrysmod/lua/bin"},
  world:client{server = server, nick = "Carol", steamid = "STEAM_0:1:103", module = failing},
  world:client{server = server, nick = "Dave", steamid = "STEAM_0:1:104"},
  world:client{server = server, nick = "Eve", steamid = "STEAM_0:1:105"},
  world:client{server = server, nick = "Gina\nis admin\27[31m", steamid = "STEAM_0:1:106"},
}
players[4].env.hook.Add("QuillopContext", "a gamemode's", function(_, ctx) return ctx .. ";round:2" end)
players[5]:run("quillop_enabled 0")
for _, p in ipairs(players) do p:spawn() end
world:run(4)
local mumble = assert(tonumber(os.getenv("QUILLOP_DOCS_MUMBLE")), "QUILLOP_DOCS_MUMBLE: the stand-in Mumble's pid")
assert(os.execute(("kill %d; while kill -0 %d 2>/dev/null; do sleep 0.05; done"):format(mumble, mumble)) == 0)
local frank = world:client{server = server, nick = "Frank", steamid = "STEAM_0:1:107"}
frank:spawn()
-- Frank's first report, before the others' games look again (every 5 s)
-- and tell the server that Mumble quit for them too.
world:run(1.5)
sample("status-server-players", server)
