-- The server's view of its players: each client reports its state, the
-- server's quillop_status lists them with a summary, an admin in game sees
-- the same and anyone else their own line, a player without a working module
-- gets one hint in chat. And what a hostile client sends: bounded, dropped
-- with one line per player, never an error.
local fx = dofile(arg[0]:match("^(.*)/") .. "/fixture.lua")

local function status(realm)
  realm:take()
  realm:run("quillop_status")
  return realm:take()
end

-- A module that links (or fails with the reason given) and, given a verdict,
-- answers quillop.Mumble with it, counting the calls.
local function linking(verdict, reason)
  local spy = fx.spy()
  if reason then spy.result, spy.reason = false, reason end
  if verdict then
    spy.mumble_calls = 0
    spy.Mumble = function()
      spy.mumble_calls = spy.mumble_calls + 1
      return verdict, "details\nmore details"
    end
  end
  return spy
end

local WILL = "Mumble 1.5 is running and will place voices"
local NOT_CREATED = "Mumble has not created /dev/shm/MumbleLink.1000 yet"
-- Each player: how they join, their line in the server's view (a pattern
-- after the mark, name and SteamID, or "*" marked), the hint they get (a
-- pattern, or none).
local players = {
  {"Alice", {module = linking(WILL), admin = true},
    "^  in 3D, writing for %d+ %a+; mumble: " .. WILL .. "$"},
  {"Bob", {bin = fx.nowhere, os = "Windows", arch = "x64"},
    "^  no module for %d+ %a+: needs gmcl_quillop_win64%.dll in garrysmod/lua/bin/; mumble: unknown$",
    "^%[Quillop%] this server offers voice in 3D through Mumble: put gmcl_quillop_win64%.dll .* in garrysmod/lua/bin/"},
  {"Carol", {module = linking("Mumble 1.5 is not running", NOT_CREATED)},
    "^  failing for %d+ %a+: " .. NOT_CREATED .. "; mumble: Mumble 1%.5 is not running$",
    "^%[Quillop%] voice in 3D through Mumble does not work for you: " .. NOT_CREATED .. "; quillop_status"},
  {"Dave", {module = linking(WILL), hook = function(_, ctx) return ctx .. ";squad:2" end},
    "^%* writing for %d+ %a+, another context than the server's; mumble: " .. WILL .. "$"},
  {"Eve", {module = "Couldn't load module library! (wrong ELF class: ELFCLASS32)"},
    "^  module not loaded for %d+ %a+: gmcl_quillop_linux%d*%.dll: Couldn't load module library! %(wrong ELF class: ELFCLASS32%); mumble: unknown$",
    "^%[Quillop%] gmcl_quillop_linux%d*%.dll is in garrysmod/lua/bin/ but did not load: Couldn't load module library!"},
  -- A module older than the verdict; a name with a line break and an escape sequence.
  {"Gina\nis admin\27[31m", {module = fx.spy()}, "^  in 3D, writing for %d+ %a+; mumble: unknown$"},
  {"Frank", {module = linking(WILL), leaves = true}},
}

local world = fx.world{module = fx.spy()}
local server = world:server{address = "203.0.113.5:27015"}
for i, p in ipairs(players) do
  local opts = p[2]
  opts.server, opts.nick, opts.steamid = server, p[1], "STEAM_0:1:10" .. i
  p.client = world:client(opts)
  if opts.hook then p.client.env.hook.Add("QuillopContext", "test", opts.hook) end
  p.client:spawn()
  world:run(0.5)
end
world:run(5)
for _, p in ipairs(players) do
  if p[2].leaves then world:leave(p.client) end
end
world:run(1)

-- A player's line: the mark, then name and SteamID in their columns, then the rest.
local function line_of(lines, steamid)
  for _, l in ipairs(lines) do
    local mark, rest = l:match("^  (.) .-" .. steamid .. " +(.*)$")
    if mark then return mark .. " " .. rest end
  end
end

local function check_view(lines, what)
  fx.has(lines, "^2 of 6 players in 3D; 1 with another context than the server's %(marked %*%)$", what .. ": summary")
  for i, p in ipairs(players) do
    local line = line_of(lines, "STEAM_0:1:10" .. i)
    if p[2].leaves then
      fx.equal(line, nil, what .. ": a line for " .. p[1] .. ", who left")
    else
      fx.equal(line ~= nil and line:find(p[3]) ~= nil, true, what .. ": " .. p[1] .. "'s line: " .. tostring(line))
    end
  end
  fx.has(lines, "  Gina\\x0ais admin\\x1b%[31m ", what .. ": a name's control characters escaped")
  for _, l in ipairs(lines) do
    fx.equal(l:find("[%z\1-\31\127]"), nil, what .. ": a control character in " .. l)
  end
