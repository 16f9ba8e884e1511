-- How often the addon calls Link, counted over simulated seconds with a
-- module that records its calls: the steady rate, turning off and on, the
-- back-off while the link record cannot be attached, an error in the
-- per-frame function.
local fx = dofile(arg[0]:match("^(.*)/") .. "/fixture.lua")

local function setup(client_opts)
  local spy = fx.spy()
  local world = fx.world{module = spy}
  local server = world:server{address = "203.0.113.5:27015"}
  client_opts = client_opts or {}
  client_opts.server = server
  local client = world:client(client_opts)
  local ply = client:spawn()
  return spy, world, client, ply
end

-- Calls in the next given seconds.
local function calls_in(world, spy, seconds, fps)
  local before = #spy.calls
  world:run(seconds, fps)
  return #spy.calls - before
end

-- The rate holds whatever the frame rate, within quillop_rate's bounds; a
-- frame rate below it gives a call every frame.
local rates = {
  {"default at 60 fps", 60, nil, 50},
  {"default at 144 fps", 144, nil, 50},
  {"default at 30 fps", 30, nil, 30},
  {"20 at 300 fps", 300, "20", 20},
  {"above the bound", 300, "1000", 100},
  {"below the bound", 300, "2", 10},
  {"not a number", 300, "fast", 10},
}
for _, c in ipairs(rates) do
  local what, fps, rate, per_second = c[1], c[2], c[3], c[4]
  local spy, world, client = setup()
  if rate then client:run("quillop_rate " .. rate) end
  world:run(1, fps)
  local n = calls_in(world, spy, 10, fps)
  if math.abs(n - 10 * per_second) > 1 then
    error(string.format("%s: %d calls in 10 s, want %d", what, n, 10 * per_second))
  end
  fx.no_errors(world, what)
end

-- quillop_enabled 0: no calls and no Think hook; 1 brings both back. A
-- player who saved 0 never gets either.
do
  local spy, world, client = setup()
  world:run(1)
  client:run("quillop_enabled 0")
  fx.equal(next(client.hooks.Think or {}), nil, "off: Think hook")
  fx.equal(calls_in(world, spy, 5), 0, "off: calls")
  client:run("quillop_enabled 1")
  fx.equal(math.abs(calls_in(world, spy, 1) - 50) <= 1, true, "on again: calls in a second")

  spy, world, client = setup{saved = {quillop_enabled = "0"}}
  fx.equal(calls_in(world, spy, 5), 0, "saved off: calls")
  fx.equal(next(client.hooks.Think or {}), nil, "saved off: Think hook")
end

