-- A stand-in for the game's client and server Lua, just what Quillop's addon
-- uses, driven frame by frame on a clock the test controls. Each realm (a
-- server, each client) is an environment of its own over one LuaJIT state,
-- as the game keeps separate Lua states with no shared globals.
local gmod = {}

local real_require = require
local real_G = _G
local here = debug.getinfo(1, "S").source:match("^@(.*)/") or "."
gmod.sha256 = dofile(here .. "/sha256.lua")
gmod.json = dofile(here .. "/json.lua")

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

local function list_lua(dir)
  local names = {}
  local p = io.popen('ls -1 "' .. dir .. '" 2>/dev/null')
  for name in p:lines() do
    if name:match("%.lua$") then names[#names + 1] = name end
  end
  p:close()
  table.sort(names)
  return names
end

local crc_table = {}
for i = 0, 255 do
  local c = i
  for _ = 1, 8 do c = bit.band(c, 1) == 1 and bit.bxor(bit.rshift(c, 1), 0xEDB88320) or bit.rshift(c, 1) end
  crc_table[i] = c
end
local function crc32(s)
  local c = 0xFFFFFFFF
  for i = 1, #s do c = bit.bxor(bit.rshift(c, 8), crc_table[bit.band(bit.bxor(c, s:byte(i)), 0xFF)]) end
  c = bit.bnot(c)
  return tostring(c < 0 and c + 2 ^ 32 or c)
end
gmod.crc32 = crc32

-- Vectors and angles: the fields and methods the addon and the tests use.
local VectorMeta = {}
VectorMeta.__index = VectorMeta
function gmod.Vector(x, y, z) return setmetatable({x = x or 0, y = y or 0, z = z or 0}, VectorMeta) end
function VectorMeta:__tostring() return string.format("%g %g %g", self.x, self.y, self.z) end

local AngleMeta = {}
AngleMeta.__index = AngleMeta
function gmod.Angle(p, y, r) return setmetatable({p = p or 0, y = y or 0, r = r or 0}, AngleMeta) end
-- Pitch down is positive, yaw turns left; roll does not move the forward vector.
function AngleMeta:Forward()
  local p, y = math.rad(self.p), math.rad(self.y)
  return gmod.Vector(math.cos(p) * math.cos(y), math.cos(p) * math.sin(y), -math.sin(p))
end

-- A player: one table for the client's local player and the server's entity
-- of it, as the game keeps them in step. Tests set eye, angles, aim (in a
-- vehicle), team, alive, nick, steamid, admin. Gone (IsValid false) once it
-- has left.
local PlayerMeta = {}
PlayerMeta.__index = PlayerMeta
function PlayerMeta:IsValid() return not self.gone end
function PlayerMeta:EyePos() return self.eye end
function PlayerMeta:EyeAngles() return self.angles end
function PlayerMeta:GetAimVector() return self.aim or self.angles:Forward() end
function PlayerMeta:InVehicle() return self.aim ~= nil end
function PlayerMeta:Alive() return self.alive end
function PlayerMeta:Team() return self.team end
function PlayerMeta:SteamID() return self.steamid end
function PlayerMeta:Nick() return self.nick end
function PlayerMeta:UserID() return self.userid end
function PlayerMeta:IsAdmin() return self.admin == true or self.superadmin == true end
function PlayerMeta:IsSuperAdmin() return self.superadmin == true end
function PlayerMeta:IsBot() return false end
-- Server to this player: chat, or the player's console.
local HUD_PRINTCONSOLE, HUD_PRINTTALK = 2, 3
function PlayerMeta:PrintMessage(kind, text)
  local r = self.realm
  if self.gone or not r then return end
  if kind == HUD_PRINTTALK then r.chat[#r.chat + 1] = tostring(text)
  elseif kind == HUD_PRINTCONSOLE then r:emit(tostring(text) .. "\n") end
end
function PlayerMeta:ChatPrint(text) self:PrintMessage(HUD_PRINTTALK, text) end

local NULL = setmetatable({}, {__index = function(_, k)
  if k == "IsValid" then return function() return false end end
  return function() error("Tried to use a NULL entity!", 2) end
end})

-- Values the game's environment shares with every realm.
local shared_names = {"assert", "error", "ipairs", "pairs", "next", "pcall", "xpcall", "select", "tonumber",
  "tostring", "type", "unpack", "setmetatable", "getmetatable", "rawget", "rawset", "rawequal",
  "string", "table", "math", "os", "bit", "coroutine"}

-- A real HTTP exchange through curl, for a server realm's http_answer when
-- a test runs a real program (it blocks the test, never the code under test).
function gmod.http_by_curl(req)
  local function q(v) return "'" .. tostring(v):gsub("'", "'\\''") .. "'" end
  local body, out = os.tmpname(), os.tmpname()
  local f = assert(io.open(body, "wb"))
  f:write(req.body or "")
  f:close()
  local cmd = {"curl -s -m 10 -o", q(out), "-w '%{http_code}' -X", q(req.method or "GET"),
    "-H", q("Content-Type: " .. (req.type or "text/plain; charset=utf-8")), "--data-binary", q("@" .. body)}
  for k, v in pairs(req.headers or {}) do cmd[#cmd + 1] = "-H " .. q(k .. ": " .. v) end
  cmd[#cmd + 1] = q(req.url)
  local p = io.popen(table.concat(cmd, " ") .. " 2>&1")
  local code = tonumber(p:read("*a"):match("%d+$"))
  p:close()
  local r = io.open(out, "rb")
  local answer = r and r:read("*a") or ""
  if r then r:close() end
  os.remove(body)
  os.remove(out)
  if not code or code == 0 then return false, "unsuccessful" end
  return code, answer
end

-- The game's rule for outgoing HTTP: no destination on a private or
-- loopback network unless a dedicated server was started with
-- -allowlocalhttp (a listen server has no such parameter). The game judges
-- the address it would connect to, so a name counts by what it resolves to:
-- localhost, the names a test gives the world, and /etc/hosts (no lookup
-- leaves the machine).
local PRIVATE_NETS = {
  {"127.0.0.0", 8}, {"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"169.254.0.0", 16},
  {"0.0.0.0", 8}, {"::1", 128}, {"::", 128}, {"fc00::", 7}, {"fe80::", 10},
}

-- An IPv4 address as the C library reads one (curl's too): one to four
-- parts, each decimal, 0x hex or 0 octal, the last filling what is left.
-- Its 16 bytes as an IPv4-mapped IPv6 address.
local function ipv4_bytes(s)
  local parts = {}
  for part in (s .. "."):gmatch("([^.]*)%.") do
    local n = part:match("^0[xX]%x+$") and tonumber(part:sub(3), 16)
      or part:match("^0[0-7]*$") and tonumber(part, 8)
      or part:match("^[1-9]%d*$") and tonumber(part)
    if not n then return nil end
    parts[#parts + 1] = n
  end
  if #parts < 1 or #parts > 4 then return nil end
  local value = 0
  for i = 1, #parts - 1 do
    if parts[i] > 255 then return nil end
    value = value * 256 + parts[i]
  end
  local rest = 2 ^ (8 * (5 - #parts))
  if parts[#parts] >= rest then return nil end
  value = value * rest + parts[#parts]
  local b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255}
  for i = 4, 1, -1 do b[12 + i] = value % 256 value = math.floor(value / 256) end
  return b
end

-- An IPv6 address (a zone after % dropped, a dotted IPv4 tail taken) as 16 bytes.
local function ipv6_bytes(s)
  s = s:gsub("%%.*$", "")
  local groups, tail = {}, nil
  local head, rest = s:match("^(.-)::(.*)$")
  local function split(text)
    local list = {}
    if text == "" then return list end
    for g in (text .. ":"):gmatch("([^:]*):") do list[#list + 1] = g end
    return list
  end
  local left, right = split(head or s), head and split(rest) or {}
  local last = right[#right] or (not head and left[#left])
  if last and last:find(".", 1, true) then
    local v4 = ipv4_bytes(last)
    if not v4 or not last:match("^%d+%.%d+%.%d+%.%d+$") then return nil end
    tail = {v4[13] * 256 + v4[14], v4[15] * 256 + v4[16]}
    if head then right[#right] = nil else left[#left] = nil end
  end
  local width = 8 - (tail and 2 or 0)
  if head then
    if #left + #right > width - 1 then return nil end
    for _, g in ipairs(left) do groups[#groups + 1] = g end
    for _ = 1, width - #left - #right do groups[#groups + 1] = "0" end
    for _, g in ipairs(right) do groups[#groups + 1] = g end
  else
    if #left ~= width then return nil end
    groups = left
  end
  local b = {}
  for _, g in ipairs(groups) do
    if not g:match("^%x%x?%x?%x?$") then return nil end
    local n = tonumber(g, 16)
    b[#b + 1], b[#b + 2] = math.floor(n / 256), n % 256
  end
  if tail then
    for _, n in ipairs(tail) do b[#b + 1], b[#b + 2] = math.floor(n / 256), n % 256 end
  end
  return b
end

local function hosts_file(name)
  local f = io.open("/etc/hosts")
  if not f then return nil end
  for line in f:lines() do
    local words = {}
    for w in line:gsub("#.*", ""):gmatch("%S+") do words[#words + 1] = w:lower() end
    for i = 2, #words do
      if words[i] == name then f:close() return words[1] end
    end
  end
  f:close()
end

-- The 16 bytes the game would connect to for a URL's host, or nil when the
-- stand-in cannot tell (a name it does not know: the transport then fails
-- as it would).
local function resolve(host, names)
  local v6 = host:match("^%[(.*)%]$")
  if v6 then return ipv6_bytes(v6) end
  local b = ipv4_bytes(host)
  if b then return b end
  local name = host:lower():gsub("%.$", "")
  if name == "localhost" or name:match("%.localhost$") then return ipv4_bytes("127.0.0.1") end
  local address = names and names[name] or hosts_file(name)
  return address and (ipv4_bytes(address) or ipv6_bytes(address))
end

local function in_net(b, net)
  local base = ipv4_bytes(net[1]) or ipv6_bytes(net[1])
  local bits = net[2] + (net[1]:find(":", 1, true) and 0 or 96)
  for i = 1, 16 do
    local take = math.min(8, math.max(0, bits - 8 * (i - 1)))
    local mask = 256 - 2 ^ (8 - take)
    if bit.band(b[i], mask) ~= bit.band(base[i], mask) then return false end
  end
  return true
end

-- Whether the game refuses a request to this URL from this server: s is
-- the server's table (dedicated, args), names the world's own names.
function gmod.refuses_http(url, s, names)
  if s.dedicated then
    for _, a in ipairs(s.args or {}) do
      if a == "-allowlocalhttp" then return false end
    end
  end
  local authority = tostring(url):match("^%a[%w+.-]*://([^/?#]*)") or ""
  local host = authority:gsub("^.*@", "")
  host = host:match("^%[.-%]") or host:gsub(":%d*$", "")
  local b = resolve(host, names)
  if not b then return false end
  for _, net in ipairs(PRIVATE_NETS) do
    if in_net(b, net) then return true end
  end
  return false
end

local Realm = {}
Realm.__index = Realm

-- The binary module's file name for a realm's platform, as the game builds it.
function Realm:module_file(name)
  local p = self.platform
  local x64 = p.arch == "x64"
  local build = p.os == "Windows" and (x64 and "win64" or "win32")
    or p.os == "OSX" and (x64 and "osx64" or "osx")
    or (x64 and "linux64" or "linux")
  return (self.client and "gmcl_" or "gmsv_") .. name .. "_" .. build .. ".dll"
end

function Realm:module_present(name)
  return read_file((self.bin or self.world.bin) .. "/" .. self:module_file(name)) ~= nil
end

function Realm:emit(text)
  local lines = self.out
  self.partial = self.partial .. text
  while true do
    local line, rest = self.partial:match("^(.-)\n(.*)$")
    if not line then break end
    lines[#lines + 1] = line
    self.partial = rest
  end
end

-- Runs one of the addon's files (a path under lua/) in this realm.
function Realm:run_file(path)
  if self.client and not self.world:sent(path) then
    error("the client has no " .. path .. ": the server did not send it", 2)
  end
  local full = self.world.addon .. "/lua/" .. path
  local fn, err = loadfile(full)
  if not fn then error(err, 2) end
  setfenv(fn, self.env)
  table.insert(self.files, path)
  local ok, e = pcall(fn)
  table.remove(self.files)
  if not ok then error(e, 0) end
end

-- What the game runs when the state starts, and again on autorefresh.
function Realm:autorun()
  for _, dir in ipairs({"autorun", self.client and "autorun/client" or "autorun/server"}) do
    for _, name in ipairs(list_lua(self.world.addon .. "/lua/" .. dir)) do
      local ok, err = pcall(self.run_file, self, dir .. "/" .. name)
      if not ok then self.errors[#self.errors + 1] = err end
    end
  end
end
Realm.reload = Realm.autorun

-- A line typed into this realm's console.
function Realm:run(line)
  local args = {}
  for word in line:gmatch("%S+") do args[#args + 1] = word end
  local name = table.remove(args, 1)
  local cv = self.convars[name]
  if cv then
    if args[1] then self:set_convar(cv, table.concat(args, " ")) end
  elseif self.commands[name] then
    local ok, err = pcall(self.commands[name], self.player or NULL, name, args, line:sub(#name + 2))
    if not ok then self.errors[#self.errors + 1] = err end
  else
    self:emit("Unknown command: " .. name .. "\n")
  end
end

function Realm:set_convar(cv, value)
  local old = cv.value
  if old == value then return end
  cv.value = value
  for _, cb in ipairs(cv.callbacks) do cb.fn(cv.name, old, value) end
end

-- Output since the last call, as lines.
function Realm:take()
  local lines = self.out
  self.out = {}
  return lines
end

-- One frame: timers, then Think; an error aborts that frame's chain, as in the game.
function Realm:frame()
  local now = self.world.time
  self:answer_http()
  self.take_messages()
  for id, t in pairs(self.timers) do
    if now >= t.due then
      t.due = now + t.delay
      t.left = t.left - 1
      if t.left == 0 then self.timers[id] = nil end
      local ok, err = pcall(t.fn)
      if not ok then self.errors[#self.errors + 1] = err end
    end
  end
  local ok, err = pcall(self.env.hook.Run, "Think")
  if not ok then self.errors[#self.errors + 1] = err end
end

-- Outgoing HTTP (server): requests wait in self.http until the test's
-- self.http_answer(request) gives code, body (success), or false, reason
-- (failed), or nil (no answer yet), at the start of each frame: callbacks
-- run in a later frame than the request, as the game's do. A request the
-- game refuses (refuses_http) never reaches http_answer: it fails at the
-- next frame with the game's "unsuccessful".
function Realm:answer_http()
  -- What the game refused fails now, a frame after the call, as in the game.
  local refused = self.http_refused
  self.http_refused = {}
  for _, req in ipairs(refused) do
    if req.failed then
      local ok, err = pcall(req.failed, "unsuccessful")
      if not ok then self.errors[#self.errors + 1] = err end
    end
  end
  if not self.http_answer then return end
  local waiting = {}
  for _, req in ipairs(self.http) do
    local code, body = self.http_answer(req)
    local ok, err = true, nil
    if code == nil then
      waiting[#waiting + 1] = req
    elseif code == false then
      if req.failed then ok, err = pcall(req.failed, body) end
    elseif req.success then
      ok, err = pcall(req.success, code, body, {})
    end
    if not ok then self.errors[#self.errors + 1] = err end
  end
  self.http = waiting
end

-- The player spawns: the server's PlayerInitialSpawn, then the client's
-- local player appears and its InitPostEntity runs, as once a map has loaded.
function Realm:spawn(fields)
  local p = self.entity
  for k, v in pairs(fields or {}) do p[k] = v end
  local server = self.server.realm
  if server then server:join(p) end
  self.player = p
  self.env.hook.Run("InitPostEntity")
  return p
end

-- A player joins this server: its PlayerInitialSpawn.
function Realm:join(p)
  local joined = self.server.joined
  joined[#joined + 1] = p
  local ok, err = pcall(self.env.hook.Run, "PlayerInitialSpawn", p, false)
  if not ok then self.errors[#self.errors + 1] = err end
end

-- Chat lines since the last call.
function Realm:take_chat()
  local lines = self.chat
  self.chat = {}
  return lines
end

-- How many hooks, timers, convar callbacks and commands this realm holds.
function Realm:counts()
  local n = {hooks = 0, timers = 0, callbacks = 0, commands = 0}
  for _, ids in pairs(self.hooks) do for _ in pairs(ids) do n.hooks = n.hooks + 1 end end
  for _ in pairs(self.timers) do n.timers = n.timers + 1 end
  for _, cv in pairs(self.convars) do n.callbacks = n.callbacks + #cv.callbacks end
  for _ in pairs(self.commands) do n.commands = n.commands + 1 end
  return n
end

-- The net library as the game documents it: names pooled on the server
-- first, reads in the order of the writes, reading past the end gives 0, ""
-- or false, WriteString stops at a zero byte, at most 64 KB a message.
-- Delivered at the receiver's next frame. Values take whole bytes here where
-- the game packs bits: a read of the wrong type gets other garbage than in
-- the game, but garbage all the same.
local NET_MAX = 65536

local function net_library(r)
  local net = {}
  local out, inc
  local function put(bytes) out.parts[#out.parts + 1] = bytes end
  local function take(n)
    local s = inc.data:sub(inc.pos, inc.pos + n - 1)
    inc.pos = inc.pos + #s
    return s
  end
  function net.Start(name)
    if not r.server.pooled[tostring(name):lower()] then error("Calling net.Start with unpooled message name", 2) end
    out = {name = tostring(name):lower(), parts = {}}
  end
  function net.WriteString(s) put(tostring(s):match("^[^%z]*") .. "\0") end
  function net.WriteData(s, n) put(tostring(s):sub(1, n)) end
  function net.WriteBool(b) put(b and "\1" or "\0") end
  function net.WriteUInt(n, bits)
    local bytes = math.ceil(bits / 8)
    n = math.floor(tonumber(n) or 0) % 2 ^ bits
    local t = {}
    for i = 1, bytes do t[i] = string.char(n % 256) n = math.floor(n / 256) end
    put(table.concat(t))
  end
  function net.ReadString()
    if not inc then return "" end
    local z = inc.data:find("\0", inc.pos, true)
    local s = inc.data:sub(inc.pos, (z or #inc.data + 1) - 1)
    inc.pos = (z or #inc.data) + 1
    return s
  end
  function net.ReadData(n) if not inc then return "" end return take(n) end
  function net.ReadBool()
    if not inc or inc.pos > #inc.data then return false end
    return take(1) ~= "\0"
  end
  function net.ReadUInt(bits)
    local bytes = math.ceil(bits / 8)
    if not inc or inc.pos + bytes - 1 > #inc.data then
      if inc then inc.pos = #inc.data + 1 end
      return 0
    end
    local s, n = take(bytes), 0
    for i = bytes, 1, -1 do n = n * 256 + s:byte(i) end
    return n
  end
  local function deliver(to, sender)
    local data = table.concat(out.parts)
    if #data > NET_MAX then error("net message larger than 64 KB", 3) end
    -- Every message on the wire, for tests of who gets what.
    local wire = r.world.wire
    wire[#wire + 1] = {name = out.name, data = data, to = to}
    to.inbox[#to.inbox + 1] = {name = out.name, data = data, sender = sender}
    return data
  end
  function net.SendToServer()
    assert(r.client, "net.SendToServer on the server")
    local data = deliver(r.server.realm, r.entity)
    -- A copy for a server in another process, where a test relays them.
    if r.world.relay then r.world.relay(out.name, data) end
  end
  function net.Send(to)
    assert(not r.client, "net.Send on a client")
    local list = getmetatable(to) == PlayerMeta and {to} or to
    for _, p in ipairs(list) do
      if p:IsValid() and p.realm then deliver(p.realm, NULL) end
    end
  end
  function net.Broadcast()
    for _, p in ipairs(r.env.player.GetAll()) do deliver(p.realm, NULL) end
  end
  function net.Receive(name, fn) r.receivers[tostring(name):lower()] = fn end
  -- The messages that came in since the last frame.
  function r.take_messages()
    local box = r.inbox
    r.inbox = {}
    for _, m in ipairs(box) do
      local fn = r.receivers[m.name]
      if fn then
        inc = {data = m.data, pos = 1}
        local ok, err = pcall(fn, #m.data * 8, m.sender)
        inc = nil
        if not ok then r.errors[#r.errors + 1] = err end
      end
    end
  end
  return net
end

local function build_env(r)
  local world, server = r.world, r.server
  local env = {}
  for _, k in ipairs(shared_names) do env[k] = real_G[k] end
  env._G = env
  env.CLIENT, env.SERVER = r.client, not r.client
  env.FCVAR_ARCHIVE, env.FCVAR_NOTIFY, env.FCVAR_REPLICATED = 128, 256, 8192
  env.FCVAR_PROTECTED, env.FCVAR_DONTRECORD = 32, 131072
  env.TEAM_CONNECTING, env.TEAM_UNASSIGNED, env.TEAM_SPECTATOR = 0, 1001, 1002
  env.team = {GetName = function(id) return server.teams[id] or "" end}
  env.Vector, env.Angle, env.NULL = gmod.Vector, gmod.Angle, NULL
  env.Color = function(cr, cg, cb, ca) return {r = cr, g = cg, b = cb, a = ca or 255} end

  local function capture(...)
    local parts = {}
    for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
    r:emit(table.concat(parts, "\t") .. "\n")
  end
  env.print = capture
  env.Msg = function(...) r:emit(table.concat({...})) end
  env.MsgN = function(...) r:emit(table.concat({...}) .. "\n") end
  env.MsgC = function(...)
    for i = 1, select("#", ...) do
      local v = select(i, ...)
      if type(v) ~= "table" then r:emit(tostring(v)) end
    end
  end

  env.jit = {arch = r.platform.arch, os = r.platform.os, version = "LuaJIT 2.1.0-beta3", version_num = 20100}
  env.system = {
    IsWindows = function() return r.platform.os == "Windows" end,
    IsLinux = function() return r.platform.os == "Linux" end,
    IsOSX = function() return r.platform.os == "OSX" end,
    HasFocus = function() return true end,
  }

  env.include = function(path) r:run_file(path) end
  env.AddCSLuaFile = function(path)
    if r.client then return end
    r.cs_files[path or r.files[#r.files]] = true
  end
  env.require = function(name)
    r.requires = r.requires + 1
    if not r:module_present(name) then
      r:emit("Couldn't include file 'includes\\modules\\" .. name .. ".lua' (File not found)\n")
      error("Module not found!", 2)
    end
    local module = r.module
    if module == nil then module = world.module end
    if type(module) == "string" then
      r:emit("Couldn't load module library!\n")
      error(module, 2)
    elseif module then
      env[name] = module
    else
      real_require(name)
      env[name] = real_G[name]
    end
  end

  local function clock() return world.time end
  env.RealTime, env.SysTime, env.CurTime = clock, clock, clock
  env.FrameTime = function() return world.dt end

  env.IsValid = function(x) return x ~= nil and type(x) == "table" and x.IsValid ~= nil and x:IsValid() end
  env.LocalPlayer = function() return r.player or NULL end

  env.game = {
    GetIPAddress = function() return r.address end,
    GetMap = function() return server.map end,
    SinglePlayer = function() return server.singleplayer end,
    IsDedicated = function() return server.dedicated end,
  }
  env.engine = {ActiveGamemode = function() return "sandbox" end}
  env.GetHostName = function() return server.hostname end
  env.GetGlobalString = function(k, d) local v = server.globals[k] if v == nil then return d end return v end
  if not r.client then
    env.SetGlobalString = function(k, v) server.globals[k] = tostring(v) end
  end

  env.util = {
    CRC = crc32,
    SHA256 = function(s) return gmod.sha256(tostring(s)) end,
    JSONToTable = gmod.json,
    IsBinaryModuleInstalled = function(name) return r:module_present(name) end,
  }
  if r.old_build then env.util.IsBinaryModuleInstalled = nil end
  env.file = {
    Exists = function(path, where)
      if where == "MOD" and path:match("^lua/bin/") then
        return read_file((r.bin or world.bin) .. "/" .. path:sub(9)) ~= nil
      end
      return where == "DATA" and r.data[path] ~= nil
    end,
    Read = function(path, where) if where == "DATA" then return r.data[path] end end,
    Write = function(path, text) r.data[path] = text end,
  }

  env.net = net_library(r)
  env.HUD_PRINTCONSOLE, env.HUD_PRINTTALK = HUD_PRINTCONSOLE, HUD_PRINTTALK
  if r.client then
    env.chat = {AddText = function(...)
      local parts = {}
      for i = 1, select("#", ...) do
        local v = select(i, ...)
        if type(v) ~= "table" then parts[#parts + 1] = tostring(v) end
      end
      r.chat[#r.chat + 1] = table.concat(parts)
    end}
  else
    env.util.AddNetworkString = function(name) server.pooled[tostring(name):lower()] = true end
    env.HTTP = function(req)
      req.made = world.time
      if gmod.refuses_http(req.url, server, world.names) then
        r.http_refused[#r.http_refused + 1] = req
      else
        r.http[#r.http + 1] = req
      end
      return true
    end
    -- The players who have spawned on this server and not left.
    local function all()
      local list = {}
      for _, p in ipairs(server.joined) do
        if p:IsValid() then list[#list + 1] = p end
      end
      return list
    end
    env.player = {GetAll = all, GetHumans = all}
  end

  local hooks = r.hooks
  env.hook = {
    Add = function(event, id, fn) hooks[event] = hooks[event] or {}; hooks[event][id] = fn end,
    Remove = function(event, id) if hooks[event] then hooks[event][id] = nil end end,
    GetTable = function() return hooks end,
    Run = function(event, ...)
      for _, fn in pairs(hooks[event] or {}) do
        local a, b, c = fn(...)
        if a ~= nil then return a, b, c end
      end
    end,
  }
  env.timer = {
    Create = function(id, delay, reps, fn)
      r.timers[id] = {delay = delay, left = reps == 0 and -1 or reps, fn = fn, due = world.time + delay}
    end,
    Remove = function(id) r.timers[id] = nil end,
    Exists = function(id) return r.timers[id] ~= nil end,
  }

  local ConVarMeta = {}
  ConVarMeta.__index = ConVarMeta
  function ConVarMeta:GetString() return self.value end
  function ConVarMeta:GetFloat() return tonumber(self.value) or 0 end
  function ConVarMeta:GetInt() local n = tonumber(self.value) or 0 return n >= 0 and math.floor(n) or math.ceil(n) end
  function ConVarMeta:GetBool() return self:GetFloat() ~= 0 end
  function ConVarMeta:GetName() return self.name end
  local function create(name, default, flags)
    local cv = r.convars[name]
    if not cv then
      cv = setmetatable({name = name, value = r.saved[name] or tostring(default), flags = flags, callbacks = {}},
        ConVarMeta)
      r.convars[name] = cv
    end
    return cv
  end
  env.CreateConVar = create
  if r.client then env.CreateClientConVar = create end
  env.GetConVar = function(name) return r.convars[name] end
  env.RunConsoleCommand = function(...) r:run(table.concat({...}, " ")) end
  env.cvars = {
    AddChangeCallback = function(name, fn, id)
      local cbs = r.convars[name].callbacks
      if id ~= nil then
        for _, cb in ipairs(cbs) do
          if cb.id == id then cb.fn = fn return end
        end
      end
      cbs[#cbs + 1] = {fn = fn, id = id}
    end,
  }
  -- The game keeps the first function given a name; Remove frees the name.
  env.concommand = {
    Add = function(name, fn) if not r.commands[name] then r.commands[name] = fn end end,
    Remove = function(name) r.commands[name] = nil end,
  }
  return env
end

-- A realm is the game build that quillop-host itself is, unless a test says
-- otherwise, so the module that this build made is the one it finds.
local HOST_ARCH = jit.arch

local function new_realm(world, client, opts, server)
  local r = setmetatable({
    world = world, client = client, server = server,
    address = opts.address or "loopback",
    platform = {os = opts.os or "Linux", arch = opts.arch or HOST_ARCH},
    old_build = opts.old_build, bin = opts.bin, module = opts.module,
    out = {}, partial = "", errors = {}, files = {}, requires = 0, chat = {}, inbox = {}, receivers = {}, http = {},
    http_refused = {},
    hooks = {}, timers = {}, convars = {}, commands = {}, cs_files = {},
    data = opts.data or {}, saved = opts.saved or {},
  }, Realm)
  r.env = build_env(r)
  return r
end

local World = {}
World.__index = World

-- opts: addon = the addon folder (has lua/), bin = the folder standing for
-- garrysmod/lua/bin/, module = a table to hand out instead of the real module,
-- or a string: the error of a module file that is there but does not load;
-- names = host names the game resolves, to addresses (lower case).
function gmod.world(opts)
  return setmetatable({addon = opts.addon, bin = opts.bin, module = opts.module, names = opts.names, time = 100,
    dt = 0, realms = {}, wire = {}}, World)
end

-- Files a client may run: what the server sends (its autorun files and the ones it adds).
function World:sent(path)
  for _, r in ipairs(self.realms) do
    if not r.client and r.cs_files[path] then return true end
  end
  return path:match("^autorun/[^/]+%.lua$") ~= nil or path:match("^autorun/client/[^/]+%.lua$") ~= nil
end

-- A server: address (what it reports), map, hostname, singleplayer,
-- dedicated (else a listen server), args (a dedicated server's command
-- line parameters, e.g. {"-allowlocalhttp"}), data (its data/ folder, kept
-- across map changes by passing it again), teams (names by number, for
-- team.GetName).
function World:server(opts)
  local s = {map = opts.map or "gm_construct", hostname = opts.hostname or "Garry's Mod",
    singleplayer = opts.singleplayer or false, dedicated = opts.dedicated or false, args = opts.args or {},
    globals = {}, pooled = {},
    players = 0, joined = {}, teams = opts.teams or {[1001] = "Unassigned", [1002] = "Spectator"}}
  local r = new_realm(self, false, opts, s)
  s.realm = r
  self.realms[#self.realms + 1] = r
  r:autorun()
  r.env.hook.Run("InitPostEntity")
  return r
end

-- A client of a server: address (how it reaches the server), os, arch,
-- old_build (no util.IsBinaryModuleInstalled), saved (its saved convars),
-- bin and module (its own, as for the world), nick, steamid, admin (its
-- player's). Connected, its Lua running, not yet
-- spawned: the server sees it from spawn() on.
function World:client(opts)
  local server = opts.server.server
  local r = new_realm(self, true, opts, server)
  server.players = server.players + 1
  local n = server.players
  r.entity = setmetatable({eye = gmod.Vector(0, 0, 64), angles = gmod.Angle(0, 0, 0), alive = true, team = 1001,
    steamid = opts.steamid or ("STEAM_0:0:" .. n), nick = opts.nick or ("Player " .. n), userid = n,
    admin = opts.admin, realm = r}, PlayerMeta)
  self.realms[#self.realms + 1] = r
  r:autorun()
  return r
end

-- A player whose game runs elsewhere (another process) joins a server:
-- fields as for a client's player. Its messages come through World:deliver.
function World:visitor(server, fields)
  local s = server.server
  s.players = s.players + 1
  local p = setmetatable({team = 1001, steamid = "STEAM_0:0:" .. s.players, nick = "Player " .. s.players,
    userid = s.players}, PlayerMeta)
  for k, v in pairs(fields or {}) do p[k] = v end
  server:join(p)
  return p
end

-- A net message to a server, as if the given player sent it.
function World:deliver(server, from, name, data)
  server.inbox[#server.inbox + 1] = {name = tostring(name):lower(), data = data, sender = from}
end

-- A client leaves: the server's PlayerDisconnected, then its entity is gone
-- and its realm closes. A message it sent before may still arrive.
function World:leave(client)
  local p = client.entity
  local server = client.server.realm
  local ok, err = pcall(server.env.hook.Run, "PlayerDisconnected", p)
  if not ok then server.errors[#server.errors + 1] = err end
  p.gone = true
  self:remove(client)
end

-- Runs every realm for the given simulated seconds at fps frames a second.
function World:run(seconds, fps)
  fps = fps or 60
  self.dt = 1 / fps
  local frames = math.floor(seconds * fps + 0.5)
  for _ = 1, frames do
    self.time = self.time + self.dt
    for _, r in ipairs(self.realms) do r:frame() end
  end
end

-- Drops a realm (disconnect, or the state closing on a map change).
function World:remove(realm)
  for i, r in ipairs(self.realms) do
    if r == realm then table.remove(self.realms, i) return end
  end
end

return gmod
