-- One player's game in real time: a server realm and the player's client
-- realm of the game stand-in (gmod.lua) run the real addon, which drives
-- the real module. The test steers the player through a control file of
-- "key values" lines and reads back the number of the last one applied.
-- With SPOOL and NAME, a copy of each net message the client sends its
-- server goes to SPOOL as NAME.SEQ, for the game server both players join
-- (game_server.lua), and what that server sends this player comes from
-- SPOOL/to-NAME/: its token is that server's, not the local server's.
--   quillop-host --modules BIN player.lua GMOD_LUA ADDON_ROOT BIN CONTROL ACK [SPOOL NAME]
--   control: seq N, eye X Y Z, angles P Y R (the game's frame, inches and
--   degrees), team N, alive 0|1, mode shared|team, paused 0|1, quit 1
local gmod = dofile(assert(arg[1], "usage: player.lua GMOD_LUA ADDON_ROOT BIN CONTROL ACK [SPOOL NAME]"))
local addon, bin, control, ack, spool, name = arg[2], arg[3], arg[4], arg[5], arg[6], arg[7]
local Vector, Angle = gmod.Vector, gmod.Angle

local world = gmod.world{addon = addon, bin = bin}
world.time = host.time()
if spool then
  local sent = 0
  -- Written aside, then renamed: the game server never reads half a message.
  world.relay = function(message, data)
    sent = sent + 1
    local path = string.format("%s/%s.%d%06d", spool, name, os.time(), sent)
    local f = assert(io.open(path .. ".new", "wb"))
    f:write(message, "\n", data)
    f:close()
    assert(os.rename(path .. ".new", path))
  end
end
-- Both players' games stand for one server and map: the same id and address.
local server = world:server{address = "203.0.113.5:27015", map = "gm_construct",
  data = {["quillop_server_id.txt"] = "5e2e0000-1"}}
local client = world:client{server = server, address = "203.0.113.5:27015"}
local inbox = spool and spool .. "/to-" .. name
-- The game server answers the client's asks for its token; this one stays silent.
if spool then server.receivers["quillop_token"] = nil end

-- Messages from the game server, in the order it wrote them.
local function take_inbox()
  local names = {}
  local p = io.popen('ls -1 "' .. inbox .. '" 2>/dev/null')
  for n in p:lines() do if n:match("^%d+$") then names[#names + 1] = n end end
  p:close()
  table.sort(names)
  for _, n in ipairs(names) do
    local path = inbox .. "/" .. n
    local f = io.open(path, "rb")
    if f then
      local text = f:read("*a")
      f:close()
      os.remove(path)
      local message, data = text:match("^([^\n]*)\n(.*)$")
      if message then world:deliver(client, client.env.NULL, message, data) end
    end
  end
end
local ply = client:spawn{eye = Vector(0, 0, 64), angles = Angle(0, 0, 0), team = 1}

local function read_control()
  local f = io.open(control, "r")
  if not f then return nil end
  local c = {}
  for line in f:lines() do
    local key, rest = line:match("^(%S+)%s*(.*)$")
    if key then
      local v = {}
      for word in rest:gmatch("%S+") do v[#v + 1] = tonumber(word) or word end
      c[key] = v
    end
  end
  f:close()
  return c
end

local function write_ack(seq)
  local f = assert(io.open(ack .. ".new", "w"))
  f:write(seq, "\n")
  f:close()
  assert(os.rename(ack .. ".new", ack))
end

local function flush_output()
  for _, r in ipairs(world.realms) do
    for _, line in ipairs(r:take()) do print((r.client and "client: " or "server: ") .. line) end
    for _, e in ipairs(r.errors) do print("script error: " .. tostring(e)) end
    r.errors = {}
  end
  io.stdout:flush()
end

local seq, paused, mode = nil, false, "shared"
local fps, next_poll, next_inbox = 60, 0, 0
while true do
  local now = host.time()
  -- The server's messages are rare (a token): a look twice a second.
  if inbox and now >= next_inbox then
    next_inbox = now + 0.5
    take_inbox()
  end
  if now >= next_poll then
    next_poll = now + 0.05
    local c = read_control()
    if c and c.seq and c.seq[1] ~= seq then
      if c.quit then break end
      if c.eye then ply.eye = Vector(c.eye[1], c.eye[2], c.eye[3]) end
      if c.angles then ply.angles = Angle(c.angles[1], c.angles[2], c.angles[3]) end
      if c.team then ply.team = c.team[1] end
      if c.alive then ply.alive = c.alive[1] == 1 end
      if c.mode and c.mode[1] ~= mode then
        mode = c.mode[1]
        server:run("quillop_context_mode " .. mode)
      end
      paused = c.paused ~= nil and c.paused[1] == 1
      if c.status then client:run("quillop_status") end
      seq = c.seq[1]
      write_ack(seq)
    end
  end
  -- A paused game runs no frames: no timers and no Think, in either realm.
  if not paused then
    world.dt = now - world.time
    world.time = now
    for _, r in ipairs(world.realms) do r:frame() end
  end
  flush_output()
  host.sleep(1 / fps)
end
flush_output()
