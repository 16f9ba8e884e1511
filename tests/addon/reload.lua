-- The game re-runs autorun files when they change: every run must leave one
-- of each hook, timer, convar callback and console command, open the module
-- once, and leave the commands working on the state that now runs.
local fx = dofile(arg[0]:match("^(.*)/") .. "/fixture.lua")

local spy = fx.spy()
local world = fx.world{module = spy}
local server = world:server{address = "203.0.113.5:27015"}
local client = world:client{server = server}
client:spawn()
world:run(2)

local function same_counts(realm, before, what)
  local now = realm:counts()
  for k, v in pairs(before) do fx.equal(now[k], v, what .. ": " .. k) end
end
local client_counts, server_counts = client:counts(), server:counts()
fx.equal(client_counts.hooks >= 1 and client_counts.callbacks >= 2 and client_counts.commands == 1, true,
  "the client's hooks, callbacks and command are counted")
local context = server.server.globals.quillop_context
for i = 1, 3 do
  client:reload()
  server:reload()
  same_counts(client, client_counts, "client after reload " .. i)
  same_counts(server, server_counts, "server after reload " .. i)
end
fx.equal(client.requires, 1, "require calls after reloads")
fx.equal(server.server.globals.quillop_context, context, "the server's context after reloads")
fx.no_errors(world, "reloads")

-- The status command and the convar callbacks act on the state now running:
-- the calls counted since the last reload, at the rate now.
local before = #spy.calls
world:run(1)
fx.equal(math.abs(#spy.calls - before - 50) <= 1, true, "one Link call per period, not one per reload")
client:take()
client:run("quillop_status")
local lines = client:take()
fx.equal(fx.count(lines, "^Quillop "), 1, "status blocks printed")
local calls = tonumber(fx.has(lines, "^  calls ", "status calls"):match("calls +(%d+)"))
fx.equal(calls >= 49 and calls <= 51, true, "calls shown after the reload (" .. calls .. ")")

client:run("quillop_rate 20")
before = #spy.calls
world:run(1)
fx.equal(math.abs(#spy.calls - before - 20) <= 1, true, "rate after a reload")
client:run("quillop_enabled 0")
before = #spy.calls
world:run(1)
fx.equal(#spy.calls - before, 0, "off after a reload")
fx.no_errors(world, "after reloads")
