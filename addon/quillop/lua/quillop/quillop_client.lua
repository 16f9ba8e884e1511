-- Client part: hands the local player's eyes to Mumble through the binary
-- module, at a steady rate, with the context the server chose.

local P = QUILLOP_PROTOCOL
local MODULE = "quillop"
local RATE_MIN, RATE_MAX = 10, 100
local RETRY_PERIOD = 1      -- seconds between tries while the link record cannot be attached
local CONTEXT_PERIOD = 0.25 -- Mumble looks for a new context twice a second
local CONTEXT_MAX = P.CONTEXT_MAX
local INCH = 0.0254         -- the game's unit in metres
local HOOK_ID = "quillop"

local function say(text)
	MsgC(Color(90, 160, 255), "[Quillop] ", Color(230, 230, 230), text, "\n")
end

-- The game looks for gmcl_<name>_<build>.dll in garrysmod/lua/bin/ alone.
-- Quillop has no module for macOS, so no file to name there.
local function module_build()
	local x64 = jit.arch == "x64"
	if system.IsWindows() then return x64 and "win64" or "win32" end
	if system.IsOSX() then return nil end
	return x64 and "linux64" or "linux"
end
local BUILD = module_build()
local MODULE_FILE = BUILD and "gmcl_" .. MODULE .. "_" .. BUILD .. ".dll"
local NO_MODULE = "Quillop has no module for macOS yet, so no voice in 3D on this computer (Windows and Linux have one)"

-- Asking before require spares the player require's own error, which the
-- game counts as a script error even under pcall.
local function module_installed()
	if not BUILD then return false end
	if util.IsBinaryModuleInstalled then return util.IsBinaryModuleInstalled(MODULE) end
	return file.Exists("lua/bin/" .. MODULE_FILE, "MOD")
end

local installed = module_installed()
-- A reload of this file must not open the module a second time in this state.
if installed and not (quillop and quillop.Link) and not QUILLOP_LOAD_ERROR then
	local ok, err = pcall(require, MODULE)
	if not ok or not (quillop and quillop.Link) then
		QUILLOP_LOAD_ERROR = tostring(err or "require left no quillop.Link")
		say(MODULE_FILE .. " is installed but did not load: " .. QUILLOP_LOAD_ERROR)
	end
end
local Link = installed and quillop and quillop.Link

if not BUILD then
	say(NO_MODULE)
elseif not installed then
	say("voice in 3D needs " .. MODULE_FILE .. " in garrysmod/lua/bin/ (this game build looks for that file); "
		.. "put it there and rejoin")
end

local cv_enabled = CreateClientConVar("quillop_enabled", "1", true, false,
	"Send your position to Mumble for voice in 3D (0 = off)", 0, 1)
local cv_rate = CreateClientConVar("quillop_rate", "50", true, false,
	"How many times a second Quillop updates Mumble (" .. RATE_MIN .. "-" .. RATE_MAX .. ")", RATE_MIN, RATE_MAX)

-- Everything the per-frame function needs, worked out before it runs.
local rate, period = 50, 0.02
local next_call = 0
local calls = 0
local context, next_context = nil, 0
local seen_mode, seen_base, seen_team, server_context
local refined_from, refined_to
local linked_since, failing_since, failing_reason
local px, py, pz, fx, fy, fz
local last_error

local function read_rate()
	local r = cv_rate:GetFloat()
	if not (r >= RATE_MIN) then r = RATE_MIN elseif r > RATE_MAX then r = RATE_MAX end
	rate, period = r, 1 / r
end

-- The server's context, made only when what it is made of changes.
local function server_value(ply)
	local mode = GetGlobalString("quillop_context_mode", "")
	local base = GetGlobalString("quillop_context", "")
	local team = mode == "team" and ply:Team() or nil
	if mode == seen_mode and base == seen_base and team == seen_team then return server_context end
	seen_mode, seen_base, seen_team = mode, base, team
	-- Without the server's word ("" until it arrives) a context made here
	-- could differ between players of one server, so nothing is sent.
	server_context = P.context(mode, base, team)
	return server_context
end

local function refresh_context(ply)
	local ctx = server_value(ply)
	if ctx then
		-- Gamemodes and addons may refine it per player (hook "QuillopContext").
		local refined = hook.Run("QuillopContext", ply, ctx)
		if type(refined) == "string" then ctx = refined end
		if #ctx > CONTEXT_MAX then
			if ctx ~= refined_from then refined_from, refined_to = ctx, ctx:sub(1, CONTEXT_MAX) end
			ctx = refined_to
		end
	end
	context = ctx
end

-- Link's reason for failing is one sentence; it goes inside our own line, so
-- no line break or closing full stop of a system's message text. A module
-- older than the reason gives none.
local function tidy_reason(reason)
	if reason == nil then return nil end
	reason = tostring(reason):gsub("%s+", " "):match("^ ?(.-)[ %.]*$")
	if reason == "" then return nil end
	return reason
