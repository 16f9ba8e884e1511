-- Runs the game addon (addon/quillop) as a listen server and its host would,
-- in real time, while the host's player walks once around a circle facing
-- its centre; the addon drives quillop.Link, as in the game. Only the few
-- game functions the addon calls are given, in the simplest form that works.
-- Run it with: quillop-host examples/addon_walk.lua ADDON_FOLDER [SECONDS]
local addon = assert(arg[1], "usage: quillop-host examples/addon_walk.lua ADDON_FOLDER [SECONDS]")
local seconds = tonumber(arg[2]) or 4
local fps = 60

local start = host.time()
local function now() return host.time() - start end
local globals = {}          -- what the server shares with its clients
local data = {}             -- the server's data/ folder

-- The net library of a listen server: the host's client and the server in
-- one process, each message delivered at the end of the frame it was sent in.
local pooled, receivers, inbox, outgoing, reading = {}, {[true] = {}, [false] = {}}, {}, nil, nil
local function read(default)
  return function()
    local v = reading and table.remove(reading, 1)
    if v == nil then return default end
    return v
  end
end
local function send(to_client, sender)
  table.insert(inbox, {to_client = to_client, name = outgoing.name, values = outgoing.values, sender = sender})
  outgoing = nil
end
local function deliver()
  local messages = inbox
  inbox = {}
  for _, m in ipairs(messages) do
    local fn = receivers[m.to_client][m.name]
    reading = m.values
    if fn then fn(#m.values * 8, m.sender) end
    reading = nil
  end
end

-- The host's player, as both the server's and the client's state see it.
local host_player = {}

local function angle_forward(a)
  local p, y = math.rad(a.p), math.rad(a.y)
  return {x = math.cos(p) * math.cos(y), y = math.cos(p) * math.sin(y), z = -math.sin(p)}
end

-- One Lua state of the game: its own globals, hooks, convars and commands.
local function realm(client)
  local hooks, convars, commands, timers = {}, {}, {}, {}
  local env = setmetatable({}, {__index = _G})
  local function run_console(name, value)
    local cv = convars[name]
    if not cv then return commands[name] and commands[name](nil, name, {}, "") end
    local old = cv.value
    cv.value = tostring(value)
    for _, fn in pairs(cv.callbacks) do fn(name, old, cv.value) end
  end
  local ConVar = {}
  ConVar.__index = ConVar
  function ConVar:GetString() return self.value end
  function ConVar:GetFloat() return tonumber(self.value) or 0 end
  function ConVar:GetBool() return self:GetFloat() ~= 0 end
  local function create(name, default)
    convars[name] = convars[name] or setmetatable({value = tostring(default), callbacks = {}}, ConVar)
    return convars[name]
  end
  local fields = {
    CLIENT = client, SERVER = not client, FCVAR_ARCHIVE = 128, FCVAR_REPLICATED = 8192,
    FCVAR_PROTECTED = 32, FCVAR_DONTRECORD = 131072,
    Color = function() return {} end,
    MsgC = function(...) for _, v in ipairs({...}) do if type(v) == "string" then io.write(v) end end end,
    system = {IsWindows = function() return false end, IsOSX = function() return false end},
    jit = {arch = jit.arch},
    util = {IsBinaryModuleInstalled = function() return true end, CRC = function(s) return tostring(#s) end,
      AddNetworkString = function(name) pooled[name] = true end},
    net = {
      Start = function(name) assert(pooled[name], "Calling net.Start with unpooled message name"); outgoing = {name = name, values = {}} end,
      WriteString = function(v) table.insert(outgoing.values, v) end,
      WriteUInt = function(v) table.insert(outgoing.values, v) end,
      ReadString = read(""), ReadUInt = read(0),
      SendToServer = function() send(false, host_player) end,
      Send = function() send(true) end,
      Receive = function(name, fn) receivers[client][name] = fn end,
    },
    player = {GetHumans = function() return {host_player} end},
    timer = {
      Create = function(id, delay, _, fn) timers[id] = {delay = delay, next = now() + delay, fn = fn} end,
      Remove = function(id) timers[id] = nil end,
    },
    HUD_PRINTCONSOLE = 2, HUD_PRINTTALK = 3,
    file = {Read = function(n) return data[n] end, Write = function(n, s) data[n] = s end},
    game = {GetIPAddress = function() return client and "loopback" or "192.168.1.20:27015" end,
      GetMap = function() return "gm_construct" end},
    hook = {
      Add = function(event, id, fn) hooks[event] = hooks[event] or {}; hooks[event][id] = fn end,
      Remove = function(event, id) if hooks[event] then hooks[event][id] = nil end end,
      Run = function(event, ...) for _, fn in pairs(hooks[event] or {}) do local r = fn(...) if r ~= nil then return r end end end,
    },
    CreateConVar = create, CreateClientConVar = create,
    cvars = {AddChangeCallback = function(name, fn, id) convars[name].callbacks[id] = fn end},
    concommand = {Add = function(name, fn) commands[name] = fn end, Remove = function(name) commands[name] = nil end},
    RunConsoleCommand = run_console,
    RealTime = now, SysTime = now,
    GetGlobalString = function(k, d) return globals[k] or d end,
    SetGlobalString = function(k, v) globals[k] = v end,
    IsValid = function(x) return x ~= nil end,
    AddCSLuaFile = function() end,
    -- The module is opened once for the process; both states find its table.
    require = function(name) require(name) env[name] = _G[name] end,
  }
  for k, v in pairs(fields) do env[k] = v end
  env.include = function(path) setfenv(assert(loadfile(addon .. "/lua/" .. path)), env)() end
  env.include("autorun/quillop_init.lua")
  local function tick()
    for _, t in pairs(timers) do
      if now() >= t.next then t.next = now() + t.delay; t.fn() end
    end
  end
  return {env = env, hooks = hooks, run = run_console, tick = tick}
end

-- The host's player, as both states see it.
local player = host_player
function player:EyePos() return self.eye end
function player:GetAimVector() return angle_forward(self.angles) end
function player:Team() return 1 end
function player:Nick() return "host" end
function player:SteamID() return "STEAM_0:0:1" end
function player:IsAdmin() return true end
function player:IsBot() return false end
function player:PrintMessage(_, text) print(text) end
function player:ChatPrint(text) print(text) end

local server = realm(false)
server.env.hook.Run("InitPostEntity")
server.env.hook.Run("PlayerInitialSpawn", player)
local host_client = realm(true)

-- The game's units (about an inch) and axes (x forward, y left, z up).
local centre, radius = {x = 512, y = -128}, 256
host_client.env.LocalPlayer = function() return player end
host_client.env.hook.Run("InitPostEntity")

local frames = 0
while now() < seconds do
  local turn = 2 * math.pi * now() / seconds
  player.eye = {x = centre.x + radius * math.cos(turn), y = centre.y + radius * math.sin(turn), z = 64}
  player.angles = {p = 0, y = math.deg(turn) + 180, r = 0}   -- facing the centre
  host_client.env.hook.Run("Think")
  server.env.hook.Run("Think")
  host_client.tick()
  server.tick()
  deliver()
  frames = frames + 1
  host.sleep(1 / fps)
end

print(string.format("addon_walk.lua: %d frames in %.1f s; the addon's own report:", frames, now()))
host_client.run("quillop_status")
-- The question to the server, then its view of the players.
deliver()
deliver()
