-- What the client and the server of Quillop agree on: the context a team
-- shares, and the report each player's game sends its server. Both realms
-- run this one file, so a code or a limit is written once.
--
-- The report carries codes and numbers only, never text from the player's
-- machine (a module's verdict or a load error may name the player's home or
-- account): the server words what it shows from the codes, with the texts
-- below.

local P = {}

-- Mumble keeps no more of a context than this.
P.CONTEXT_MAX = 255

-- The context of a server's mode for a player of the given team; nil when
-- the server sends none ("off") or its word has not arrived yet ("").
function P.context(mode, base, team)
	if mode == "off" or mode == "" or mode == nil then return nil end
	if mode == "team" then return (base .. ";team:" .. tostring(team)):sub(1, P.CONTEXT_MAX) end
	return base
end

-- Only a hash of the context travels, never the context.
function P.hash(context)
	return tonumber(util.CRC(context)) or 0
end

-- The form of the report below; an addon that writes another form (1.1.0
-- wrote text) is told apart instead of misread.
P.FORM = 2

-- The player's state, by its number in the report, and its words.
P.STATES = { "missing", "unloadable", "off", "stopped", "failing", "waiting", "writing" }
P.STATE_WORDS = { missing = "no module", unloadable = "module not loaded", off = "off", stopped = "off after an error",
	failing = "failing", waiting = "waiting", writing = "writing" }

-- Mumble's verdict as the module tells it; "unknown" when the module has no
-- look or the look failed. Numbered from 0 in the report.
P.VERDICTS = { [0] = "unknown", "placing", "loud", "not-running", "positional-off", "transmit-off",
	"plugin-disabled", "plugin-no-pa", "not-reading", "settings-unknown", "could-not-tell" }

-- The running Mumble's version; "" when not known or not running.
P.MUMBLES = { [0] = "", "1.3", "1.4", "1.5" }

-- The module files the game looks for; 0 is none (no module for the system).
P.FILES = { "gmcl_quillop_win32.dll", "gmcl_quillop_win64.dll", "gmcl_quillop_linux.dll", "gmcl_quillop_linux64.dll" }

-- The verdicts whose Mumble places the voices, and the ones that cannot tell.
P.PLACING = { placing = true, loud = true }
P.UNTOLD = { ["could-not-tell"] = true, ["settings-unknown"] = true }

-- The server's words for each verdict; %s is "Mumble" and its version.
P.VERDICT_WORDS = {
	unknown = "%s: unknown",
	placing = "%s will place voices",
	loud = "%s will place voices, but far players stay loud (Minimum Volume high)",
	["not-running"] = "%s is not running",
	["positional-off"] = "%s: positional audio off",
	["transmit-off"] = "%s: Link to Game and Transmit Position off",
	["plugin-disabled"] = "%s: Link plugin disabled",
	["plugin-no-pa"] = "%s: Link plugin may not give positional data",
	["not-reading"] = "%s is running but does not read the game's link record",
	["settings-unknown"] = "%s is running; its settings could not be told",
	["could-not-tell"] = "%s: could not tell",
}

function P.verdict_words(verdict, mumble)
	local name = mumble ~= "" and "Mumble " .. mumble or "Mumble"
	return string.format(P.VERDICT_WORDS[verdict] or P.VERDICT_WORDS.unknown, name)
end

-- Limits: a report is a few dozen bytes (1.1.0's, in words, a few hundred:
-- read far enough to be told apart); the client sends one when its state
-- changes, at most every REPORT_PERIOD seconds, and the server takes one a
-- second per player, and one question for its view.
P.REPORT_MAX = 512
P.REPORT_PERIOD = 3
P.REPORT_GAP = 1
P.VIEW_GAP = 1
P.VERSION_MAX = 16
P.SECONDS_MAX = 2 ^ 32 - 1

local function index(list, value)
	for i = 0, #list do
		if list[i] == value then return i end
	end
end

-- Writes a report: r = { version, file, state, verdict, mumble, seconds, hash }
-- with file, mumble and hash possibly nil. Values outside the lists go as
-- "none", "unknown" or "".
function P.write(r)
	net.WriteString(r.version)
	net.WriteUInt(P.FORM, 8)
	net.WriteUInt(index(P.FILES, r.file) or 0, 8)
	net.WriteUInt(index(P.STATES, r.state), 8)
	net.WriteUInt(index(P.VERDICTS, r.verdict) or 0, 8)
	net.WriteUInt(index(P.MUMBLES, r.mumble) or 0, 8)
	net.WriteUInt(math.max(0, math.min(math.floor(r.seconds), P.SECONDS_MAX)), 32)
	net.WriteUInt(r.hash and 1 or 0, 8)
	net.WriteUInt(r.hash or 0, 32)
end

-- Reads a report of len bits as written above: the table, or nil and why it
-- is refused (a text of the server's own).
function P.read(len)
	if len > P.REPORT_MAX * 8 then return nil, "a report larger than Quillop's" end
	local version = net.ReadString()
	if #version > P.VERSION_MAX or not version:match("^%d+%.%d+%.%d+$") then
		return nil, "a version that is not one"
	end
	if net.ReadUInt(8) ~= P.FORM then return nil, "a report in another form (addon " .. version .. ")" end
	local file, state = net.ReadUInt(8), P.STATES[net.ReadUInt(8)]
	local verdict, mumble = P.VERDICTS[net.ReadUInt(8)], P.MUMBLES[net.ReadUInt(8)]
	local seconds, has_hash, hash = net.ReadUInt(32), net.ReadUInt(8), net.ReadUInt(32)
	if file ~= 0 and not P.FILES[file] then return nil, "a module file that is none of Quillop's" end
	if not state then return nil, "a state that is none of Quillop's" end
	if not verdict then return nil, "a verdict that is none of Quillop's" end
	if not mumble then return nil, "a Mumble version that is none of Quillop's" end
	if has_hash > 1 then return nil, "a context hash that is not one" end
	return { version = version, file = P.FILES[file], state = state, verdict = verdict, mumble = mumble,
		seconds = seconds, hash = has_hash == 1 and hash or nil }
end

QUILLOP_PROTOCOL = P
