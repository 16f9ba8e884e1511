-- The client's side of channels on the Mumble server: the server's token
-- checked before the module gets it (a server's strings are its own), the
-- module told or the player told it is too old, the Mumble server's address
-- in quillop_status and in the hint, and a player not on that Mumble server
-- told so in chat.
local fx = dofile(arg[0]:match("^(.*)/") .. "/fixture.lua")

local ADDRESS = "mumble://203.0.113.7:64738"
local GOOD = "Qd1b2c3e4f5a6b7c8d9e0f1a2b3c4d5e"

-- A module whose Identity records its calls and answers as given.
local function module(identity)
  local spy = fx.spy()
  spy.identities = {}
  spy.Identity = function(t)
    spy.identities[#spy.identities + 1] = t
    if identity then return identity(t) end
    return true
  end
  return spy
end

-- The server, with channels off: the test speaks for it with tell().
local function setup(opts)
  local world = fx.world{module = fx.spy()}
  local server = world:server{address = "203.0.113.5:27015", saved = {quillop_mumble_address = ADDRESS}}
  opts = opts or {}
  opts.server = server
  local client = world:client(opts)
  client:spawn()
  world:run(3)
  client:take()
  client:take_chat()
  return world, server, client
end

local function tell(world, server, client, token, code)
  local net = server.env.net
  net.Start("quillop_token")
  net.WriteString(token)
  net.WriteUInt(code or 0, 8)
  net.Send(client.entity)
  world:run(0.1)
end

local function status_line(client)
  client:take()
  client:run("quillop_status")
  return fx.has(client:take(), "^  channels  ", "status line")
end

-- Tokens a hostile server may send: none reaches the module, one console
-- line says so; a good one after them does.
do
  local world, server, client = setup{module = module()}
  local bad = {
    {"too short", "ABCDEFGHIJKLMNO"},
    {"too long", string.rep("a", 65)},
    {"a space", "abcdefgh ijklmnop"},
    {"a line break", "abcdefgh\nijklmnop"},
    {"a path", "../../../../etc/passwd"},
    {"not ASCII", string.rep("\195\169", 10)},
    {"huge", string.rep("A", 60000)},
    {"cut at a zero byte", "abc\0defghijklmnopqrstuvwxyz"},
  }
  -- The server's first answer, with channels off, clears what the module may still hold.
  local identities = client.env.quillop.identities
  fx.equal(#identities == 1 and identities[1] == "", true, "the first answer's Identity call")
  for _, c in ipairs(bad) do
    tell(world, server, client, c[2], 1)
    fx.equal(#identities, 1, c[1] .. ": Identity calls")
  end
  fx.equal(fx.count(client:take(), "^%[Quillop%] ignoring a token from the server that is not one"), 1,
    "console lines for bad tokens")
  tell(world, server, client, GOOD, 1)
  fx.equal(identities[2], GOOD, "the good token")
  fx.equal(status_line(client), "  channels  Mumble server " .. ADDRESS
    .. "; your module tells Mumble who you are; the server says you are on it", "status")
  -- The same token again is not handed again; an empty one clears it.
  tell(world, server, client, GOOD, 1)
  tell(world, server, client, "", 0)
  fx.equal(table.concat(identities, ","), "," .. GOOD .. ",", "Identity calls")
  fx.has({status_line(client)}, "; this server does not move players into channels$", "cleared")
  fx.no_errors(world, "bad tokens")
end

-- What each module makes of the token, in quillop_status and the console.
local module_cases = {
  {"a module without Identity", fx.spy(), "your module is too old to tell Mumble who you are",
    "needs a newer Quillop module than yours"},
  {"Identity refusing", module(function() return false, "not 1..64 characters of [A-Za-z0-9_-]\n" end),
    "the module refused the server's token: not 1..64 characters of %[A%-Za%-z0%-9_%-%];"},
  {"Identity failing", module(function() error("boom") end), "the module refused the server's token: .*boom"},
  {"no module", nil, "no module loaded to tell Mumble who you are"},
}
for _, c in ipairs(module_cases) do
  local world, server, client = setup(c[2] and {module = c[2]} or {bin = fx.nowhere})
  for i = 1, 3 do tell(world, server, client, GOOD:sub(1, 31) .. i, 0) end
  local lines = client:take()
  fx.equal(fx.count(lines, "^%[Quillop%]"), c[4] and 1 or 0, c[1] .. ": console lines: " .. table.concat(lines, " | "))
  if c[4] then fx.has(lines, c[4], c[1] .. ": console") end
  fx.equal(status_line(client):find(c[3]) ~= nil, true, c[1] .. ": status " .. status_line(client))
  fx.no_errors(world, c[1])
end

-- Not on the server's Mumble server: told in chat once each time the
-- server's word turns to it, with the address when it is one.
local notice_cases = {
  {"the address", ADDRESS, "^%[Quillop%] you are in the game but not on its Mumble server: connect Mumble to "
    .. ADDRESS:gsub("%p", "%%%0") .. "$"},
  {"an address that is not one", "mumble://x\n[Quillop] you are banned", "ask the server's owner which Mumble server"},
}
for _, c in ipairs(notice_cases) do
  local world, server, client = setup{module = module()}
  server:run("quillop_mumble_address " .. c[2])
  world:run(0.1)
  for _, code in ipairs({2, 2, 1, 2}) do tell(world, server, client, GOOD, code) end
  local chat = client:take_chat()
  fx.equal(#chat, 2, c[1] .. ": chat lines: " .. table.concat(chat, " | "))
  fx.equal(chat[1]:find(c[3]) ~= nil, true, c[1] .. ": " .. chat[1])
  fx.equal(chat[1]:find("banned", 1, true), nil, c[1] .. ": the server's string in chat")
  fx.no_errors(world, c[1])
end

-- The hint for a player without the module names the Mumble server too.
do
  local world = fx.world{module = fx.spy()}
  local server = world:server{address = "203.0.113.5:27015", saved = {quillop_mumble_address = ADDRESS}}
  local client = world:client{server = server, bin = fx.nowhere}
  client:spawn()
  world:run(5)
  local chat = table.concat(client:take_chat(), " | ")
  fx.equal(chat:find("; Mumble server: " .. ADDRESS, 1, true) ~= nil, true, "the hint: " .. chat)
end