-- Link returning false: one try a second and one line; one line when it
-- works again, then the full rate; a later failure is a new episode.
do
  local spy, world, client = setup()
  world:run(1)
  client:take()
  spy.result, spy.reason = false, "no room left in /dev/shm for /MumbleLink.1000 (10580 bytes)"
  local n = calls_in(world, spy, 10)
  fx.equal(n >= 10 and n <= 11, true, "failing: calls in 10 s (" .. n .. ")")
  local lines = client:take()
  fx.equal(#lines, 1, "failing: lines in 10 s")
  fx.equal(lines[1], "[Quillop] cannot attach Mumble's link record: no room left in /dev/shm for /MumbleLink.1000 "
    .. "(10580 bytes); trying again once a second", "failing: the line")
  fx.equal(calls_in(world, spy, 30) <= 31, true, "failing: calls in 30 s more")
  fx.equal(#client:take(), 0, "failing: lines in 30 s more")

  -- The next try comes within a second; from then on, the full rate.
  spy.result = true
  calls_in(world, spy, 1)
  n = calls_in(world, spy, 1)
  fx.equal(math.abs(n - 50) <= 1, true, "recovered: calls in the second after (" .. n .. ")")
  lines = client:take()
  fx.equal(#lines, 1, "recovered: lines")
  fx.has(lines, "Mumble's link record works again after 4%d s", "recovered: the line")

  spy.result = false
  world:run(3)
  fx.equal(fx.count(client:take(), "cannot attach"), 1, "second episode: lines")
  fx.no_errors(world, "back-off")
end

-- The line names the reason Link gives, and while it keeps failing a new
-- line comes only when the reason changes. Each case: the reasons Link
-- gives in turn, each for some seconds, and the lines the player reads.
local OWNER = "/MumbleLink.1000 belongs to user 1001, not to you (1000); not used"
local FULL = "no room left in /dev/shm for /MumbleLink.1000 (10580 bytes)"
local reasons = {
  {"one reason for 20 s", {{OWNER, 20}}, {
    "cannot attach Mumble's link record: /MumbleLink.1000 belongs to user 1001, not to you (1000); not used; "
      .. "trying again once a second"}},
  {"a reason, then another", {{FULL, 5}, {OWNER, 10}}, {
    "cannot attach Mumble's link record: no room left in /dev/shm for /MumbleLink.1000 (10580 bytes); "
      .. "trying again once a second",
    "cannot attach Mumble's link record: /MumbleLink.1000 belongs to user 1001, not to you (1000); not used; "
      .. "trying again once a second"}},
  {"back to the first reason", {{FULL, 3}, {OWNER, 3}, {FULL, 3}}, {
    "cannot attach Mumble's link record: no room left in /dev/shm for /MumbleLink.1000 (10580 bytes); "
      .. "trying again once a second",
    "cannot attach Mumble's link record: /MumbleLink.1000 belongs to user 1001, not to you (1000); not used; "
      .. "trying again once a second",
    "cannot attach Mumble's link record: no room left in /dev/shm for /MumbleLink.1000 (10580 bytes); "
      .. "trying again once a second"}},
  -- Windows' own message text ends in a full stop and a line break.
  {"a system's message text", {{"MapViewOfFile failed: error 8, Not enough memory resources are available "
      .. "to process this command.\r\n", 5}}, {
    "cannot attach Mumble's link record: MapViewOfFile failed: error 8, Not enough memory resources are "
      .. "available to process this command; trying again once a second"}},
  {"no reason, from an older module", {{nil, 10}}, {
    "cannot attach Mumble's link record; trying again once a second"}},
  {"an empty reason", {{"", 5}}, {
    "cannot attach Mumble's link record; trying again once a second"}},
}
for _, c in ipairs(reasons) do
  local what, phases, want = c[1], c[2], c[3]
  local spy, world, client = setup()
  world:run(1)
  client:take()
  spy.result = false
  for _, p in ipairs(phases) do
    spy.reason = p[1]
    world:run(p[2])
  end
  local lines = client:take()
  fx.equal(#lines, #want, what .. ": lines while failing (" .. table.concat(lines, " | ") .. ")")
  for i, w in ipairs(want) do fx.equal(lines[i], "[Quillop] " .. w, what .. ": line " .. i) end

  spy.result = true
  world:run(2)
  lines = client:take()
  fx.equal(#lines, 1, what .. ": lines on recovery (" .. table.concat(lines, " | ") .. ")")
  fx.has(lines, "^%[Quillop%] Mumble's link record works again after %d+ s$", what .. ": the recovery line")
  fx.no_errors(world, what)
end

-- An error in the per-frame function: reported once, the addon turns off
-- and says how to turn it on; once fixed, quillop_enabled 1 does.
do
  local spy, world, client, ply = setup()
  world:run(1)
  client:take()
  ply.EyePos = function() error("eyes gone") end
  world:run(5)
  local lines = client:take()
  fx.equal(#lines, 1, "error: lines in 5 s")
  fx.has(lines, "turned off after an error: .*eyes gone; to turn it on again, type quillop_enabled 1", "error: the line")
  fx.equal(next(client.hooks.Think or {}), nil, "error: Think hook")
  fx.equal(client.convars.quillop_enabled.value, "0", "error: quillop_enabled")
  client:run("quillop_status")
  world:run(0.1) -- the server's answer comes in a moment
  lines = client:take()
  fx.has(lines, "^  link      off after an error: .*eyes gone", "error: status")
  fx.has(lines, "off after an error for %d+ s %(quillop_enabled 1 turns it on%); Mumble: unknown$", "error: the server's view")
  -- The error's text names a file on the player's machine: it stays there.
  fx.equal(fx.count(lines, "eyes gone"), 1, "error: lines naming it, the player's own status alone")
  fx.no_errors(world, "error")

  ply.EyePos = nil
  client:run("quillop_enabled 1")
  fx.equal(math.abs(calls_in(world, spy, 1) - 50) <= 1, true, "fixed: calls in a second")
  fx.equal(#client:take(), 0, "fixed: lines")
end
