-- quillop_status on the client (module, link state, calls, rate, context,
-- last position and front in Mumble's frame, version) and on the server
-- (the context mode and value). Takes the version the build read as arg[3].
local fx = dofile(arg[0]:match("^(.*)/") .. "/fixture.lua")
local Vector, Angle = fx.Vector, fx.Angle

local version = fx.version()
fx.equal(version, arg[3], "the version the build reads")
fx.equal(version:match("^%d+%.%d+%.%d+$") ~= nil, true, "a version of three numbers: " .. version)

local function status(realm)
  realm:take()
  realm:run("quillop_status")
  return realm:take()
end

local world = fx.world()
local server = world:server{address = "203.0.113.5:27015", map = "gm_flatgrass"}
local client = world:client{server = server}
local context = server.server.globals.quillop_context

-- The server's console: mode and value.
local lines = status(server)
fx.has(lines, "^Quillop " .. version:gsub("%.", "%%.") .. " %(server%)$", "server: version")
fx.has(lines, "^  context mode  shared ", "server: mode")
fx.has(lines, string.format("^  context       %d bytes %q$", #context, context):gsub("[%.%-%(%)]", "%%%0"), "server: value")
server:run("quillop_context_mode team")
fx.has(status(server), "^  context mode  team ", "server: team mode")
fx.has(status(server), ", plus ;team:<number> per player$", "server: team mode's value")
server:run("quillop_context_mode shared")

-- Before the local player exists.
lines = status(client)
fx.has(lines, "^Quillop " .. version:gsub("%.", "%%.") .. "$", "client: version")
local build = jit.arch == "x64" and "linux64" or "linux"   -- the game build quillop-host is
fx.has(lines, "^  module    gmcl_quillop_" .. build .. "%.dll in garrysmod/lua/bin/: installed, loaded$", "client: module")
fx.has(lines, "^  record    /dev/shm/MumbleLink%.%-?%d+$", "client: record")
fx.has(lines, "^  link      waiting for the local player$", "client: waiting")
fx.has(lines, "^  calls     0 at 50 a second %(quillop_rate%)$", "client: no calls")
fx.has(lines, "^  position  none yet m in Mumble's frame$", "client: no position")
-- The real module's look at this machine's Mumble: whatever it finds, one line.
fx.has(lines, "^  mumble    %S", "client: the verdict on Mumble")

-- Writing: the last values are the ones Mumble's reader took.
client:spawn{eye = Vector(100, 200, 300), angles = Angle(0, 90, 0)}
world:run(2)
local f = fx.fetch("writing")
lines = status(client)
fx.has(lines, "^  link      writing for 2%.0 s$", "client: writing")
fx.has(lines, "^  report    writing; Mumble.* %(what the server is told, in codes%)$", "client: the report's codes")
local calls = tonumber(fx.has(lines, "^  calls ", "client: calls"):match("calls +(%d+) at 50 a second"))
fx.equal(calls >= 99 and calls <= 101, true, "client: calls in 2 s (" .. calls .. ")")
fx.has(lines, string.format("^  context   %d bytes %q %%(server mode shared%%)$", #context, context):gsub("[%.%-]", "%%%0"),
  "client: context")
fx.has(lines, string.format("^  position  %%(%.3f, %.3f, %.3f%%) m in Mumble's frame$", unpack(f.avatar_pos)):gsub("%.", "%%."),
  "client: position as Mumble took it")
fx.equal(fx.has(lines, "^  position ", "position"), "  position  (2.540, 7.620, 5.080) m in Mumble's frame", "client: position")
fx.equal(fx.has(lines, "^  front ", "front"), string.format("  front     (%.3f, %.3f, %.3f)", unpack(f.avatar_front)),
  "client: front as Mumble took it")

-- Other states.
client:run("quillop_rate 25")
fx.has(status(client), "^  calls     %d+ at 25 a second", "client: rate")
server:run("quillop_context_mode off")
world:run(1)
lines = status(client)
fx.has(lines, "^  link      not writing: the server turned Quillop's contexts off$", "client: server mode off")
fx.has(lines, "^  context   none %(server mode off%)$", "client: no context")
client:run("quillop_enabled 0")
fx.has(status(client), "^  link      off %(quillop_enabled 0%)$", "client: off")
fx.no_errors(world, "status")

-- Failing, with a module that cannot attach the record: the reason it gives
-- now (a general one from a module older than the reason), gone once it
-- works again. Each case: the reasons in turn, each for some seconds.
local failing = {
  {"one reason", {{"no room left in /dev/shm for /MumbleLink.1000 (10580 bytes)", 3}},
    "failing for 3.0 s: no room left in /dev/shm for /MumbleLink.1000 (10580 bytes); trying once a second"},
  {"a changed reason", {{"no room left in /dev/shm for /MumbleLink.1000 (10580 bytes)", 2},
      {"/MumbleLink.1000 belongs to user 1001, not to you (1000); not used", 2}},
    "failing for 4.0 s: /MumbleLink.1000 belongs to user 1001, not to you (1000); not used; trying once a second"},
  {"no reason", {{nil, 3}},
    "failing for 3.0 s: the link record cannot be attached; trying once a second"},
}
for _, c in ipairs(failing) do
  local what, phases, want = "client failing, " .. c[1], c[2], c[3]
  local spy = fx.spy()
  spy.result = false
  world = fx.world{module = spy}
  server = world:server{address = "203.0.113.5:27015"}
  client = world:client{server = server}
  client:spawn()
  for _, p in ipairs(phases) do
    spy.reason = p[1]
    world:run(p[2])
  end
  fx.equal(fx.has(status(client), "^  link ", what), "  link      " .. want, what)

  spy.result = true
  world:run(2)
  lines = status(client)
  fx.has(lines, "^  link      writing for %d%.%d s$", what .. ", then working")
  local text = table.concat(lines, "\n")
  for _, p in ipairs(phases) do
    if p[1] then fx.equal(text:find(p[1], 1, true), nil, what .. ", then working: the reason shown") end
  end
  fx.no_errors(world, what)
end

-- The verdict on the player's Mumble: on the status command's mumble line
-- with its details, and on the first failure line when Link starts failing,
-- whatever the reason, once however long that lasts. Each case: the
-- module's Mumble (nil: a module without quillop.Mumble), Link's reason, the
-- mumble lines wanted, whether the failure line carries the verdict.
local verdict = "Mumble 1.5 is running, but its Link plugin is disabled: in Mumble, Configure > Settings, ..."
local details = "process: mumble, pid 4242\nsettings: /home/p/.config/Mumble/Mumble/mumble_settings.json"
local not_created = "Mumble has not created /dev/shm/MumbleLink.1000 yet"
local looks = {
  {"not created yet", {verdict, details}, not_created,
    {"  mumble    " .. verdict, "            process: mumble, pid 4242",
      "            settings: /home/p/.config/Mumble/Mumble/mumble_settings.json"}, true},
  {"another reason", {verdict, ""}, "/dev/shm/MumbleLink.1000 belongs to another user, not to you; not used",
    {"  mumble    " .. verdict}, true},
  {"no quillop.Mumble", nil, not_created, {"  mumble    not known (this module cannot look at Mumble)"}, false},
}
for _, c in ipairs(looks) do
  local what, mumble, reason, want, carried = "mumble, " .. c[1], c[2], c[3], c[4], c[5]
  local spy = fx.spy(mumble)
  spy.result, spy.reason = false, reason
  world = fx.world{module = spy}
  server = world:server{address = "203.0.113.5:27015"}
  client = world:client{server = server}
  client:take()
  client:spawn()
  world:run(5)
  local said = table.concat(client:take(), "\n")
  local _, times = said:gsub(verdict:gsub("%p", "%%%0"), "")
  fx.equal(times, carried and 1 or 0, what .. ": the failure lines carrying the verdict")
  lines = status(client)
  local shown = {}
  for _, l in ipairs(lines) do
    if l:match("^  mumble ") or l:match("^            ") then shown[#shown + 1] = l end
  end
  fx.equal(table.concat(shown, "\n"), table.concat(want, "\n"), what .. ": status")
  fx.no_errors(world, what)
end
