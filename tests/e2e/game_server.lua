-- The game server both players' games join: a server realm of the game
-- stand-in (gmod.lua) running the real addon, with each player as a visitor
-- whose game runs in that player's own process. Their games leave the net
-- messages they send to the server in SPOOL (player.lua), one file each;
-- this takes them in order and writes its quillop_status to STATUS once a
-- second.
--   quillop-host game_server.lua GMOD_LUA ADDON_ROOT SPOOL STATUS
-- Its context is the players' games' own: the same server id, address and
-- map. It knows no team of theirs, so its view holds in shared mode.
local gmod = dofile(assert(arg[1], "usage: game_server.lua GMOD_LUA ADDON_ROOT SPOOL STATUS"))
local addon, spool, status = arg[2], arg[3], arg[4]

local world = gmod.world{addon = addon, bin = "/nonexistent"}
world.time = host.time()
local server = world:server{address = "203.0.113.5:27015", map = "gm_construct",
  data = {["quillop_server_id.txt"] = "5e2e0000-1"}}

local visitors = {}

-- Files WHO.SEQ, each the message's name, a line break, and its bytes.
local function take_spool()
  local names = {}
  local p = io.popen('ls -1 "' .. spool .. '" 2>/dev/null')
  for name in p:lines() do
    local who, seq = name:match("^(%a+)%.(%d+)$")
    if who then names[#names + 1] = {name = name, who = who, seq = tonumber(seq)} end
  end
  p:close()
  table.sort(names, function(a, b) return a.seq < b.seq end)
  for _, n in ipairs(names) do
    local path = spool .. "/" .. n.name
    local f = io.open(path, "rb")
    if f then
      local text = f:read("*a")
      f:close()
      os.remove(path)
      local name, data = text:match("^([^\n]*)\n(.*)$")
      if name then
        if not visitors[n.who] then visitors[n.who] = world:visitor(server, {nick = n.who}) end
        world:deliver(server, visitors[n.who], name, data)
      end
    end
  end
end

local function write_status()
  server:take()
  server:run("quillop_status")
  local f = assert(io.open(status .. ".new", "w"))
  f:write(table.concat(server:take(), "\n"), "\n")
  f:close()
  assert(os.rename(status .. ".new", status))
  for _, e in ipairs(server.errors) do print("script error: " .. tostring(e)) end
  server.errors = {}
  io.stdout:flush()
end

local next_poll, next_status = 0, 0
while true do
  local now = host.time()
  if now >= next_poll then
    next_poll = now + 0.1
    take_spool()
  end
  world.dt = now - world.time
  world.time = now
  server:frame()
  if now >= next_status then
    next_status = now + 1
    write_status()
  end
  host.sleep(1 / 60)
end
