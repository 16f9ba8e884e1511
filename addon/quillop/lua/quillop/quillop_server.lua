-- Server part: picks the context every player of this server and map sends
-- to Mumble, and shares it with the clients as two global strings.

local P = QUILLOP_PROTOCOL
local MODES = { shared = true, team = true, off = true }
local ID_FILE = "quillop_server_id.txt"
local CONTEXT_MAX = P.CONTEXT_MAX

local cv_mode = CreateConVar("quillop_context_mode", "shared", FCVAR_ARCHIVE,
	"Who hears whom in 3D through Mumble: shared (everyone on this server and map), team (players of one team), off")

local function say(text)
	MsgC(Color(90, 160, 255), "[Quillop] ", Color(230, 230, 230), text, "\n")
end

-- The address alone does not tell servers apart (several report 0.0.0.0 or a
-- LAN address), so each server keeps a random id of its own in data/.
local function server_id()
	local id = file.Read(ID_FILE, "DATA")
	if id and id:match("^%x+%-%d+$") then return id end
	local seed = tostring(os.time()) .. tostring(SysTime()) .. tostring(math.random()) .. tostring({})
	id = string.format("%x-%s", os.time(), util.CRC(seed))
	file.Write(ID_FILE, id)
	return id
end

local mode, value, warned = "shared", "", nil

local function publish()
	local wanted = cv_mode:GetString()
	if MODES[wanted] then
		mode = wanted
	else
		mode = "shared"
		if wanted ~= warned then
			warned = wanted
			say("quillop_context_mode " .. wanted .. " is not shared, team or off; using shared")
		end
	end
	value = ("gmod;server:" .. server_id() .. "@" .. game.GetIPAddress() .. ";map:" .. game.GetMap()):sub(1, CONTEXT_MAX)
	SetGlobalString("quillop_context_mode", mode)
	SetGlobalString("quillop_context", mode == "off" and "" or value)
end

publish()
-- The address and map are surely known once the map's entities exist.
hook.Add("InitPostEntity", "quillop", publish)
cvars.AddChangeCallback("quillop_context_mode", publish, "quillop")

-- What each player's client reports (quillop_report) and the server's view
-- of them that a player asks for (quillop_view). Pooled at load, as a name
-- must be before either side starts a message with it.
util.AddNetworkString("quillop_report")
util.AddNetworkString("quillop_view")

local cv_hint = CreateConVar("quillop_hint", "1", FCVAR_ARCHIVE,
	"Tell a player without a working Quillop module, once per map in chat, what to install or what fails (0 = off)")

-- A client's message is whatever it chooses: the protocol file bounds what
-- is read (its size, codes from fixed lists) and how often.
local HINT_WINDOW = 60         -- seconds after joining in which the hint is given
local HINTED_MAX = 4096        -- players hinted this map; no more hints beyond
local NAME_MAX = 32
local LINE_MAX = 400           -- bytes of one player's line
local VIEW_LINES = 140         -- lines in one answer: under the 64 KB a message holds

-- Kept across a reload of this file: an entry per joined player, freed when
-- they leave, and the players hinted this map (a new map starts a new state).
QUILLOP_SERVER = QUILLOP_SERVER or { players = {}, hinted = {}, hints = 0 }
local players, shared = QUILLOP_SERVER.players, QUILLOP_SERVER

-- Anything a player chose, as one line of text: control characters (also
-- C1, line separators, bidirectional overrides) escaped, cut at max bytes
-- without splitting a character.
local function printable(s, max)
	s = tostring(s)
		:gsub("[%z\1-\31\127]", function(c) return string.format("\\x%02x", c:byte()) end)
		:gsub("\194[\128-\159]", "?")
		:gsub("\226\128[\168-\174]", "?")
		:gsub("\226\129[\166-\169]", "?")
	if #s > max then
		s = s:sub(1, max - 3):gsub("[\192-\255][\128-\191]*$", "") .. "..."
	end
	return s
end

local function who(ply)
	return printable(ply:Nick(), NAME_MAX) .. " (" .. printable(ply:SteamID(), NAME_MAX) .. ")"
end

local function join(ply)
	if not IsValid(ply) or ply:IsBot() or players[ply] then return end
	players[ply] = { joined = SysTime(), dropped = 0 }
end

for _, ply in ipairs(player.GetHumans()) do join(ply) end
hook.Add("PlayerInitialSpawn", "quillop", join)
hook.Add("PlayerDisconnected", "quillop", function(ply) players[ply] = nil end)

-- One console line per player for what is dropped; later drops are counted.
local function drop(p, ply, why)
	p.dropped = p.dropped + 1
	if p.complained then return end
	p.complained = true
	say("ignoring a message from " .. who(ply) .. ": " .. why
		.. "; more from this player are counted in quillop_status, not printed")
