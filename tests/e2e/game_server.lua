-- The game server both players' games join: a server realm of the game
-- stand-in (gmod.lua) running the real addon, with each player as a visitor
-- whose game runs in that player's own process. Their games leave the net
-- messages they send to the server in SPOOL (player.lua), one file each;
-- this takes them in order and writes its quillop_status to STATUS once a
-- second. What the server sends a player goes to SPOOL/to-WHO/, where that
-- player's game takes it (its token, for channels on the Mumble server).
--   quillop-host game_server.lua GMOD_LUA ADDON_ROOT SPOOL STATUS [CONTROL ACK]
--   control: seq N, mode shared|team, channels URL SECRET|off,
--   player WHO TEAM ALIVE (the game's view of a player), leave WHO
-- Its context is the players' games' own: the same server id, address and
-- map. It knows their teams only from the control file; without one, its
-- view holds in shared mode.
local gmod = dofile(assert(arg[1], "usage: game_server.lua GMOD_LUA ADDON_ROOT SPOOL STATUS [CONTROL ACK]"))
local addon, spool, status, control, ack = arg[2], arg[3], arg[4], arg[5], arg[6]

local world = gmod.world{addon = addon, bin = "/nonexistent"}
world.time = host.time()
-- A dedicated server allowed local HTTP: quillop-channels listens on loopback.
local server = world:server{address = "203.0.113.5:27015", map = "gm_construct", hostname = "Quillop e2e",
  dedicated = true, args = {"-allowlocalhttp"},
  teams = {[1] = "Red", [2] = "Blue", [1001] = "Unassigned", [1002] = "Spectator"},
  data = {["quillop_server_id.txt"] = "5e2e0000-1"}}
-- Real HTTP to quillop-channels; curl blocks this loop, never a player's game.
server.http_answer = gmod.http_by_curl

local visitors, wanted, gone = {}, {}, {}

-- A player's game is in another process: what the server sends it is
-- written to that player's folder, aside and renamed, numbered in order.
local sent = 0
local function mailbox(who)
  local box = {chat = {}, emit = function() end}
  box.inbox = setmetatable({}, {__newindex = function(_, _, m)
    sent = sent + 1
    local path = string.format("%s/to-%s/%012d", spool, who, sent)
    local f = io.open(path .. ".new", "wb")
    if not f then return end
    f:write(m.name, "\n", m.data)
    f:close()
    os.rename(path .. ".new", path)
  end})
  return box
end

local function shape(who)
  local p, w = visitors[who], wanted[who]
  if p and w then p.team, p.alive = w.team, w.alive end
end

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
      if name and not gone[n.who] then
        if not visitors[n.who] then
          visitors[n.who] = world:visitor(server, {nick = n.who, alive = true, team = 1, realm = mailbox(n.who)})
          shape(n.who)
        end
        world:deliver(server, visitors[n.who], name, data)
      end
    end
  end
end

local seq
local function take_control()
  local f = control and io.open(control, "r")
  if not f then return end
  local lines = {}
  for line in f:lines() do lines[#lines + 1] = line end
  f:close()
  local n = lines[1] and tonumber(lines[1]:match("^seq (%d+)$"))
  if not n or n == seq then return end
  for _, line in ipairs(lines) do
    local key, rest = line:match("^(%S+)%s*(.*)$")
    if key == "mode" then
      server:run("quillop_context_mode " .. rest)
    elseif key == "channels" then
      local url, secret = rest:match("^(%S+) (%S+)$")
      server:run("quillop_channels_secret " .. (secret or ""))
      server:run("quillop_channels_url " .. (url or ""))
    elseif key == "player" then
      local who, t, alive = rest:match("^(%a+) (%d+) ([01])$")
      wanted[who] = {team = tonumber(t), alive = alive == "1"}
      shape(who)
    elseif key == "leave" and visitors[rest] then
      -- As the game does: PlayerDisconnected, then the entity is gone.
      server.env.hook.Run("PlayerDisconnected", visitors[rest])
      visitors[rest].gone, gone[rest] = true, true
    end
  end
  seq = n
  local a = assert(io.open(ack .. ".new", "w"))
  a:write(seq, "\n")
  a:close()
  assert(os.rename(ack .. ".new", ack))
end

local function write_status()
  for _, line in ipairs(server:take()) do print(line) end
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
    take_control()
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
