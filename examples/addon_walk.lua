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

local function angle_forward(a)
  local p, y = math.rad(a.p), math.rad(a.y)
  return {x = math.cos(p) * math.cos(y), y = math.cos(p) * math.sin(y), z = -math.sin(p)}
end

-- One Lua state of the game: its own globals, hooks, convars and commands.
local function realm(client)
  local hooks, convars, commands = {}, {}, {}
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
    CLIENT = client, SERVER = not client, FCVAR_ARCHIVE = 128,
    Color = function() return {} end,
    MsgC = function(...) for _, v in ipairs({...}) do if type(v) == "string" then io.write(v) end end end,
    system = {IsWindows = function() return false end, IsOSX = function() return false end},
    jit = {arch = jit.arch},
    util = {IsBinaryModuleInstalled = function() return true end, CRC = function(s) return tostring(#s) end},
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
  return {env = env, hooks = hooks, run = run_console}
end

local server = realm(false)
server.env.hook.Run("InitPostEntity")
local host_client = realm(true)

-- The game's units (about an inch) and axes (x forward, y left, z up).
local centre, radius = {x = 512, y = -128}, 256
local player = {}
function player:EyePos() return self.eye end
function player:GetAimVector() return angle_forward(self.angles) end
function player:Team() return 1 end
host_client.env.LocalPlayer = function() return player end
host_client.env.hook.Run("InitPostEntity")

local frames = 0
while now() < seconds do
  local turn = 2 * math.pi * now() / seconds
  player.eye = {x = centre.x + radius * math.cos(turn), y = centre.y + radius * math.sin(turn), z = 64}
  player.angles = {p = 0, y = math.deg(turn) + 180, r = 0}   -- facing the centre
  host_client.env.hook.Run("Think")
  server.env.hook.Run("Think")
  frames = frames + 1
  host.sleep(1 / fps)
end

print(string.format("addon_walk.lua: %d frames in %.1f s; the addon's own report:", frames, now()))
host_client.run("quillop_status")