end

-- The context the server expects from a player, as the client makes it
-- before a QuillopContext hook refines it; nil when contexts are off.
local function expected_context(ply)
	return P.context(mode, value, ply:Team())
end

-- Hashes the player's context differently from the server: marked.
local function differs(ply, r)
	if r.refused or (not r.hash and r.state ~= "writing") then return false end
	local ctx = expected_context(ply)
	return r.hash ~= (ctx and P.hash(ctx) or nil)
end

-- Where a player stands for voice in 3D, from the report's codes alone:
-- "in 3D" when writing the server's context and Mumble will place voices;
-- "untold" or "unknown" when writing it but the module could not tell, or
-- has no look (or the report was refused); nil otherwise.
local function standing(ply, r)
	if not r then return nil end
	if r.refused then return "unknown" end
	if r.state ~= "writing" or differs(ply, r) then return nil end
	if P.PLACING[r.verdict] then return "in 3D" end
	if P.UNTOLD[r.verdict] then return "untold" end
	if r.verdict == "unknown" then return "unknown" end
end

-- A hint in chat, once per player and map, shortly after joining.
local function hint(ply, p, r, now)
	if not cv_hint:GetBool() or mode == "off" or now - p.joined > HINT_WINDOW then return end
	local id = ply:SteamID()
	if shared.hinted[id] or shared.hints >= HINTED_MAX then return end
	local text
	if r.state == "missing" and r.file then
		text = "this server offers voice in 3D through Mumble: put " .. r.file
			.. " (from Quillop's release) in garrysmod/lua/bin/ and rejoin"
	elseif r.state == "unloadable" then
		text = (r.file or "Quillop's module") .. " is in garrysmod/lua/bin/ but did not load"
			.. "; quillop_status in the console tells why"
	elseif r.state == "failing" then
		text = "voice in 3D through Mumble does not work for you (" .. P.verdict_words(r.verdict, r.mumble)
			.. "); quillop_status in the console tells more"
	else
		return
	end
	local mumble = QUILLOP_CHANNELS and QUILLOP_CHANNELS.address()
	if mumble then text = text .. "; Mumble server: " .. mumble end
	shared.hinted[id] = true
	shared.hints = shared.hints + 1
	ply:ChatPrint("[Quillop] " .. text)
end

-- Takes one report; a report the protocol refuses leaves the player
-- "unknown" with the server's reason, never what it held. Returns why a
-- message was dropped, if it was.
local function take_report(ply, p, len)
	local now = SysTime()
	if p.next_report and now < p.next_report then return "reports more often than once a second" end
	p.next_report = now + P.REPORT_GAP
	local r, why = P.read(len)
	if not r then
		p.report = { refused = why, since = now }
		return why
	end
	-- Since when, by the client's word, but not before the player joined.
	r.since = now - math.min(r.seconds, now - p.joined)
	p.report = r
	hint(ply, p, r, now)
end

net.Receive("quillop_report", function(len, ply)
	local p = IsValid(ply) and players[ply]
	if not p then return end -- not joined yet, or gone: nothing to keep
	local ok, why = pcall(take_report, ply, p, len)
	if not ok then why = "unreadable (" .. tostring(why) .. ")" end
	if why then drop(p, ply, why) end
end)

local function duration(s)
	s = math.max(0, math.floor(s))
	if s < 60 then return s .. " s" end
	if s < 3600 then return math.floor(s / 60) .. " min" end
	return string.format("%d h %d min", s / 3600, s % 3600 / 60)
end

-- What follows a state's words and how long it has lasted: the server's
-- own words, chosen by the report's codes.
local TAILS = {
	missing = function(r)
		return r.file and ": needs " .. r.file .. " in garrysmod/lua/bin/" or ": Quillop has none for the player's system"
	end,
	unloadable = function(r) return ": " .. (r.file or "the module") .. " (the player's quillop_status tells why)" end,
	off = function() return " (quillop_enabled 0)" end,
	stopped = function() return " (quillop_enabled 1 turns it on)" end,
	failing = function() return " (the player's quillop_status tells why)" end,
	waiting = function() return mode == "off" and " (quillop_context_mode off)" or "" end,
	writing = function() return "" end,
}

