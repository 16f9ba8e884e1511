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

-- A module that links (or fails with the reason given) and, given a verdict
-- code, answers quillop.Mumble with a verdict, details, the code and
-- Mumble's version, counting the calls.
local function linking(code, version, reason)
  local spy = fx.spy()
  if reason then spy.result, spy.reason = false, reason end
  if code then
    spy.mumble_calls = 0
    spy.code, spy.version = code, version or ""
    spy.Mumble = function()
      spy.mumble_calls = spy.mumble_calls + 1
      return "Mumble " .. spy.version .. " says " .. spy.code, "details\nmore details", spy.code, spy.version
    end
  end
  return spy
end

local WILL = "Mumble 1%.5 will place voices"
local NOT_CREATED = "Mumble has not created /dev/shm/MumbleLink.1000 yet"
-- Each player: how they join, their line in the server's view (a pattern
-- after the mark, name and SteamID, or "*" marked), the hint they get (a
-- pattern, or none). The words come from the codes alone.
local players = {
  {"Alice", {module = linking("placing", "1.5"), admin = true},
    "^  in 3D, writing for %d+ %a+; " .. WILL .. "$"},
  {"Bob", {bin = fx.nowhere, os = "Windows", arch = "x64"},
    "^  no module for %d+ %a+: needs gmcl_quillop_win64%.dll in garrysmod/lua/bin/; Mumble: unknown$",
    "^%[Quillop%] this server offers voice in 3D through Mumble: put gmcl_quillop_win64%.dll .* in garrysmod/lua/bin/"},
  {"Carol", {module = linking("not-running", "", NOT_CREATED)},
    "^  failing for %d+ %a+ %(the player's quillop_status tells why%); Mumble is not running$",
    "^%[Quillop%] voice in 3D through Mumble does not work for you %(Mumble is not running%); quillop_status"},
  {"Dave", {module = linking("placing", "1.5"), hook = function(_, ctx) return ctx .. ";squad:2" end},
    "^%* writing for %d+ %a+, another context than the server's; " .. WILL .. "$"},
  {"Eve", {module = "Couldn't load module library! (wrong ELF class: ELFCLASS32)"},
    "^  module not loaded for %d+ %a+: gmcl_quillop_linux%d*%.dll %(the player's quillop_status tells why%); Mumble: unknown$",
    "^%[Quillop%] gmcl_quillop_linux%d*%.dll is in garrysmod/lua/bin/ but did not load; quillop_status in the console tells why$"},
  -- A module older than the verdict; a name with a line break and an escape sequence.
  {"Gina\nis admin\27[31m", {module = fx.spy()}, "^  writing for %d+ %a+; Mumble: unknown$"},
  {"Hank", {module = linking("could-not-tell")}, "^  writing for %d+ %a+; Mumble: could not tell$"},
  {"Ivy", {module = linking("loud", "1.3")},
    "^  in 3D, writing for %d+ %a+; Mumble 1%.3 will place voices, but far players stay loud %(Minimum Volume high%)$"},
  {"Jack", {module = linking("positional-off", "1.3")}, "^  writing for %d+ %a+; Mumble 1%.3: positional audio off$"},
  {"Kim", {module = linking("settings-unknown", "1.4")},
    "^  writing for %d+ %a+; Mumble 1%.4 is running; its settings could not be told$"},
  -- A code and a version of no module's: not known.
  {"Liam", {module = linking("splendid", "2.0")}, "^  writing for %d+ %a+; Mumble: unknown$"},
  {"Frank", {module = linking("placing", "1.5"), leaves = true}},
}
local SUMMARY = "^2 of 11 players in 3D; 2 could not tell; 2 unknown; 1 with another context than the server's %(marked %*%)$"

local world = fx.world{module = fx.spy()}
local server = world:server{address = "203.0.113.5:27015"}
for i, p in ipairs(players) do
  local opts = p[2]
  opts.server, opts.nick, opts.steamid = server, p[1], "STEAM_0:1:" .. (100 + i)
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
  fx.has(lines, SUMMARY, what .. ": summary")
  for i, p in ipairs(players) do
    local line = line_of(lines, "STEAM_0:1:" .. (100 + i))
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
fx.equal(fx.count(lines, "STEAM_0:1:1%d%d"), 1, "player: lines of the server's view")
fx.equal(line_of(lines, "STEAM_0:1:102") ~= nil, true, "player: their own line")