end

local lines = status(server)
check_view(lines, "server console")
print(table.concat(lines, "\n")) -- as an owner sees it, in the test's log

-- The hint: once, to the players without a working module, in chat.
for _, p in ipairs(players) do
  local chat = p.client:take_chat()
  if p[4] then
    fx.equal(#chat, 1, p[1] .. ": chat lines (" .. table.concat(chat, " | ") .. ")")
    fx.equal(chat[1]:find(p[4]) ~= nil, true, p[1] .. "'s hint: " .. chat[1])
  else
    fx.equal(#chat, 0, p[1] .. ": chat lines (" .. table.concat(chat, " | ") .. ")")
  end
end

-- Mumble's verdict is slow to make: asked on join and now and then, never per frame.
world:run(60)
fx.equal(players[1][2].module.mumble_calls <= 4, true,
  "Alice's module asked for Mumble's verdict " .. players[1][2].module.mumble_calls .. " times in a minute")

-- In game: an admin gets the server's whole view after their own status,
-- anyone else only their own line.
local alice, bob = players[1].client, players[2].client
lines = status(alice)
fx.has(lines, "^  server    asked for its view", "admin: the question")
world:run(0.1)
lines = alice:take()
fx.has(lines, "^Quillop on this server$", "admin: the answer")
check_view(lines, "admin in game")
bob:run("quillop_status")
world:run(0.1)
lines = bob:take()
fx.has(lines, "gmcl_quillop_win64%.dll in garrysmod/lua/bin/: not installed", "player: their own status")
fx.equal(fx.count(lines, "STEAM_0:1:10%d"), 1, "player: lines of the server's view")
fx.equal(line_of(lines, "STEAM_0:1:102") ~= nil, true, "player: their own line")

-- Team mode: the server expects each player's team in the context.
server:run("quillop_context_mode team")
world:run(5)
lines = status(server)
fx.has(lines, "^2 of 6 players in 3D; 1 with another context", "team mode: summary")
fx.equal(line_of(lines, "STEAM_0:1:101"):sub(1, 1), " ", "team mode: Alice unmarked")
fx.equal(line_of(lines, "STEAM_0:1:104"):sub(1, 1), "*", "team mode: Dave marked")
server:run("quillop_context_mode shared")

-- Rejoining on the same map: no second hint. A reload of the server's Lua
-- keeps what the players reported.
world:leave(bob)
bob = world:client{server = server, nick = "Bob", steamid = "STEAM_0:1:102", bin = fx.nowhere, os = "Windows", arch = "x64"}
bob:spawn()
world:run(5)
fx.equal(#bob:take_chat(), 0, "Bob rejoining: chat lines")
server:reload()
fx.has(status(server), "^2 of 6 players in 3D", "after a reload of the server's Lua")
fx.no_errors(world, "server view")

-- quillop_hint 0: nobody is told; the view is the same.
do
  local w = fx.world{module = fx.spy()}
  local s = w:server{address = "203.0.113.5:27015", saved = {quillop_hint = "0"}}
  local quiet = {
    w:client{server = s, bin = fx.nowhere},
    w:client{server = s, module = linking(nil, NOT_CREATED)},
  }
  for _, c in ipairs(quiet) do c:spawn() end
  w:run(5)
  for _, c in ipairs(quiet) do fx.equal(#c:take_chat(), 0, "quillop_hint 0: chat lines") end
  lines = status(s)
  fx.has(lines, "^0 of 2 players in 3D$", "quillop_hint 0: summary")
  fx.has(lines, "^  hint          off", "quillop_hint 0: shown")
  fx.no_errors(w, "quillop_hint 0")
end

-- A hostile client: anything under the pooled names, any number of times,
-- before it has spawned and after it left. Each row is a new player; the
-- server stays up, keeps nothing beyond its bounds, and prints one line per
-- player however many messages it drops.
local function report(net, fields)
  local f = {version = "1.1.0", file = "gmcl_quillop_win64.dll", state = 6, reason = "", age = 5,
    verdict = WILL, hash = ""}
  for k, v in pairs(fields or {}) do f[k] = v end
  net.Start("quillop_report")
  net.WriteString(f.version)
  net.WriteString(f.file)
  net.WriteUInt(f.state, 8)
  net.WriteString(f.reason)
  net.WriteUInt(f.age, 32)
  net.WriteString(f.verdict)
  net.WriteString(f.hash)
  net.SendToServer()
end
local long = string.rep("A", 60000)
local hostile = {
  {"an oversized file name", function(net) report(net, {file = long}) end, 1},
  {"an oversized verdict", function(net) report(net, {verdict = string.rep("v", 161)}) end, 1},
  {"an oversized reason", function(net) report(net, {state = 4, reason = long}) end, 1},
  {"a file name of another module", function(net) report(net, {file = "gmcl_../../x.dll"}) end, 1},
  {"a state that is none", function(net) report(net, {state = 200}) end, 1},
  {"a hash that is not one", function(net) report(net, {hash = "12345678901234"}) end, 1},
  {"an empty report", function(net) net.Start("quillop_report") net.SendToServer() end, 1},
  {"wrong types", function(net)
    net.Start("quillop_report")
    net.WriteUInt(7, 32) net.WriteBool(true) net.WriteData("\255\0\1\2", 4) net.WriteString("gmcl_quillop_linux.dll")
    net.SendToServer()
  end, 1},
  {"raw bytes up to 64 KB", function(net)
    net.Start("quillop_report") net.WriteData(string.rep("\0\255", 32768), 65536) net.SendToServer()
  end, 1},
  {"a flood of reports", function(net) for _ = 1, 500 do report(net) end end, 499},
  {"a flood of questions", function(net)
    for _ = 1, 200 do net.Start("quillop_view") net.SendToServer() end
  end, 199, 2},
  {"a first age beyond joining, control characters", function(net)
    report(net, {state = 4, age = 4000000000, reason = "evil\r\n\27[2Jreason", verdict = "x\0y"})
  end, 0},
}
do
  local w = fx.world{module = fx.spy()}
  local s = w:server{address = "203.0.113.5:27015"}
  local honest = w:client{server = s, nick = "Honest"}
  honest:spawn()
  w:run(2)
  s:take()
  for i, c in ipairs(hostile) do
    local m = w:client{server = s, nick = "Mallory\n" .. i, steamid = "STEAM_0:0:9" .. i, bin = fx.nowhere}
    m:spawn()
    m.timers = {} -- its own reports stopped: it sends only what the row sends
    w:run(0.1)
    m:take_chat()
    m:take()
    c.client = m
    c[2](m.env.net)
    w:run(0.1)
    local dropped = fx.count(s:take(), "^%[Quillop%] ignoring a message from Mallory\\x0a" .. i .. " %(STEAM_0:0:9" .. i .. "%)")
    fx.equal(dropped, c[3] > 0 and 1 or 0, c[1] .. ": console lines")
    fx.equal(#m:take(), c[4] or 0, c[1] .. ": answers")
    w:run(2)
  end
  -- Before spawning, and after leaving (sent, then gone before it arrives).
  local early = w:client{server = s, nick = "Early"}
  early.timers = {}
  report(early.env.net)
  w:run(0.1)
  local late = w:client{server = s, nick = "Late"}
  late:spawn()
  late.timers = {}
  w:run(0.1)
  report(late.env.net)
  late.env.net.Start("quillop_view")
  late.env.net.SendToServer()
  w:leave(late)
  w:run(0.1)
  fx.equal(#s:take(), 0, "before join, after leaving: console lines")
  fx.no_errors(w, "hostile clients")

  -- What is kept: one entry per player here, each within its bounds.
  local kept = 0
  for ply, p in pairs(s.env.QUILLOP_SERVER.players) do
    kept = kept + 1
    fx.equal(ply:IsValid() and ply ~= early.entity, true, "an entry for " .. ply:Nick())
    for k, v in pairs(p.report or {}) do
      if type(v) == "string" then fx.equal(#v <= 160, true, "kept " .. k .. " of " .. #v .. " bytes") end
    end
  end
  fx.equal(kept, 1 + #hostile, "entries kept")
  lines = status(s)
  for _, l in ipairs(lines) do fx.equal(l:find("[%z\1-\31\127]"), nil, "a control character in " .. l) end
  fx.has(lines, "Mallory\\x0a10 .* 499 messages dropped$", "the flood's count")
  local aged = line_of(lines, "STEAM_0:0:912")
  fx.equal(aged:find("^  failing for [0-9] s: evil\\x0d\\x0a\\x1b%[2Jreason; mumble: x$") ~= nil, true,
    "since no earlier than the join, escaped: " .. aged)
  fx.has(lines, "^1 of " .. (1 + #hostile) .. " players in 3D", "hostile: summary")
end