-- One player's line: mark, name, SteamID, state, since when, Mumble's verdict.
local function player_line(ply, p, now)
	local r = p.report
	local text, mark
	if not r then
		mark, text = " ", "no report yet (joined " .. duration(now - p.joined) .. " ago)"
	elseif r.refused then
		mark, text = " ", "unknown: report refused for " .. duration(now - r.since) .. " (" .. r.refused .. ")"
	else
		local other = differs(ply, r)
		mark = other and "*" or " "
		text = (standing(ply, r) == "in 3D" and "in 3D, " or "") .. P.STATE_WORDS[r.state] .. " for "
			.. duration(now - r.since) .. TAILS[r.state](r)
			.. (other and ", another context than the server's" or "") .. "; " .. P.verdict_words(r.verdict, r.mumble)
		if r.version ~= QUILLOP_VERSION then text = text .. "; addon " .. r.version end
	end
	local channels = QUILLOP_CHANNELS and QUILLOP_CHANNELS.player_line(ply)
	if channels then text = text .. "; mumble server: " .. channels end
	if p.dropped > 0 then text = text .. "; " .. p.dropped .. " messages dropped" end
	return printable(string.format("  %s %-20s %-20s %s", mark, printable(ply:Nick(), NAME_MAX),
		printable(ply:SteamID(), NAME_MAX), text), LINE_MAX)
end

-- The joined players still here, by name.
local function joined()
	local list = {}
	for ply in pairs(players) do
		if IsValid(ply) then list[#list + 1] = ply else players[ply] = nil end
	end
	table.sort(list, function(a, b) return a:Nick():lower() < b:Nick():lower() end)
	return list
end

-- What the server console shows, and an admin in game.
local function view()
	local now = SysTime()
	local lines = {
		"Quillop " .. QUILLOP_VERSION .. " (server)",
		"  context mode  " .. mode .. " (quillop_context_mode: shared, team or off)",
		string.format("  context       %d bytes %q%s", #value, value,
			mode == "team" and ", plus ;team:<number> per player" or mode == "off" and ", unused: players send nothing to Mumble" or ""),
		"  hint          " .. (cv_hint:GetBool() and "on: players without a working module get one chat line (quillop_hint 0 turns it off)"
			or "off (quillop_hint 1 turns it on)"),
		QUILLOP_CHANNELS and "  channels      " .. QUILLOP_CHANNELS.status() or nil,
	}
	local list, other, silent = joined(), 0, 0
	local count = { ["in 3D"] = 0, untold = 0, unknown = 0 }
	for _, ply in ipairs(list) do
		local r = players[ply].report
		local s = standing(ply, r)
		if s then count[s] = count[s] + 1 end
		if r and differs(ply, r) then other = other + 1 end
		if not r then silent = silent + 1 end
	end
	local summary = string.format("%d of %d players in 3D", count["in 3D"], #list)
	if count.untold > 0 then summary = summary .. string.format("; %d could not tell", count.untold) end
	if count.unknown > 0 then summary = summary .. string.format("; %d unknown", count.unknown) end
	if other > 0 then summary = summary .. string.format("; %d with another context than the server's (marked *)", other) end
	if silent > 0 then summary = summary .. string.format("; %d without a report yet", silent) end
	lines[#lines + 1] = summary
	for _, ply in ipairs(list) do lines[#lines + 1] = player_line(ply, players[ply], now) end
	return lines
end

-- A player asks from their quillop_status: an admin gets the whole view,
-- anyone else their own line.
local function answer(ply, p)
	local lines = ply:IsAdmin() and view() or { player_line(ply, p, SysTime()) }
	if #lines > VIEW_LINES then
		local more = #lines - VIEW_LINES + 1
		for i = #lines, VIEW_LINES, -1 do lines[i] = nil end
		lines[VIEW_LINES] = "  ... and " .. more .. " more lines: see quillop_status in the server console"
	end
	net.Start("quillop_view")
	net.WriteUInt(#lines, 8)
	for _, line in ipairs(lines) do net.WriteString(line) end
	net.Send(ply)
end

-- A player asks at most once a second, by either way: a view of many
-- players is not free to make.
local function may_ask(ply, p)
	local now = SysTime()
	if p.next_view and now < p.next_view then
		drop(p, ply, "asks for the server's view more often than once a second")
		return false
	end
	p.next_view = now + P.VIEW_GAP
	return true
end

net.Receive("quillop_view", function(len, ply)
	local p = IsValid(ply) and players[ply]
	if not p or not may_ask(ply, p) then return end
	local ok, err = pcall(answer, ply, p)
	if not ok then drop(p, ply, "its question could not be answered (" .. tostring(err) .. ")") end
end)

-- Re-adding an existing command would keep the old function after a reload.
concommand.Remove("quillop_status")
concommand.Add("quillop_status", function(ply)
	-- Typed in the server console; from a player only if their client has no command of this name.
	if IsValid(ply) then
		local p = players[ply]
		if p and may_ask(ply, p) then
			for _, line in ipairs(ply:IsAdmin() and view() or { player_line(ply, p, SysTime()) }) do
				ply:PrintMessage(HUD_PRINTCONSOLE, line)
			end
		end
		return
	end
	for _, line in ipairs(view()) do print(line) end
end, nil, "Shows the context Quillop's players share in Mumble, and each player's state")
