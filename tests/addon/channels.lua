-- The server's side of channels on the Mumble server: the channel each
-- player is wanted in (modes, the dead, the hook), the signed request to
-- quillop-channels on every change and as a heartbeat, one in flight at a
-- time, the program down or refusing, the view's lines, and the tokens:
-- unguessable, one per connection, each to its own player alone.
local fx = dofile(arg[0]:match("^(.*)/") .. "/fixture.lua")
local sha256, json = fx.gmod.sha256, fx.gmod.json

local URL = "http://127.0.0.1:64740"
local SECRET = "s3cret-6-with-sixes-666"
local TEAMS = {[1] = "Red", [2] = "Blue", [1001] = "Unassigned", [1002] = "Spectator"}

local function unhex(h) return (h:gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end)) end
-- The test's own HMAC-SHA256, written from its definition.
local function hmac(key, msg)
  if #key > 64 then key = unhex(sha256(key)) end
  key = key .. string.rep("\0", 64 - #key)
  local ipad = key:gsub(".", function(c) return string.char(bit.bxor(c:byte(), 0x36)) end)
  local opad = key:gsub(".", function(c) return string.char(bit.bxor(c:byte(), 0x5c)) end)
  return sha256(opad .. unhex(sha256(ipad .. msg)))
end

local function js(s)
  return '"' .. tostring(s):gsub('[%c"\\]', function(c) return string.format("\\u%04x", c:byte()) end) .. '"'
end

local function shell_read(cmd)
  local p = assert(io.popen(cmd))
  local out = p:read("*a")
  p:close()
  return out
end
-- Python's readers are the program's; a host without Python skips those rows.
local status_py = os.execute("command -v python3 >/dev/null 2>&1")
local have_python = status_py == 0 or status_py == true
if not have_python then print("no python3 here: the rows that read with Python's json and hmac are skipped") end
local function temp_file(data)
  local name = os.tmpname()
  local f = assert(io.open(name, "wb"))
  f:write(data)
  f:close()
  return name
end

-- quillop-channels as the protocol has it: checks the request, keeps each
-- state it accepts, answers with what `mumble` says of each token (by
-- default: on the Mumble server, in the wanted channel). down: fails with
-- that reason; hold: no answer yet; refuse: {code, body}; renamed: the
-- names it made in place of taken ones (JSON).
local function program(secret, world)
  local prog = {states = {}, times = {}, mumble = {}, nonces = {}, connected = true}
  function prog.answer(req)
    if prog.hold then return nil end
    if prog.down then return false, prog.down end
    if prog.refuse then return prog.refuse[1], prog.refuse[2] end
    local h = req.headers or {}
    local t, n, sig = h["X-Quillop-Time"], h["X-Quillop-Nonce"], h["X-Quillop-Signature"]
    fx.equal(req.method .. " " .. req.url .. " " .. req.type, "POST " .. URL .. "/v1/state application/json", "request")
    fx.equal(t and t:match("^%d+$") and math.abs(tonumber(t) - os.time()) <= 120, true, "time " .. tostring(t))
    fx.equal(n and #n >= 16 and #n <= 64 and n:match("^[A-Za-z0-9]+$") ~= nil, true, "nonce " .. tostring(n))
    fx.equal(prog.nonces[n], nil, "a nonce used before")
    prog.nonces[n] = true
    if sig ~= hmac(secret, t .. "\n" .. n .. "\n" .. req.body) then
      return 401, '{"ok": false, "error": "missing or wrong signature"}'
    end
    fx.equal(#req.body <= 65536, true, "body of " .. #req.body .. " bytes")
    local state = json(req.body)
    fx.equal(type(state) == "table" and type(state.server) == "string" and type(state.players) == "table", true,
      "body " .. req.body)
    fx.equal(#state.server >= 1 and #state.server <= 64, true, "server name " .. state.server)
    local answer = {}
    for _, e in ipairs(state.players) do
      local t = e.token
      fx.equal(t:match("^[A-Za-z0-9_%-]+$") ~= nil and #t >= 16 and #t <= 64, true, "token " .. t)
      fx.equal(#e.channel <= 64 and e.channel:find("[%z\1-\31\127/]") == nil, true, "channel " .. e.channel)
      local m = prog.mumble[e.token] or {on = true, channel = e.channel}
      answer[#answer + 1] = string.format('%s: {"on": %s, "channel": %s, "problem": %s}', js(e.token),
        tostring(m.on), js(m.channel or ""), js(m.problem or ""))
    end
    state.made = req.made
    prog.states[#prog.states + 1], prog.last, prog.request = state, state, req
    prog.times[#prog.times + 1] = world.time
    return 200, string.format('{"ok": true, "mumble": %s, "players": {%s}%s}',
      js(prog.connected and "connected" or "unreachable"), table.concat(answer, ", "),
      prog.renamed and ', "renamed": ' .. prog.renamed or "")
  end
  return prog
end

-- A module that links and takes tokens.
local function module()
  local spy = fx.spy()
  spy.identities = {}
  spy.Identity = function(t)
    spy.identities[#spy.identities + 1] = t
    return true
  end
  return spy
end

local function setup(convars, hostname)
  local saved = {quillop_channels_url = URL, quillop_channels_secret = SECRET}
  for k, v in pairs(convars or {}) do saved[k] = v end
  local world = fx.world{module = fx.spy()}
  -- The program on loopback: a dedicated server allowed local HTTP.
  local server = world:server{address = "203.0.113.5:27015", hostname = hostname or "Quillop test server",
    teams = TEAMS, saved = saved, dedicated = true, args = {"-allowlocalhttp"}}
  local prog = program(saved.quillop_channels_secret, world)
  server.http_answer = prog.answer
  return world, server, prog
end

local function join(world, server, nick, fields)
  local c = world:client{server = server, nick = nick, module = module()}
  c:spawn(fields)
  return c
end

local function token_of(server, client) return (server.env.QUILLOP_CHANNELS.players[client.entity] or {}).token end

-- Each player's channel in the program's last state, by name.
local function channels(server, prog, clients)
  local by_token = {}
  for _, e in ipairs(prog.last.players) do by_token[e.token] = e.channel end
  local got = {}
  for name, c in pairs(clients) do got[name] = by_token[token_of(server, c)] or "(absent)" end
  return got
end

-- Runs frames until the program has a new state that passes check, within a deadline.
local function until_state(world, prog, check, within, what)
  local seen = #prog.states
  local deadline = world.time + within
  while world.time < deadline do
    world:run(1 / 60)
    if #prog.states > seen and check(prog.last) then return end
  end
  error(what .. ": no such state within " .. within .. " s", 2)
end

local function status(realm)
  realm:take()
  realm:run("quillop_status")
  return realm:take()
end

-- The stand-in's SHA-256 is SHA-256, by the host's sha256sum: padding edges and zero bytes.
for _, n in ipairs({0, 3, 55, 56, 63, 64, 65, 119, 1000}) do
  local data = ""
  for i = 1, n do data = data .. string.char((i * 37) % 256) end
  local name = temp_file(data)
  local want = shell_read("sha256sum " .. name):match("^(%x+)")
  os.remove(name)
  fx.equal(sha256(data), want, "SHA-256 of " .. n .. " bytes")
end

-- HMAC-SHA256: RFC 4231's vectors, for the addon's and the test's own.
local hmac_cases = {
  {string.rep("\11", 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
  {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  {string.rep("\170", 20), string.rep("\221", 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
  {"\1\2\3\4\5\6\7\8\9\10\11\12\13\14\15\16\17\18\19\20\21\22\23\24\25", string.rep("\205", 50),
    "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
  {string.rep("\170", 131), "Test Using Larger Than Block-Size Key - Hash Key First",
    "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  {string.rep("\170", 131), "This is a test using a larger than block-size key and a larger than block-size data. "
    .. "The key needs to be hashed before being used by the HMAC algorithm.",
    "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
}
do
  local _, server = setup()
  for i, c in ipairs(hmac_cases) do
    fx.equal(server.env.QUILLOP_CHANNELS.hmac(c[1], c[2]), c[3], "the addon's HMAC, RFC 4231 case " .. i)
    fx.equal(hmac(c[1], c[2]), c[3], "the test's HMAC, RFC 4231 case " .. i)
  end
end

-- The channel each player is wanted in: by mode, with the dead and
-- spectators apart or not, and a gamemode's hook naming another or none.
local people = {
  Alice = {team = 1}, Bob = {team = 2}, Carol = {team = 1, alive = false}, Dave = {team = 1002},
}
local mode_cases = {
  {"shared", {quillop_context_mode = "shared"},
    {Alice = "Players", Bob = "Players", Carol = "Dead", Dave = "Spectators"}},
  {"shared, dead with the living", {quillop_context_mode = "shared", quillop_channels_dead = "0"},
    {Alice = "Players", Bob = "Players", Carol = "Players", Dave = "Players"}},
  {"team", {quillop_context_mode = "team"}, {Alice = "Red", Bob = "Blue", Carol = "Dead", Dave = "Spectators"}},
  {"team, dead with the living", {quillop_context_mode = "team", quillop_channels_dead = "0"},
    {Alice = "Red", Bob = "Blue", Carol = "Red", Dave = "Spectator"}},
  {"off", {quillop_context_mode = "off"}, {Alice = "", Bob = "", Carol = "", Dave = ""}},
  {"team, a hook", {quillop_context_mode = "team"},
    {Alice = "Squad A-1", Bob = "", Carol = "Dead", Dave = "Spectators"},
    function(ply)
      if ply:Nick() == "Alice" then return "  Squad A/1\n" end
      if ply:Nick() == "Bob" then return false end
    end},
  {"team, a hook that fails", {quillop_context_mode = "team"},
    {Alice = "Red", Bob = "Blue", Carol = "Dead", Dave = "Spectators"}, function() error("gamemode bug") end},
}
for _, c in ipairs(mode_cases) do
  local world, server, prog = setup(c[2])
  if c[4] then server.env.hook.Add("QuillopChannel", "test", c[4]) end
  local clients = {}
  for name, fields in pairs(people) do
    clients[name] = join(world, server, name, {team = fields.team, alive = fields.alive ~= false})
  end
  until_state(world, prog, function(s) return #s.players == 4 end, 2, c[1])
  local got = channels(server, prog, clients)
  for name, want in pairs(c[3]) do fx.equal(got[name], want, c[1] .. ": " .. name .. "'s channel") end
  fx.equal(prog.last.server, "Quillop test server", c[1] .. ": server name")
  server.errors = {}
end

-- Names a gamemode or owner chose: valid UTF-8 for the program's strict
-- reader, no control, separator or format characters (a zero-width joiner too), no '/', at most 64 bytes, never empty; the
-- body as Python's JSON reader takes it.
do
  local teams = {[1] = 'Red "\\ / \0\27[2J', [2] = string.rep("\195\169", 40), [3] = "\255Blue\237\160\128",
    [4] = "", [5] = "\226\128\174gninnur", [6] = "A\226\128\141B\194\173C", [7] = "\239\187\191Gold\226\128\139"}
  local want = {'Red "\\ - [2J', string.rep("\195\169", 32), "?Blue???", "Team 4", "gninnur", "A B C", "Gold"}
  local world, server, prog = setup({quillop_context_mode = "team"}, "A / server\n" .. string.rep("x", 100))
  server.server.teams = teams
  local clients = {}
  for i = 1, 7 do clients[i] = join(world, server, "P" .. i, {team = i}) end
  until_state(world, prog, function(s) return #s.players == 7 end, 2, "hostile names")
  local got = channels(server, prog, clients)
  for i = 1, 7 do fx.equal(got[i], want[i], "team " .. i .. "'s channel") end
  fx.equal(prog.last.server, "A - server " .. string.rep("x", 53), "server name")
  local name = temp_file(prog.request.body)
  local py = not have_python and "" or shell_read("python3 -c 'import json,sys;"
    .. " d=json.load(open(sys.argv[1], encoding=\"utf-8\"));"
    .. " print(d[\"server\"]); [print(p[\"channel\"]) for p in d[\"players\"]]' " .. name)
  os.remove(name)
  local lines = {}
  for l in py:gmatch("[^\n]*\n") do lines[#lines + 1] = l:sub(1, -2) end
  if have_python then
    fx.equal(lines[1], prog.last.server, "Python's reading of the server name")
    for i, e in ipairs(prog.last.players) do fx.equal(lines[i + 1], e.channel, "Python's reading of channel " .. i) end
  end
  fx.no_errors(world, "hostile names")
end

-- Join, team change, death, spawn and leave each send the new state at
-- once, not at the next heartbeat; the heartbeat keeps going with no change.
do
  local world, server, prog = setup({quillop_context_mode = "team"})
  local alice = join(world, server, "Alice", {team = 1})
  until_state(world, prog, function(s) return #s.players == 1 end, 2, "first state")
  world:run(1)
  local all = {}
  -- The first request made after the event carries it, at once (the gap
  -- between two requests aside), not at the next look.
  local function wanted(want, what)
    local since, deadline = world.time, world.time + 0.25
    while world.time < deadline do
      world:run(1 / 60)
      if prog.last.made > since then
        local got = channels(server, prog, all)
        for name, ch in pairs(want) do fx.equal(got[name], ch, what .. ": " .. name .. "'s channel") end
        return
      end
    end
    error(what .. ": no request within 0.25 s")
  end
  all.Alice = alice
  all.Bob = join(world, server, "Bob", {team = 2})
  wanted({Alice = "Red", Bob = "Blue"}, "Bob joins")
  local carol = join(world, server, "Carol", {team = 1})
  all.Carol = carol
  wanted({Carol = "Red"}, "Carol joins")
  carol.entity.alive = false
  server.env.hook.Run("PlayerDeath", carol.entity, carol.entity, carol.entity)
  wanted({Carol = "Dead", Alice = "Red"}, "Carol dies")
  carol.entity.alive = true
  server.env.hook.Run("PlayerSpawn", carol.entity, false)
  wanted({Carol = "Red"}, "Carol spawns")
  -- Inside the hook the player's team is still the old one, as in the game.
  server.env.hook.Run("PlayerChangedTeam", all.Bob.entity, 2, 1)
  all.Bob.entity.team = 1
  wanted({Bob = "Red"}, "Bob changes team")
  local alice_token = token_of(server, alice)
  world:leave(alice)
  all.Alice = nil
  wanted({Bob = "Red", Carol = "Red"}, "Alice leaves")
  for _, e in ipairs(prog.last.players) do fx.equal(e.token ~= alice_token, true, "Alice listed after leaving") end

  -- The heartbeat: no change for 30 s, never more than 5 s between requests.
  local from = #prog.times
  world:run(30)
  local last = prog.times[from]
  for i = from + 1, #prog.times do
    fx.equal(prog.times[i] - last <= 5.05, true, string.format("a heartbeat gap of %.2f s", prog.times[i] - last))
    last = prog.times[i]
  end
  fx.equal(world.time - last <= 5.05, true, "heartbeat at the end")

  -- One request in flight: changes while the program holds it wait, then
  -- the latest state goes in one request after it.
  prog.hold = true
  world:run(0.5)
  for _, c in pairs(all) do
    c.entity.alive = false
    server.env.hook.Run("PlayerDeath", c.entity, c.entity, c.entity)
    world:run(0.3)
    fx.equal(#server.http, 1, "requests in flight after " .. c.entity:Nick() .. " died")
  end
  prog.hold = false
  wanted({Bob = "Dead", Carol = "Dead"}, "after the held request")

  -- The program's signature check, as Python's hmac does it, on a real request.
  local req = prog.request
  local body = temp_file(req.body)
  local py = not have_python and req.headers["X-Quillop-Signature"] or shell_read(string.format(
    "python3 -c 'import hmac,hashlib,sys; print(hmac.new(sys.argv[1].encode(), "
    .. "(sys.argv[2] + \"\\n\" + sys.argv[3] + \"\\n\").encode() + open(sys.argv[4], \"rb\").read(), "
    .. "hashlib.sha256).hexdigest())' '%s' '%s' '%s' %s", SECRET, req.headers["X-Quillop-Time"],
    req.headers["X-Quillop-Nonce"], body))
  os.remove(body)
  fx.equal(py:match("%x+"), req.headers["X-Quillop-Signature"], "the signature by Python's hmac")
  fx.no_errors(world, "events")
end

-- The program down, refusing, lost, or without its Mumble server: the
-- server's quillop_status says so, the console once per change, and the
-- game goes on sending.
do
  local world, server, prog = setup()
  local alice = join(world, server, "Alice", {team = 1})
  local bob = join(world, server, "Bob", {team = 1})
  local carol = join(world, server, "Carol", {team = 1})
  until_state(world, prog, function(s) return #s.players == 3 end, 2, "first state")
  prog.mumble[token_of(server, bob)] = {on = false}
  prog.mumble[token_of(server, carol)] = {on = true, channel = "Players", problem = "duplicate"}
  world:run(6)
  server:take()
  local lines = status(server)
  fx.has(lines, "^  channels      quillop%-channels at http://127%.0%.0%.1:64740: ok, Mumble server connected$", "ok")
  fx.has(lines, "Alice .*; mumble server: on the Mumble server, in channel Players$", "Alice's line")
  fx.has(lines, "Bob .*; mumble server: not on the Mumble server$", "Bob's line")
  fx.has(lines, "Carol .*; mumble server: token on two Mumble users %(neither moved%)$", "Carol's line")
  prog.mumble[token_of(server, alice)] = {on = true, channel = "Lobby"}
  world:run(6)
  fx.has(status(server), "Alice .*in channel Lobby %(the game wants Players%)$", "Alice elsewhere")

  -- Names someone else took on the Mumble server: the program's own in
  -- their place, in the status and once in the console; a player there is
  -- where the game wants them. What the program says is shown escaped and
  -- only for channels this server wants.
  local renamed_cases = {
    {"the server's channel", '{"server": "Quillop test server (2)"}', "Players",
      "; names taken on the Mumble server, so this server's channel is Quillop test server %(2%)$",
      "Alice .*in channel Players$"},
    {"a team's channel", '{"channels": {"Players": "Players (2)", "Elsewhere": "Elsewhere (3)"}}', "Players (2)",
      "; names taken on the Mumble server, so Players is Players %(2%)$", "Alice .*in channel Players %(2%)$"},
    {"both, escaped", '{"server": "Quillop\\u001b[2J (2)", "channels": {"Players": "Players\\n(2)"}}', "Players\n(2)",
      "; names taken on the Mumble server, so this server's channel is Quillop\\x1b%[2J %(2%), Players is Players\\x0a%(2%)$",
      "Alice .*in channel Players\\x0a%(2%)$"},
    {"not a table", '"Players (2)"', "Players", "$", "Alice .*in channel Players$"},
  }
  for _, c in ipairs(renamed_cases) do
    prog.renamed = c[2]
    prog.mumble[token_of(server, alice)] = {on = true, channel = c[3]}
    server:take()
    world:run(6)
    local said = server:take()
    lines = status(server)
    fx.has(lines, "^  channels      quillop%-channels at http://127%.0%.0%.1:64740: ok, Mumble server connected"
      .. c[4], c[1] .. ": status")
    fx.has(lines, c[5], c[1] .. ": Alice's line")
    if c[1] ~= "not a table" then fx.equal(fx.count(said, "names taken on the Mumble server"), 1, c[1] .. ": console") end
  end
  prog.renamed = nil
  prog.mumble[token_of(server, alice)] = nil

  local cases = {
    {"down", function() prog.down = "Connection refused" end, "not reachable: Connection refused"},
    {"refused", function() prog.refuse = {401, '{"ok": false, "error": "missing or wrong signature\\u001b[2J"}'} end,
      "refused: 401 missing or wrong signature\\x1b%[2J"},
    {"refused without a reason", function() prog.refuse = {500, "<html>oops</html>"} end,
      "refused: 500 no reason given"},
    {"an answer that is not one", function() prog.refuse = {200, '{"ok": true, "players": 7}'} end,
      "answered with something that is not quillop%-channels' answer"},
    {"no answer", function() prog.hold = true end, "not reachable: no answer in 30 s"},
    {"its Mumble server gone", function() prog.connected = false end, "ok, but it cannot reach the Mumble server"},
  }
  for _, c in ipairs(cases) do
    prog.down, prog.refuse, prog.hold, prog.connected = nil, nil, nil, true
    world:run(6, 10)
    server:take()
    c[2]()
    world:run(40, 10)
    lines = status(server)
    fx.has(lines, "^  channels      quillop%-channels at http://127%.0%.0%.1:64740: " .. c[3] .. "$", c[1])
    if c[1] ~= "its Mumble server gone" then
      fx.has(lines, "Alice .*; mumble server: not known %(quillop%-channels does not answer%)$", c[1] .. ": Alice")
    end
    for _, l in ipairs(lines) do fx.equal(l:find("[%z\1-\31\127]"), nil, c[1] .. ": a control character in " .. l) end
  end
  -- Its state told once in the console, not at each heartbeat; back once it answers.
  prog.down, prog.refuse, prog.hold, prog.connected = "Connection refused", nil, nil, true
  server:take()
  world:run(30, 10)
  fx.equal(fx.count(server:take(), "^%[Quillop%] quillop%-channels not reachable: Connection refused$"), 1,
    "console lines while down")
  prog.down = nil
  world:run(6, 10)
  fx.has(server:take(), "^%[Quillop%] quillop%-channels answers: ok, Mumble server connected$", "back")
  fx.no_errors(world, "program down")
end

-- Off, and not configured: no request, and the clients get an empty token.
do
  local off_cases = {
    {"no address", {quillop_channels_url = ""}, "off %(quillop_channels_url is empty%)"},
    {"no secret", {quillop_channels_secret = ""}, "not sending: quillop_channels_secret is empty"},
    {"not an address", {quillop_channels_url = "ftp://x y"}, "not sending: quillop_channels_url ftp://x y is not"},
    {"a util.SHA256 that stops at a zero byte", {}, "not sending: this game's util.SHA256 is missing or stops",
      function(server)
        local real = server.env.util.SHA256
        server.env.util.SHA256 = function(s) return real(s:match("^[^%z]*")) end
      end},
  }
  for _, c in ipairs(off_cases) do
    local world, server, prog = setup(c[2])
    if c[4] then
      c[4](server)
      server:reload()
      world:run(1)
      prog.states, server.http = {}, {}
    end
    local alice = join(world, server, "Alice")
    world:run(10, 10)
    fx.equal(#prog.states + #server.http, 0, c[1] .. ": requests")
    fx.has(status(server), "^  channels      " .. c[3], c[1] .. ": status")
    fx.equal(alice.env.QUILLOP_CHANNELS_CLIENT.token, "", c[1] .. ": the client's token")
    fx.equal(table.concat(alice.env.quillop.identities, ","), "", c[1] .. ": Identity calls")
    fx.equal(fx.count(status(alice), "^  channels"), 0, c[1] .. ": a channels line without channels or address")
    fx.no_errors(world, c[1])
  end
end

-- The tokens: the protocol's form, one per connection (a rejoin gets a new
-- one), not the SteamID's (the same SteamID on two servers gets two), each
-- sent to its own player alone; the secret in no message at all, and never
-- replicated.
do
  local world, server, prog = setup()
  local players = {}
  for i = 1, 3 do players[i] = join(world, server, "P" .. i, {team = 1}) end
  until_state(world, prog, function(s) return #s.players == 3 end, 2, "tokens")
  world:run(3)
  local tokens, seen = {}, {}
  for i, c in ipairs(players) do
    local t = token_of(server, c)
    fx.equal(t:match("^[A-Za-z0-9]+$") ~= nil and #t >= 16 and #t <= 64, true, "token form " .. t)
    fx.equal(seen[t], nil, "a token twice")
    seen[t], tokens[i] = true, t
    fx.equal(c.env.QUILLOP_CHANNELS_CLIENT.token, t, "P" .. i .. " got its token")
    fx.equal(c.env.quillop.identities[1], t, "P" .. i .. "'s module got its token")
  end
  local owners = {}
  for i, c in ipairs(players) do owners[i] = {tokens[i], c} end
  world:leave(players[1])
  players[1] = world:client{server = server, nick = "P1 again", steamid = players[1].entity.steamid, module = module()}
  players[1]:spawn({team = 1})
  world:run(3)
  local again = players[1].env.QUILLOP_CHANNELS_CLIENT.token
  fx.equal(again ~= nil and seen[again] == nil, true, "a rejoin's token is new")
  owners[#owners + 1] = {again, players[1]}

  local w2, s2 = setup()
  local twin = w2:client{server = s2, nick = "P2", steamid = players[2].entity.steamid, module = module()}
  twin:spawn({team = 1})
  w2:run(3)
  fx.equal(token_of(s2, twin) ~= nil and token_of(s2, twin) ~= tokens[2], true, "one SteamID on two servers")

  for _, m in ipairs(world.wire) do
    fx.equal(m.data:find(SECRET, 1, true), nil, "the secret in a " .. m.name .. " message")
    for _, o in ipairs(owners) do
      if m.data:find(o[1], 1, true) then
        fx.equal(m.to, o[2], o[2].entity:Nick() .. "'s token in a " .. m.name .. " message to another realm")
      end
    end
  end
  local flags = server.convars.quillop_channels_secret.flags
  fx.equal(bit.band(flags, 8192), 0, "the secret replicated")
  fx.equal(bit.band(flags, 32), 32, "the secret protected")
  fx.no_errors(world, "tokens")

  -- A client asking again and again gets an answer every few seconds at
  -- most; one before spawning gets none.
  local m = players[2]
  local before = #world.wire
  for _ = 1, 300 do
    m.env.net.Start("quillop_token")
    m.env.net.WriteData(string.rep("\255", 1000), 1000)
    m.env.net.SendToServer()
  end
  world:run(1)
  local answers = 0
  for i = before + 1, #world.wire do
    if world.wire[i].name == "quillop_token" and world.wire[i].to == m then answers = answers + 1 end
  end
  fx.equal(answers <= 1, true, answers .. " answers to a flood")
  local early = world:client{server = server, nick = "Early", module = module()}
  before = #world.wire
  early.env.net.Start("quillop_token")
  early.env.net.SendToServer()
  world:run(1)
  for i = before + 1, #world.wire do fx.equal(world.wire[i].to == early, false, "an answer before spawning") end
  fx.no_errors(world, "asks")
end