end

-- The module's look at the player's Mumble: a verdict in the player's words
-- and the facts behind it, for this player's console only, and a verdict
-- code and Mumble's version, which the report carries. A look asks Mumble's
-- own socket and costs a fraction of a millisecond, so the addon looks when
-- the player types quillop_status, when the link's state changes (joining,
-- starting to fail, writing again), and every LOOK_PERIOD seconds besides:
-- the report, and the server's view, follow Mumble starting, quitting or a
-- setting changing within a report or two.
-- A look that could not tell is asked again once a second, at most
-- LOOK_RETRIES times, then at the period again.
local looked = { code = "unknown", mumble = "", at = -math.huge, retries = 0 }
local LOOK_PERIOD = 5
local LOOK_RETRIES = 10

local function mumble_look(state)
	local l = { code = "unknown", mumble = "", state = state, at = RealTime(), retries = looked.retries }
	looked = l
	if not (Link and quillop and type(quillop.Mumble) == "function") then return l end
	local ok, verdict, details, code, version = pcall(quillop.Mumble)
	if not ok then
		l.verdict = "could not tell: " .. tostring(verdict)
		return l
	end
	if type(verdict) ~= "string" then return l end
	l.verdict, l.details = verdict, type(details) == "string" and details or nil
	-- A code or version outside the lists (another module's) counts as not known.
	for i = 1, #P.VERDICTS do
		if P.VERDICTS[i] == code then l.code = code end
	end
	for i = 1, #P.MUMBLES do
		if P.MUMBLES[i] == version then l.mumble = version end
	end
	return l
end

local function step(now)
	local ply = LocalPlayer()
	if not IsValid(ply) then return end
	if now >= next_context then
		next_context = now + CONTEXT_PERIOD
		refresh_context(ply)
	end
	local ctx = context
	if not ctx then return end
	-- Mumble's frame: metres, x right, y up, z forward; the game's y and z swap.
	local eye, aim = ply:EyePos(), ply:GetAimVector()
	local ex, ey, ez = eye.x * INCH, eye.z * INCH, eye.y * INCH
	local ax, ay, az = aim.x, aim.z, aim.y
	calls = calls + 1
	local ok, reason = Link(ex, ey, ez, ax, ay, az, ctx)
	if ok then
		px, py, pz, fx, fy, fz = ex, ey, ez, ax, ay, az
		if failing_since then
			say(string.format("Mumble's link record works again after %.0f s", now - failing_since))
			failing_since, failing_reason = nil, nil
		end
		linked_since = linked_since or now
	else
		reason = tidy_reason(reason)
		-- One line when it starts failing, and one more only when the reason changes.
		if not failing_since or reason ~= failing_reason then
			-- Starting to fail is a change of state: the look goes with the
			-- first line, as what Mumble does is the likely cause. A link that
			-- fails again and again reuses a look of the last few seconds.
			local verdict
			if not failing_since then
				verdict = (now - looked.at < P.REPORT_PERIOD and looked or mumble_look("failing")).verdict
			end
			failing_since, linked_since = failing_since or now, nil
			failing_reason = reason
			say("cannot attach Mumble's link record" .. (reason and ": " .. reason or "")
				.. "; trying again once a second" .. (verdict and " (mumble: " .. verdict .. ")" or ""))
		end
		next_call = now + RETRY_PERIOD
	end
end

local stop

local function think()
	local now = RealTime()
	if now < next_call then return end
	next_call = next_call + period
	if next_call <= now then next_call = now + period end
	local ok, err = pcall(step, now)
	if not ok then
		-- Once, not every frame: turn off and tell how to turn on again.
		stop()
		last_error = tostring(err)
		say("turned off after an error: " .. last_error .. "; to turn it on again, type quillop_enabled 1")
		RunConsoleCommand("quillop_enabled", "0")
	end
end

function stop()
	hook.Remove("Think", HOOK_ID)
end

local function apply()
	if Link and cv_enabled:GetBool() then
		next_call, next_context, last_error = 0, 0, nil
		hook.Add("Think", HOOK_ID, think)
	else
		stop()
	end
end

read_rate()
apply()
cvars.AddChangeCallback("quillop_enabled", apply, HOOK_ID)
cvars.AddChangeCallback("quillop_rate", read_rate, HOOK_ID)

local function link_state()
	if not BUILD then return "no module for macOS" end
	if not installed then return "module missing" end
	if not Link then return "module did not load" end
	if not cv_enabled:GetBool() then
		return last_error and ("off after an error: " .. last_error .. " (quillop_enabled 1 turns it on)")
			or "off (quillop_enabled 0)"
	end
	local now = RealTime()
	if failing_since then
		return string.format("failing for %.1f s: %s; trying once a second",
			now - failing_since, failing_reason or "the link record cannot be attached")
	end
	if seen_mode == "off" then return "not writing: the server turned Quillop's contexts off" end
	if seen_mode == "" then return "not writing: waiting for the server's context (does the server run Quillop?)" end
	if linked_since then return string.format("writing for %.1f s", now - linked_since) end
	return "waiting for the local player"
end

local function vector(x, y, z)
	if not x then return "none yet" end
	return string.format("(%.3f, %.3f, %.3f)", x, y, z)
end

-- The server's view: this player's state goes to the server when it
-- changes (at most once every few seconds) and once on join, as codes (the
-- protocol file); the server shows it to its owner and answers
-- quillop_status with it.
local function report_state()
	if not installed then return "missing" end
	if not Link then return "unloadable" end
	if not cv_enabled:GetBool() then return last_error and "stopped" or "off" end
	if failing_since then return "failing" end
	if linked_since and context then return "writing" end
	return "waiting"
end

local state, state_since
local sent, next_report = nil, 0

local function report()
	if not IsValid(LocalPlayer()) then return end
	local now = RealTime()
	local s = report_state()
	if s ~= state then state, state_since = s, now end
	if looked.state ~= state then
		mumble_look(state)
		looked.retries = 0
	elseif (looked.code == "could-not-tell" and looked.retries < LOOK_RETRIES) or now - looked.at >= LOOK_PERIOD then
		local retries = looked.code == "could-not-tell" and looked.retries + 1 or 0
		mumble_look(state)
		looked.retries = retries
	end
	if now < next_report then return end
	local r = { version = QUILLOP_VERSION, file = MODULE_FILE, state = state, verdict = looked.code,
		mumble = looked.mumble, seconds = now - state_since, hash = context and P.hash(context) }
	local what = table.concat({ r.state, r.verdict, r.mumble, tostring(r.hash) }, " ")
	if what == sent then return end
	sent, next_report = what, now + P.REPORT_PERIOD
	net.Start("quillop_report")
	P.write(r)
	net.SendToServer()
end

timer.Create("quillop_report", 1, 0, function()
	local ok, err = pcall(report)
	if not ok then
		timer.Remove("quillop_report")
		say("stopped telling the server its state after an error: " .. tostring(err))
	end
end)

-- The server's answer to quillop_status: all players for an admin, else one's own line.
net.Receive("quillop_view", function()
	print("Quillop on this server")
	for _ = 1, net.ReadUInt(8) do print(net.ReadString()) end
end)

local function ask_server()
	if not IsValid(LocalPlayer()) then return end
	if pcall(function()
		net.Start("quillop_view")
		net.SendToServer()
	end) then
		print("  server    asked for its view of the players; it follows")
	end
end

-- Re-adding an existing command would keep the old function after a reload.
concommand.Remove("quillop_status")
concommand.Add("quillop_status", function()
	print("Quillop " .. QUILLOP_VERSION)
	print("  module    " .. (BUILD and MODULE_FILE .. " in garrysmod/lua/bin/: "
		.. (installed and "installed" or "not installed") .. ", " .. (Link and "loaded" or "not loaded") or NO_MODULE))
	-- Which record the module writes: under Wine (Proton) a Linux Mumble's.
	-- quillop.Record() works it out now (a setting may have changed since the
	-- map began); an older module has only the field from its start.
	local ok, record = false, nil
	if Link and type(quillop.Record) == "function" then ok, record = pcall(quillop.Record) end
	if not ok or type(record) ~= "string" then record = Link and quillop.record end
	print("  record    " .. (type(record) == "string" and record or "not known"))
	print("  link      " .. link_state())
	print(string.format("  calls     %d at %g a second (quillop_rate)", calls, rate))
	print(string.format("  context   %s (server mode %s)",
		context and string.format("%d bytes %q", #context, context) or "none",
		seen_mode == nil and "not seen yet" or seen_mode == "" and "not known" or seen_mode))
	print("  position  " .. vector(px, py, pz) .. " m in Mumble's frame")
	print("  front     " .. vector(fx, fy, fz))
	-- What the player's Mumble will do with it, and why.
	if not Link then
		print("  mumble    not known (the module is not loaded)")
	elseif type(quillop.Mumble) ~= "function" then
		print("  mumble    not known (this module cannot look at Mumble)")
	else
		-- A fresh look, which the next report carries if it changed.
		local l = mumble_look(state)
		print("  mumble    " .. (l.verdict or "not known"))
		for line in (l.details or ""):gmatch("[^\n]+") do print("            " .. line) end
	end
	print("  report    " .. (state and P.STATE_WORDS[state] .. "; " .. P.verdict_words(looked.code, looked.mumble) or "none yet")
		.. " (what the server is told, in codes)")
	local channels = QUILLOP_CHANNELS_CLIENT and QUILLOP_CHANNELS_CLIENT.status_line()
	if channels then print("  channels  " .. channels) end
	ask_server()
end, nil, "Shows whether Quillop is linked to Mumble, and what it sends, and the server's view")
