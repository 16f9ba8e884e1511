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
local function sample(name, realm, line)
  realm:take()
  realm:run(line or "quillop_status")
  world:run(0.1)
  print("== sample " .. name)
  for _, l in ipairs(realm:take()) do print(l) end
end

-- A dedicated server on gm_construct and one player walking up to a wall.
world = gmod.world{addon = addon, bin = bin}
local server = world:server{address = "192.168.1.20:27015", map = "gm_construct", dedicated = true,
  data = {["quillop_server_id.txt"] = "6942b7c1-2864117839"}}
local client = world:client{server = server, address = "192.168.1.20:27015"}
-- quillop.Mumble looks at this machine's Mumble; the docs show a player's
-- whose Mumble is set up, the same wherever the samples are made.
quillop.Mumble = function()
  return "Mumble 1.5 is running and will place voices", table.concat({
    "process: mumble 1.5",
    "record: /dev/shm/MumbleLink.1000 is mapped by that Mumble",
    "settings: ~/.config/Mumble/Mumble/mumble_settings.json (as Mumble last saved them)",
    "  positional audio on, transmit position on, Link plugin enabled on, Link plugin PA on",
    "  minimum volume 10 %, minimum distance 1 m (Mumble's default), maximum distance 15 m (Mumble's default)"}, "\n"),
    "placing", "1.5"
end
client:spawn{eye = gmod.Vector(-1480, 310, 64), angles = gmod.Angle(0, 35, 0)}
world:run(2.5)
sample("status-client", client)
sample("status-server", server)

-- A player whose game has no module for its build.
world = gmod.world{addon = addon, bin = "/nonexistent/garrysmod/lua/bin"}
server = world:server{address = "192.168.1.20:27015", data = {["quillop_server_id.txt"] = "6942b7c1-2864117839"}}
client = world:client{server = server, os = "Windows", arch = "x86"}
client:spawn()
world:run(1)
sample("status-client-missing", client)