-- Team mode: the server expects each player's team in the context.
server:run("quillop_context_mode team")
world:run(5)
lines = status(server)
fx.has(lines, "^2 of 11 players in 3D; 2 could not tell; 2 unknown; 1 with another context", "team mode: summary")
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
fx.has(status(server), "^2 of 11 players in 3D", "after a reload of the server's Lua")
fx.no_errors(world, "server view")

-- quillop_hint 0: nobody is told; the view is the same.
do
  local w = fx.world{module = fx.spy()}
  local s = w:server{address = "203.0.113.5:27015", saved = {quillop_hint = "0"}}
  local quiet = {
    w:client{server = s, bin = fx.nowhere},
    w:client{server = s, module = linking("not-running", "", NOT_CREATED)},
  }
  for _, c in ipairs(quiet) do c:spawn() end
  w:run(5)
  for _, c in ipairs(quiet) do fx.equal(#c:take_chat(), 0, "quillop_hint 0: chat lines") end
  lines = status(s)
  fx.has(lines, "^0 of 2 players in 3D$", "quillop_hint 0: summary")
  fx.has(lines, "^  hint          off", "quillop_hint 0: shown")
  fx.no_errors(w, "quillop_hint 0")
end

-- When the client looks at Mumble: on joining, when the link's state
-- changes, when the player types quillop_status, and every few seconds
-- besides, so the server's view follows Mumble within 10 s whoever asks.
-- Each row: what changes on the player's machine, what the player does,
-- the seconds the world then runs, how many looks that takes (at least, at
-- most), and the server's line for the player after it.
local looks = {
  {"a minute of writing", function() end, nil, 60, {10, 13}, "^  in 3D, writing for %d+ %a+; " .. WILL .. "$"},
  {"Mumble's settings change, nobody asks", function(spy) spy.code = "positional-off" end, nil, 10, {1, 3},
    "^  writing for %d+ %a+; Mumble 1%.5: positional audio off$"},
  {"Mumble's settings change, the player asks", function(spy) spy.code = "positional-off" end, "quillop_status", 10, {1, 4},
    "^  writing for %d+ %a+; Mumble 1%.5: positional audio off$"},
  {"Mumble quits, nobody asks", function(spy) spy.code = "not-running" end, nil, 10, {1, 3},
    "^  writing for %d+ %a+; Mumble 1%.5 is not running$"},
  {"the link starts failing", function(spy) spy.code, spy.result, spy.reason = "not-running", false, "gone" end, nil, 10, {1, 3},
    "^  failing for %d+ %a+ %(the player's quillop_status tells why%); Mumble 1%.5 is not running$"},
  -- A look that could not tell is asked again a second later, a few times at most.
  {"a look cannot tell, the next one tells", function(spy)
    spy.code = "could-not-tell"
    local look = spy.Mumble
    spy.Mumble = function()
      local verdict, details, code, version = look()
      spy.code = "positional-off"
      return verdict, details, code, version
    end
  end, "quillop_status", 10, {2, 4}, "^  writing for %d+ %a+; Mumble 1%.5: positional audio off$"},
  {"no look can tell", function(spy) spy.code = "could-not-tell" end, "quillop_status", 60, {11, 25},
    "^  writing for %d+ %a+; Mumble 1%.5: could not tell$"},
}
for _, c in ipairs(looks) do
  local what = "looks, " .. c[1]
  local w = fx.world{module = fx.spy()}
  local s = w:server{address = "203.0.113.5:27015"}
  local spy = linking("placing", "1.5")
  local player = w:client{server = s, module = spy, steamid = "STEAM_0:1:7"}
  player:spawn()
  w:run(5)
  fx.equal(line_of(status(s), "STEAM_0:1:7"):find("^  in 3D, writing") ~= nil, true, what .. ": in 3D first")
  local before = spy.mumble_calls
  c[2](spy)
  if c[3] then player:run(c[3]) end
  w:run(c[4])
  local took = spy.mumble_calls - before
  fx.equal(took >= c[5][1] and took <= c[5][2], true, what .. ": looks (" .. took .. ")")
  local line = line_of(status(s), "STEAM_0:1:7")
  fx.equal(line:find(c[6]) ~= nil, true, what .. ": the server's line: " .. line)
  fx.no_errors(w, what)
end

-- Nothing personal leaves the player's machine: a look, a load error and a
-- Link reason naming the player's home and Mumble's pid stay in the
-- player's own console; the reports hold codes, whatever the module said.
do
  local MARK, PID = "qmarker7x", "48151"
  local sent = {}
  local w = fx.world{module = fx.spy()}
  w.relay = function(name, data) if name == "quillop_report" then sent[#sent + 1] = data end end
  local s = w:server{address = "203.0.113.5:27015"}
  local spy = fx.spy()
  spy.result, spy.reason = false, "cannot open /home/" .. MARK .. "/.wine/drive_c/MumbleLink (pid " .. PID .. ")"
  spy.Mumble = function()
    return "Mumble 1.5 is running, but could not tell its settings: no mumble_settings.json in /home/" .. MARK
      .. "/.config/Mumble", "process: mumble, pid " .. PID .. "\nsettings: /home/" .. MARK .. "/.config/Mumble",
      "settings-unknown", "1.5"
  end
  local clients = {
    w:client{server = s, module = spy},
    w:client{server = s, module = "Couldn't load module library! (/home/" .. MARK .. "/garrysmod/lua/bin: pid " .. PID .. ")"},
  }
  for _, c in ipairs(clients) do
    c:spawn()
    w:run(5)
    c:run("quillop_status")
  end
  -- Link works again: another state, another report, another look.
  spy.result = true
  w:run(10)
  fx.has(clients[1]:take(), MARK, "privacy: the player's own console names the home (their own words)")
  fx.equal(#sent >= 3, true, "privacy: reports sent (" .. #sent .. ")")
  for _, data in ipairs(sent) do
    fx.equal(data:find(MARK, 1, true), nil, "privacy: the marker in a report")
    fx.equal(data:find(PID, 1, true), nil, "privacy: the pid in a report")
  end
  for _, l in ipairs(status(s)) do
    fx.equal(l:find(MARK, 1, true) or l:find(PID, 1, true), nil, "privacy: the server's view: " .. l)
  end
  fx.no_errors(w, "privacy")
end

-- A hostile client: anything under the pooled names, any number of times,
-- before it has spawned and after it left. Each row is a new player; the
-- server stays up, keeps nothing beyond its bounds, prints one line per
-- player however many messages it drops, and a report it refuses leaves
-- the player "unknown", never what the report held. A report as the
-- protocol file lays it out, each field replaceable.
local function report(net, fields)
  local f = {version = fx.version(), form = 2, file = 2, state = 7, verdict = 1, mumble = 3, seconds = 5,
    has_hash = 1, hash = fields.context and tonumber(fx.gmod.crc32(fields.context)) or 0}
  for k, v in pairs(fields) do f[k] = v end
  net.Start("quillop_report")
  net.WriteString(f.version)
  for _, k in ipairs({"form", "file", "state", "verdict", "mumble"}) do net.WriteUInt(f[k], 8) end
  net.WriteUInt(f.seconds, 32)
  net.WriteUInt(f.has_hash, 8)
  net.WriteUInt(f.hash, 32)
  net.SendToServer()
end
-- Each row: what, what it sends, console lines wanted, answers wanted, its
-- line in the view (a pattern after the mark, name and SteamID).
local REFUSED = "^  unknown: report refused for %d+ %a+ %("
local hostile = {
  {"a version that is not one", function(net, ctx) report(net, {context = ctx, version = "1.1.0\n\27[2J"}) end, 1, 0,
    REFUSED .. "a version that is not one%)"},
  {"an oversized version", function(net, ctx) report(net, {context = ctx, version = "1." .. string.rep("9", 16) .. ".0"}) end, 1, 0,
    REFUSED .. "a version that is not one%)"},
  {"1.1.0's report, in words", function(net)
    net.Start("quillop_report")
    for _, v in ipairs({"1.1.0", "gmcl_quillop_win64.dll"}) do net.WriteString(v) end
    net.WriteUInt(6, 8) net.WriteString("") net.WriteUInt(5, 32)
    for _, v in ipairs({"Mumble 1.5 is running and will place voices", ""}) do net.WriteString(v) end
    net.SendToServer()
  end, 1, 0, REFUSED .. "a report in another form %(addon 1%.1%.0%)%)"},
  {"a module file out of the list", function(net, ctx) report(net, {context = ctx, file = 5}) end, 1, 0,
    REFUSED .. "a module file that is none of Quillop's%)"},
  {"state 0", function(net, ctx) report(net, {context = ctx, state = 0}) end, 1, 0, REFUSED .. "a state that is none"},
  {"state 255", function(net, ctx) report(net, {context = ctx, state = 255}) end, 1, 0, REFUSED .. "a state that is none"},
  {"a verdict out of the list", function(net, ctx) report(net, {context = ctx, verdict = 11}) end, 1, 0,
    REFUSED .. "a verdict that is none"},
  {"a Mumble version out of the list", function(net, ctx) report(net, {context = ctx, mumble = 200}) end, 1, 0,
    REFUSED .. "a Mumble version that is none"},
  {"a hash flag that is not one", function(net, ctx) report(net, {context = ctx, has_hash = 7}) end, 1, 0,
    REFUSED .. "a context hash that is not one%)"},
  {"an empty report", function(net) net.Start("quillop_report") net.SendToServer() end, 1, 0,
    REFUSED .. "a version that is not one%)"},
  {"wrong types", function(net)
    net.Start("quillop_report")
    net.WriteUInt(7, 32) net.WriteBool(true) net.WriteData("\255\0\1\2", 4) net.WriteString("gmcl_quillop_linux.dll")
    net.SendToServer()
  end, 1, 0, REFUSED .. "a version that is not one%)"},
  {"raw bytes up to 64 KB", function(net)
    net.Start("quillop_report") net.WriteData(string.rep("\0\255", 32768), 65536) net.SendToServer()
  end, 1, 0, REFUSED .. "a report larger than Quillop's%)"},
  {"a good report, then a refused one", function(net, ctx, w)
    report(net, {context = ctx})
    w:run(1.1)
    report(net, {context = ctx, state = 0})
  end, 1, 0, REFUSED .. "a state that is none"},
  {"a report too soon after another", function(net, ctx)
    report(net, {context = ctx})
    report(net, {context = ctx, state = 255})
  end, 1, 0, "^  in 3D, writing for %d+ %a+; Mumble 1%.5 will place voices; 1 messages dropped$"},
  {"a flood of reports", function(net, ctx) for _ = 1, 500 do report(net, {context = ctx}) end end, 1, 0,
    "^  in 3D, writing for %d+ %a+; Mumble 1%.5 will place voices; 499 messages dropped$"},
  {"a flood of questions", function(net)
    for _ = 1, 200 do net.Start("quillop_view") net.SendToServer() end
  end, 1, 2, "^  no report yet %(joined %d+ %a+ ago%); 199 messages dropped$"},
  {"an age beyond joining, the largest numbers", function(net, ctx)
    report(net, {context = ctx, seconds = 2 ^ 32 - 1, hash = 2 ^ 32 - 1})
  end, 0, 0, "^%* writing for [0-9] s, another context than the server's; Mumble 1%.5 will place voices$"},
}
do
  local w = fx.world{module = fx.spy()}
  local s = w:server{address = "203.0.113.5:27015"}
  local ctx = s.server.globals.quillop_context
  local honest = w:client{server = s, nick = "Honest", module = linking("placing", "1.5")}
  honest:spawn()
  w:run(5)
  s:take()
  for i, c in ipairs(hostile) do
    local m = w:client{server = s, nick = "Mallory\n" .. i, steamid = "STEAM_0:0:9" .. i, bin = fx.nowhere}
    m:spawn()
    m.timers = {} -- its own reports stopped: it sends only what the row sends
    w:run(0.1)
    m:take_chat()
    m:take()
    c[2](m.env.net, ctx, w)
    w:run(0.1)
    local dropped = fx.count(s:take(), "^%[Quillop%] ignoring a message from Mallory\\x0a" .. i .. " %(STEAM_0:0:9" .. i .. "%)")
    fx.equal(dropped, c[3], c[1] .. ": console lines")
    fx.equal(#m:take(), c[4], c[1] .. ": answers")
    w:run(2)
  end
  -- Before spawning, and after leaving (sent, then gone before it arrives).
  local early = w:client{server = s, nick = "Early"}
  early.timers = {}
  report(early.env.net, {context = ctx})
  w:run(0.1)
  local late = w:client{server = s, nick = "Late"}
  late:spawn()
  late.timers = {}
  w:run(0.1)
  report(late.env.net, {context = ctx})
  late.env.net.Start("quillop_view")
  late.env.net.SendToServer()
  w:leave(late)
  w:run(0.1)
  fx.equal(#s:take(), 0, "before join, after leaving: console lines")
  fx.no_errors(w, "hostile clients")

  -- What is kept: one entry per player here, each report of codes.
  local kept = 0
  for ply, p in pairs(s.env.QUILLOP_SERVER.players) do
    kept = kept + 1
    fx.equal(ply:IsValid() and ply ~= early.entity, true, "an entry for " .. ply:Nick())
    for k, v in pairs(p.report or {}) do
      if type(v) == "string" then fx.equal(#v <= 64, true, "kept " .. k .. " of " .. #v .. " bytes") end
    end
  end
  fx.equal(kept, 1 + #hostile, "entries kept")
  lines = status(s)
  for _, l in ipairs(lines) do fx.equal(l:find("[%z\1-\31\127]"), nil, "a control character in " .. l) end
  local in3d, unknown = 1, 0
  for i, c in ipairs(hostile) do
    local line = line_of(lines, "STEAM_0:0:9" .. i)
    fx.equal(line ~= nil and line:find(c[5]) ~= nil, true, c[1] .. ": its line: " .. tostring(line))
    if c[5]:find("^%^  in 3D") then in3d = in3d + 1 end
    if c[5]:sub(1, #REFUSED) == REFUSED then unknown = unknown + 1 end
  end
  fx.has(lines, "^" .. in3d .. " of " .. (1 + #hostile) .. " players in 3D; " .. unknown .. " unknown; 1 with another",
    "hostile: summary")
end

-- The server's status command, typed by a player whose game has no command
-- of that name, answers once a second like the question over the net; the
-- two ways share the limit. Each row: the asks in turn (seconds after the
-- previous one, and which way), the answers wanted.
local asks = {
  {"the command twice at once", {{0, "command"}, {0, "command"}}, {true, false}},
  {"the command a second apart", {{0, "command"}, {1.1, "command"}}, {true, true}},
  {"the question, then the command", {{0, "net"}, {0.1, "command"}}, {true, false}},
}
for _, c in ipairs(asks) do
  local w = fx.world{module = fx.spy()}
  local s = w:server{address = "203.0.113.5:27015"}
  local m = w:client{server = s, nick = "Asker", bin = fx.nowhere}
  m:spawn()
  w:run(2)
  m:take()
  for i, a in ipairs(c[2]) do
    w:run(a[1])
    if a[2] == "command" then
      s.commands.quillop_status(m.entity, "quillop_status", {}, "")
    else
      m.env.net.Start("quillop_view")
      m.env.net.SendToServer()
    end
    w:run(0.05)
    local answered = fx.count(m:take(), "Asker ") > 0
    fx.equal(answered, c[3][i], c[1] .. ": ask " .. i .. " answered")
  end
  fx.no_errors(w, c[1])
end
