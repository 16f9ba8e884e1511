-- The game refuses HTTP to private and loopback addresses unless a
-- dedicated server was started with -allowlocalhttp: the stand-in keeps
-- that rule, and the addon names it as the cause when it may be one, and
-- only then.
local fx = dofile(arg[0]:match("^(.*)/") .. "/fixture.lua")

local NAMES = {["voice.lan"] = "192.168.1.5", ["voice.example.net"] = "203.0.113.9", ["v6.lan"] = "fd00::5"}
local SERVERS = {
  listen = {},
  ["listen -allowlocalhttp"] = {args = {"-allowlocalhttp"}},
  dedicated = {dedicated = true},
  ["dedicated -allowlocalhttp"] = {dedicated = true, args = {"-allowlocalhttp"}},
}

local function server_of(kind, saved)
  local world = fx.world{module = fx.spy(), names = NAMES}
  local opts = {address = "203.0.113.5:27015", saved = saved}
  for k, v in pairs(SERVERS[kind]) do opts[k] = v end
  return world, world:server(opts)
end

-- The rule: private (refused unless a dedicated server has -allowlocalhttp) or not.
local rule_cases = {
  {"http://127.0.0.1:64740/v1/state", true},
  {"http://127.8.9.10/", true},
  {"http://127.1:64740/", true},                -- the C library's shorthand
  {"http://2130706433/", true},                 -- 127.0.0.1 as one number
  {"http://0x7f.0.0.1/", true},
  {"http://0.0.0.0:64740/", true},               -- reaches this host
  {"http://10.20.30.40/", true},
  {"http://172.16.0.1/", true},
  {"http://172.31.255.255/", true},
  {"http://172.15.255.255/", false},
  {"http://172.32.0.1/", false},
  {"http://192.168.1.20:8080/", true},
  {"http://192.169.0.1/", false},
  {"http://169.254.169.254/", true},
  {"http://user:pw@127.0.0.1:64740/", true},
  {"http://203.0.113.5@8.8.8.8/", false},
  {"http://[::1]:64740/", true},
  {"http://[0:0:0:0:0:0:0:1]/", true},
  {"http://[::]/", true},
  {"http://[fd12:3456::1]/", true},
  {"http://[fc00::1]/", true},
  {"http://[fe80::1%25eth0]/", true},
  {"http://[febf::1]/", true},
  {"http://[fec0::1]/", false},
  {"http://[::ffff:192.168.0.1]/", true},
  {"http://[::ffff:c0a8:1]/", true},
  {"http://[2001:db8::1]/", false},
  {"http://localhost:64740/", true},
  {"http://LocalHost./", true},
  {"http://game.localhost/", true},
  {"http://voice.lan:64740/", true},             -- a name that resolves to a private address
  {"http://v6.lan/", true},
  {"https://voice.example.net:64740/", false},
  {"https://203.0.113.9:64740/", false},
  {"http://198.51.100.7/", false},
}
for kind, s in pairs(SERVERS) do
  local allowed = s.dedicated and s.args ~= nil
  local world, server = server_of(kind)
  for _, c in ipairs(rule_cases) do
    local url, private = c[1], c[2]
    local reached, failed = 0, {}
    server.http_answer = function() reached = reached + 1 return 200, "" end
    server.env.HTTP{url = url, method = "GET", success = function() end,
      failed = function(reason) failed[#failed + 1] = reason end}
    world:run(1 / 60)
    local what = kind .. ", " .. url
    if private and not allowed then
      fx.equal(reached .. " " .. table.concat(failed, ","), "0 unsuccessful", what .. ": refused, failed")
    else
      fx.equal(reached .. " " .. #failed, "1 0", what .. ": made")
    end
  end
end

-- What the addon says. The program at that URL: answers, down (fails at
-- once, as a closed port does), late (fails after the request's time-out).
local function program(kind, world)
  return function(req)
    if kind == "answers" then return 200, '{"ok": true, "mumble": "connected", "players": {}}' end
    if kind == "down" then return false, "Connection refused" end
    if world.time - req.made >= 10 then return false, "Timeout was reached" end
    return nil
  end
end

local REFUSES = "the game refuses HTTP to private addresses: start the dedicated server with -allowlocalhttp, or use "
  .. "HTTPS to a public address"
local MAYBE = " (without -allowlocalhttp on its command line, " .. REFUSES .. ")"

-- server, URL, the program for 20 s and then for 20 s more, what the
-- status says after that.
local say_cases = {
  {"listen", "http://127.0.0.1:64740", "answers", "answers", "not reachable: " .. REFUSES},
  {"listen", "http://localhost:64740", "answers", "answers", "not reachable: " .. REFUSES},
  {"listen", "http://[::1]:64740", "answers", "answers", "not reachable: " .. REFUSES},
  {"dedicated", "http://127.0.0.1:64740", "answers", "answers", "not reachable: unsuccessful" .. MAYBE},
  {"dedicated", "http://192.168.1.5:64740", "answers", "answers", "not reachable: unsuccessful" .. MAYBE},
  {"dedicated", "http://[fd00::5]:64740", "answers", "answers", "not reachable: unsuccessful" .. MAYBE},
  {"listen", "http://127.1:64740", "answers", "answers", "not reachable: " .. REFUSES},
  {"listen", "http://[::ffff:10.0.0.8]:64740", "answers", "answers", "not reachable: " .. REFUSES},
  {"dedicated -allowlocalhttp", "http://127.0.0.1:64740", "answers", "answers", "ok, Mumble server connected"},
  -- Allowed, but nothing listens: the game's refusal may be the cause.
  {"dedicated -allowlocalhttp", "http://127.0.0.1:64740", "down", "down",
    "not reachable: Connection refused" .. MAYBE},
  -- Answered before: the game does not refuse it, so it is something else.
  {"dedicated -allowlocalhttp", "http://127.0.0.1:64740", "answers", "down", "not reachable: Connection refused"},
  -- A failure that took the request's time-out is no refusal.
  {"dedicated -allowlocalhttp", "http://127.0.0.1:64740", "late", "late", "not reachable: Timeout was reached"},
  -- A public address: another cause.
  {"listen", "https://voice.example.net:64740", "down", "down", "not reachable: Connection refused"},
  {"listen", "https://voice.example.net:64740", "answers", "answers", "ok, Mumble server connected"},
  -- A name: the game's Lua cannot tell what it resolves to, so no cause is claimed.
  {"listen", "http://voice.lan:64740", "answers", "answers", "not reachable: unsuccessful"},
}
for _, c in ipairs(say_cases) do
  local kind, url, first, then_, want = c[1], c[2], c[3], c[4], c[5]
  local what = kind .. ", " .. url .. ", " .. first .. " then " .. then_
  local world, server = server_of(kind, {quillop_channels_url = url, quillop_channels_secret = "s3cret-of-sixteen"})
  local urls, answer = {}, program(first, world)
  server.http_answer = function(req)
    urls[#urls + 1] = req.url
    return answer(req)
  end
  world:client{server = server, nick = "Alice"}:spawn()
  world:run(20, 10)
  answer = program(then_, world)
  world:run(20, 10)
  local console = server:take()
  server:run("quillop_status")
  fx.equal(fx.has(server:take(), "^  channels", what), "  channels      quillop-channels at " .. url .. ": " .. want,
    what .. ": status")
  -- The console says it once, not at each heartbeat.
  fx.equal(fx.count(console, "^%[Quillop%] quillop%-channels "), first == then_ and 1 or 2, what .. ": console lines")
  fx.has(console, "^%[Quillop%] quillop%-channels ", what)
  for _, u in ipairs(urls) do fx.equal(u, url .. "/v1/state", what .. ": the request's URL") end
  fx.no_errors(world, what)
end
