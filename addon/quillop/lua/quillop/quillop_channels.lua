-- Server part of channels on the Mumble server: each player gets a token of
-- their own, which their module writes as their identity in Mumble's link
-- record, and the server tells quillop-channels (the program beside the
-- Mumble server) which channel each token belongs in. The program moves the
-- Mumble users; this file only says what the game wants, over HTTP.

local PROTOCOL_PATH = "/v1/state"
local TICK = 0.5            -- seconds between looks at the wanted state
local HEARTBEAT = 5         -- the program lets go after 30 s without a request
local MIN_GAP = 0.2         -- seconds between two requests: the program takes about 20 a second in all
local LOST_AFTER = 30       -- seconds without a callback: the request counts as lost
local GRACE = 30            -- seconds after joining before a player is told they are not on the Mumble server
local ASK_GAP = 2           -- seconds between two answers to one player's asks
local NAME_MAX = 64         -- bytes of a channel's or the server's name, as the program takes them
local PLAYERS_MAX = 256     -- players in one request, as the program takes them
local ANSWER_MAX = 262144   -- bytes of the program's answer read at all
local REASON_MAX = 160
local SHARED_CHANNEL = "Players"
local DEAD_CHANNEL, SPECTATOR_CHANNEL = "Dead", "Spectators"

-- What the client is told about its player, by number in quillop_token.
local CODES = { unknown = 0, on = 1, off = 2, duplicate = 3 }

local cv_url = CreateConVar("quillop_channels_url", "", FCVAR_ARCHIVE,
	"Where quillop-channels listens, e.g. http://127.0.0.1:64740 or https://voice.example.net:64740 "
		.. "(empty: the Mumble server does not follow the game)")
-- Sent to nobody: protected (a client sees only whether it is set) and kept out of demos.
local cv_secret = CreateConVar("quillop_channels_secret", "", bit.bor(FCVAR_PROTECTED, FCVAR_DONTRECORD),
	"The secret quillop-channels shares with this server (set it in server.cfg)")
local cv_address = CreateConVar("quillop_mumble_address", "", bit.bor(FCVAR_ARCHIVE, FCVAR_REPLICATED),
	"The Mumble server players should join, shown to them, e.g. mumble://voice.example.net:64738")
local cv_dead = CreateConVar("quillop_channels_dead", "1", FCVAR_ARCHIVE,
	"1: dead players and spectators get channels of their own; 0: they stay with their team")

util.AddNetworkString("quillop_token")
AddCSLuaFile("quillop/quillop_channels_client.lua")

-- Kept across a reload of this file: the players' tokens and the program's last word.
QUILLOP_CHANNELS = QUILLOP_CHANNELS or { players = {}, serial = 0 }
local C = QUILLOP_CHANNELS
local players = C.players

local function say(text)
	MsgC(Color(90, 160, 255), "[Quillop] ", Color(230, 230, 230), text, "\n")
end

-- The program's words and the owner's settings, on one line for the console.
local function printable(s, max)
	s = tostring(s):gsub("[%z\1-\31\127]", function(c) return string.format("\\x%02x", c:byte()) end)
	if #s > max then s = s:sub(1, max - 3):gsub("[\192-\255][\128-\191]*$", "") .. "..." end
	return s
end

-- Valid UTF-8 only (the program reads the body strictly), no control
-- characters and no '/', which would nest a channel; cut at max bytes
-- between characters.
-- What quillop-channels refuses in a name, as a space: controls (Cc), line
-- and paragraph separators (Zl, Zp) and format characters (Cf: bidirectional
-- overrides, zero-width joiners and the like), as Unicode 14 lists them.
local INVISIBLE = {
	{0x00, 0x1F}, {0x7F, 0x9F}, {0xAD, 0xAD}, {0x600, 0x605}, {0x61C, 0x61C}, {0x6DD, 0x6DD},
	{0x70F, 0x70F}, {0x890, 0x891}, {0x8E2, 0x8E2}, {0x180E, 0x180E}, {0x200B, 0x200F},
	{0x2028, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
	{0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},
	{0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}

local function invisible(c)
	for _, r in ipairs(INVISIBLE) do
		if c >= r[1] and c <= r[2] then return true end
	end
	return false
end

-- The code point of the well-formed UTF-8 sequence of LEN bytes at I.
local function codepoint(s, i, len)
	local c = s:byte(i)
	if len == 1 then return c end
	c = c % (len == 2 and 0x20 or len == 3 and 0x10 or 0x08)
	for k = 1, len - 1 do c = c * 64 + s:byte(i + k) % 64 end
	return c
end

local function clean_name(s, max)
	s = tostring(s or "")
	local out, i, n = {}, 1, #s
	while i <= n do
		local b = s:byte(i)
		local len, lo, hi = 0, 0x80, 0xBF
		if b < 0x80 then len = 1
		elseif b >= 0xC2 and b <= 0xDF then len = 2
		elseif b >= 0xE0 and b <= 0xEF then
			len = 3
			if b == 0xE0 then lo = 0xA0 elseif b == 0xED then hi = 0x9F end
		elseif b >= 0xF0 and b <= 0xF4 then
			len = 4
			if b == 0xF0 then lo = 0x90 elseif b == 0xF4 then hi = 0x8F end
		end
		local ok = len > 0 and i + len - 1 <= n
		for k = 1, len - 1 do
			local c = ok and s:byte(i + k)
			if not c or c < (k == 1 and lo or 0x80) or c > (k == 1 and hi or 0xBF) then ok = false end
		end
		local ch = ok and s:sub(i, i + len - 1) or "?"
		if ok and invisible(codepoint(s, i, len)) then ch = " " end
		if ch == "/" then ch = "-" end
		out[#out + 1] = ch
		i = i + (ok and len or 1)
	end
	s = table.concat(out):gsub("%s+", " "):match("^ *(.-) *$")
	if #s > max then
		-- Back to the start of the character that the cut would split.
		local cut = max
		while cut > 0 and s:byte(cut + 1) >= 0x80 and s:byte(cut + 1) < 0xC0 do cut = cut - 1 end
		s = s:sub(1, cut):match("^(.-) *$")
	end
	return s
end

local function json_string(s)
	return '"' .. s:gsub('[%c"\\]', function(c)
		if c == '"' or c == "\\" then return "\\" .. c end
		return string.format("\\u%04x", c:byte())
	end) .. '"'
end

-- The signature hashes bytes of any value, zero too: a game whose
-- util.SHA256 stopped at one would sign wrongly now and then.
local SHA256_OK = type(util.SHA256) == "function"
	and util.SHA256("a\0b") == "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"

-- HMAC-SHA256 on the game's util.SHA256, which gives lowercase hex.
local function unhex(h) return (h:gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end)) end
local function hmac(key, message)
	if #key > 64 then key = unhex(util.SHA256(key)) end
	key = key .. string.rep("\0", 64 - #key)
	local inner, outer = {}, {}
	for i = 1, 64 do
		local b = key:byte(i)
		inner[i], outer[i] = string.char(bit.bxor(b, 0x36)), string.char(bit.bxor(b, 0x5c))
	end
	return util.SHA256(table.concat(outer) .. unhex(util.SHA256(table.concat(inner) .. message)))
end
C.hmac = hmac

-- The game's Lua has no strong random source: tokens and nonces are hashes
-- of the server's secret, this state's start and a counter, which a client
-- cannot know. The seed mixes what this start has that differs each time.
C.seed = C.seed or SHA256_OK and util.SHA256(table.concat({ tostring(SysTime()), tostring(os.time()),
	tostring(os.clock()), tostring({}), tostring(math.random()), tostring(print), GetHostName() }, "\n"))

local function fresh(what)
	C.serial = C.serial + 1
	return util.SHA256(table.concat({ cv_secret:GetString(), C.seed, what, tostring(C.serial),
		tostring(SysTime()), tostring(os.time()), tostring(os.clock()), tostring({}) }, "\n"))
end

-- Starts with a letter, so that no JSON reader takes it for a number.
local function new_token(ply) return "Q" .. fresh("token " .. ply:UserID()):sub(1, 31) end

local function base_url()
	local url = cv_url:GetString():match("^%s*(.-)/*%s*$")
	if url == "" then return nil, "off (quillop_channels_url is empty)" end
	if not SHA256_OK then
		return nil, "not sending: this game's util.SHA256 is missing or stops at a zero byte (update the server)"
	end
	if not url:match("^https?://[%w%.%-%[%]:@]+$") and not url:match("^https?://[%w%.%-%[%]:@]+/[%w%.%-_~/]*$") then
		return nil, "not sending: quillop_channels_url " .. printable(url, 80) .. " is not an http:// or https:// address"
	end
	if cv_secret:GetString() == "" then
		return nil, "not sending: quillop_channels_secret is empty (set the secret quillop-channels reads)"
	end
	return url
end

local function on() return base_url() ~= nil end

-- The game refuses HTTP to private and loopback addresses unless a
-- dedicated server was started with -allowlocalhttp; a listen server never
-- may. Its Lua resolves no names, so only an address written out, or
-- localhost, is known to be one.
local REFUSES_PRIVATE = "the game refuses HTTP to private addresses: start the dedicated server with "
	.. "-allowlocalhttp, or use HTTPS to a public address"
local REFUSED_AT_ONCE = 3 -- seconds: the game fails such a request without trying it

-- An IPv4 address as the game's HTTP reads one: up to four parts, decimal,
-- 0x hex or 0 octal, the last filling the rest; its value, or nil.
local function ipv4(s)
	local parts = {}
	for part in (s .. "."):gmatch("([^.]*)%.") do
		local n = part:match("^0[xX]%x+$") and tonumber(part:sub(3), 16) or part:match("^0[0-7]*$") and tonumber(part, 8)
			or part:match("^[1-9]%d*$") and tonumber(part)
		if not n or #parts == 4 then return nil end
		parts[#parts + 1] = n
	end
	local value, last = 0, table.remove(parts)
	for _, n in ipairs(parts) do
		if n > 255 then return nil end
		value = value * 256 + n
	end
	local room = 2 ^ (8 * (4 - #parts))
	if not last or last >= room then return nil end
	return value * room + last
end

local function private_ipv4(v)
	local a, b = math.floor(v / 2 ^ 24), math.floor(v / 2 ^ 16) % 256
	return a == 127 or a == 10 or a == 0 or (a == 172 and b >= 16 and b <= 31) or (a == 192 and b == 168)
		or (a == 169 and b == 254)
end

-- ::1, ::, fc00::/7, fe80::/10, and an IPv4 address mapped (::ffff:a.b.c.d).
local function private_ipv6(s)
	s = s:lower():gsub("%%.*$", ""):gsub("(%d+%.%d+%.%d+%.%d+)$", function(dotted)
		local v = ipv4(dotted)
		return v and string.format("%x:%x", math.floor(v / 65536), v % 65536)
	end)
	local head, tail = s:match("^(.-)::(.*)$")
	local g, right = {}, {}
	local function groups(text, into)
		if text == "" then return true end
		for x in (text .. ":"):gmatch("([^:]*):") do
			if not x:match("^%x%x?%x?%x?$") then return false end
			into[#into + 1] = tonumber(x, 16)
		end
		return true
	end
	if not groups(head or s, g) or not groups(tail or "", right) then return false end
	if head then
		if #g + #right > 7 then return false end
		for _ = 1, 8 - #g - #right do g[#g + 1] = 0 end
	end
	for _, x in ipairs(right) do g[#g + 1] = x end
	if #g ~= 8 then return false end
	local zeros = g[1] + g[2] + g[3] + g[4] + g[5] == 0
	if zeros and g[6] == 0xffff then return private_ipv4(g[7] * 65536 + g[8]) end
	if zeros and g[6] + g[7] == 0 and g[8] <= 1 then return true end
	return math.floor(g[1] / 512) == 0x7e or math.floor(g[1] / 64) == 0x3fa
end

-- Whether the URL's host is one the game refuses without -allowlocalhttp.
local function private_host(url)
	local host = url:match("^%a+://([^/]*)"):gsub("^.*@", "")
	local v6 = host:match("^%[(.-)%]")
	if v6 then return private_ipv6(v6) end
	host = host:gsub(":%d*$", ""):lower():gsub("%.$", "")
	if host == "localhost" or host:match("%.localhost$") then return true end
	local v = ipv4(host)
	return v ~= nil and private_ipv4(v)
end

-- Why a request failed, naming the game's refusal where it may be the cause:
-- a private host that failed at once, on a listen server, or on a dedicated
-- server that has had no answer from such a host (with -allowlocalhttp it
-- would have).
local function failure(url, reason, took)
	reason = printable(reason or "no reason given", REASON_MAX)
	if took >= REFUSED_AT_ONCE or not private_host(url) then return reason end
	if not game.IsDedicated() then return REFUSES_PRIVATE end
	if C.private_answered then return reason end
	return reason .. " (without -allowlocalhttp on its command line, " .. REFUSES_PRIVATE .. ")"
end

local function mode() return GetGlobalString("quillop_context_mode", "shared") end

-- The channel the game wants the player in: a gamemode's hook first (a name,
-- or false for none), then the dead and spectators, then the mode's own.
local function channel_of(ply)
	local m = mode()
	if m == "off" then return "" end
	local fine, named = pcall(hook.Run, "QuillopChannel", ply)
	if not fine then
		if not C.hook_failed then say("a QuillopChannel hook failed: " .. printable(named, REASON_MAX)) end
		C.hook_failed, named = true, nil
	end
	if named == false then return "" end
	if type(named) == "string" then
		named = clean_name(named, NAME_MAX)
		if named ~= "" then return named end
	end
	local t = ply:Team()
	if cv_dead:GetBool() then
		if t == TEAM_SPECTATOR then return SPECTATOR_CHANNEL end
		if not ply:Alive() then return DEAD_CHANNEL end
	end
	if m == "team" then
		local name = clean_name(team.GetName(t), NAME_MAX)
		return name ~= "" and name or "Team " .. t
	end
	return SHARED_CHANNEL
end

local function server_name()
	local name = clean_name(GetHostName(), NAME_MAX)
	return name ~= "" and name or "Garry's Mod"
end

-- The players here, by user id: the list the request carries.
local function here()
	local list = {}
	for ply, p in pairs(players) do
		if IsValid(ply) then list[#list + 1] = ply else players[ply] = nil end
	end
	table.sort(list, function(a, b) return a:UserID() < b:UserID() end)
	return list
end

local function wanted_body()
	local entries = {}
	for _, ply in ipairs(here()) do
		if #entries >= PLAYERS_MAX then break end
		local p = players[ply]
		p.token = p.token or new_token(ply)
		p.channel = channel_of(ply)
		entries[#entries + 1] = '{"token":' .. json_string(p.token) .. ',"channel":' .. json_string(p.channel) .. "}"
	end
	return '{"server":' .. json_string(server_name()) .. ',"players":[' .. table.concat(entries, ",") .. "]}"
end

-- The program's last word: kind is nil (no answer yet), "ok", "down" or "refused".
C.last = C.last or {}
local last = C.last

local function tell_player(ply, p)
	if not p.asked then return end
	local code = CODES.unknown
	local seen = on() and last.kind == "ok" and p.token and last.players and last.players[p.token]
	if seen then
		if seen.problem == "duplicate" then code = CODES.duplicate
		elseif seen.on then code = CODES.on
		elseif last.mumble == "connected" and SysTime() - p.joined >= GRACE then code = CODES.off end
	end
	local token = on() and p.token or ""
	if p.told_token == token and p.told_code == code then return end
	p.told_token, p.told_code = token, code
	net.Start("quillop_token")
	net.WriteString(token)
	net.WriteUInt(code, 8)
	net.Send(ply)
end

local function tell_all()
	for _, ply in ipairs(here()) do tell_player(ply, players[ply]) end
end

-- One console line when the program's state changes, not per heartbeat.
local function note(kind, text)
	last.kind, last.text = kind, text
	local line = kind .. ": " .. text
	if line ~= last.said then
		last.said = line
		say("quillop-channels " .. (kind == "ok" and "answers: " .. text or text))
	end
end

local function take_answer(code, body)
	local t = type(body) == "string" and #body <= ANSWER_MAX and util.JSONToTable(body) or nil
	if code ~= 200 then
		local why = type(t) == "table" and type(t.error) == "string" and t.error or "no reason given"
		return note("refused", "refused: " .. tostring(code) .. " " .. printable(why, REASON_MAX))
	end
	if type(t) ~= "table" or t.ok ~= true or type(t.players) ~= "table" then
		return note("refused", "answered with something that is not quillop-channels' answer")
	end
	local seen = {}
	for _, ply in ipairs(here()) do
		local token = players[ply].token
		local e = token and t.players[token]
		if type(e) == "table" then
			seen[token] = {
				on = e.on == true,
				channel = type(e.channel) == "string" and printable(e.channel, NAME_MAX + 16) or "",
				problem = e.problem == "duplicate" and "duplicate" or "",
			}
		end
	end
	-- Names taken on the Mumble server by someone else: the program made
	-- this server's channel, or a channel of it, under another name.
	local renamed = type(t.renamed) == "table" and t.renamed or {}
	local names, taken = {}, {}
	if type(renamed.channels) == "table" then
		for _, ply in ipairs(here()) do
			local want = players[ply].channel
			local got = want and renamed.channels[want]
			if type(got) == "string" and not names[want] then
				names[want] = printable(got, NAME_MAX + 16)
				taken[#taken + 1] = printable(want, NAME_MAX) .. " is " .. names[want]
			end
		end
	end
	table.sort(taken)
	if type(renamed.server) == "string" then
		table.insert(taken, 1, "this server's channel is " .. printable(renamed.server, NAME_MAX + 16))
	end
	last.players, last.mumble, last.at = seen, t.mumble == "connected" and "connected" or "unreachable", SysTime()
	last.names = names
	note("ok", (last.mumble == "connected" and "ok, Mumble server connected"
		or "ok, but it cannot reach the Mumble server")
		.. (#taken > 0 and "; names taken on the Mumble server, so " .. table.concat(taken, ", ") or ""))
end

local send

local function done()
	C.inflight = nil
	tell_all()
	if C.again then
		C.again = nil
		send()
	end
end

-- One request in flight at most; a change meanwhile sends again after it.
function send()
	local url = base_url()
	if not url or not HTTP then return end
	local now = SysTime()
	if C.inflight and now - C.inflight < LOST_AFTER then C.again = true return end
	if C.sent_at and now - C.sent_at < MIN_GAP then
		C.again = true
		timer.Create("quillop_channels_soon", MIN_GAP, 1, function() if not C.inflight then C.again = nil send() end end)
		return
	end
	local body = wanted_body()
	local time = tostring(os.time())
	local nonce = fresh("nonce"):sub(1, 32)
	local id = {}
	C.inflight, C.sent_at, C.sent_body, C.request = now, now, body, id
	-- A callback of a request that an earlier one overtook (lost, then late) changes nothing.
	local function mine() return C.request == id end
	local ok = HTTP({
		url = url .. PROTOCOL_PATH,
		method = "POST",
		type = "application/json",
		body = body,
		headers = {
			["X-Quillop-Time"] = time,
			["X-Quillop-Nonce"] = nonce,
			["X-Quillop-Signature"] = hmac(cv_secret:GetString(), time .. "\n" .. nonce .. "\n" .. body),
		},
		timeout = 10,
		success = function(code, answer)
			if not mine() then return end
			if private_host(url) then C.private_answered = true end
			local fine, err = pcall(take_answer, code, answer)
			if not fine then note("refused", "its answer could not be read (" .. printable(err, REASON_MAX) .. ")") end
			done()
		end,
		failed = function(reason)
			if not mine() then return end
			note("down", "not reachable: " .. failure(url, reason, SysTime() - now))
			done()
		end,
	})
	if ok == false then
		C.inflight = nil
		note("down", "not reachable: the game refused to make the request")
	end
end

-- Changes go out at the next frame, when the game has settled them (the
-- player's team inside PlayerChangedTeam is still the old one).
local function changed()
	timer.Create("quillop_channels_change", 0, 1, send)
end
C.changed = changed

timer.Create("quillop_channels", TICK, 0, function()
	if not on() then return end
	local now = SysTime()
	if C.inflight and now - C.inflight >= LOST_AFTER then
		note("down", "not reachable: no answer in " .. LOST_AFTER .. " s")
		C.inflight = nil
	end
	if not C.sent_at or now - C.sent_at >= HEARTBEAT - TICK or wanted_body() ~= C.sent_body then send() end
end)

local function join(ply)
	if not IsValid(ply) or ply:IsBot() or players[ply] then return end
	players[ply] = { joined = SysTime() }
	changed()
end
for _, ply in ipairs(player.GetHumans()) do join(ply) end
hook.Add("PlayerInitialSpawn", "quillop_channels", join)
hook.Add("PlayerDisconnected", "quillop_channels", function(ply)
	players[ply] = nil
	changed()
end)
for _, event in ipairs({ "PlayerSpawn", "PlayerDeath", "PlayerSilentDeath", "PlayerChangedTeam" }) do
	hook.Add(event, "quillop_channels", changed)
end

-- The address players are shown, as a global all clients read.
local function publish()
	SetGlobalString("quillop_mumble_address", printable(cv_address:GetString():match("^%s*(.-)%s*$"), 200))
end
publish()
cvars.AddChangeCallback("quillop_mumble_address", publish, "quillop_channels")
for _, name in ipairs({ "quillop_channels_url", "quillop_channels_secret" }) do
	cvars.AddChangeCallback(name, function()
		last.kind, last.players = nil, nil
		tell_all()
		changed()
	end, "quillop_channels")
end
for _, name in ipairs({ "quillop_channels_dead", "quillop_context_mode" }) do
	cvars.AddChangeCallback(name, changed, "quillop_channels")
end

-- A client asks for its token once its Lua runs (a message sent before that
-- is lost); answered at most every few seconds, whatever it sends.
net.Receive("quillop_token", function(_, ply)
	local p = IsValid(ply) and players[ply]
	if not p then return end
	local now = SysTime()
	if p.next_answer and now < p.next_answer then return end
	p.next_answer = now + ASK_GAP
	p.asked = true
	if on() then p.token = p.token or new_token(ply) end
	p.told_token = nil -- a reloaded client has forgotten it
	tell_player(ply, p)
end)

-- The server's quillop_status: one line for the program.
function C.status()
	local url, off = base_url()
	if not url then return off end
	local at = "quillop-channels at " .. printable(url, 80) .. ": "
	if not last.kind then return at .. (C.inflight and "waiting for its first answer" or "not asked yet") end
	return at .. last.text
end

-- And per player, what the Mumble side shows by the program's word; nil
-- when channels are off.
function C.player_line(ply)
	local p = players[ply]
	if not on() or not p then return nil end
	if last.kind ~= "ok" then return "not known (quillop-channels does not answer)" end
	if last.mumble ~= "connected" then return "not known (quillop-channels cannot reach the Mumble server)" end
	local seen = p.token and last.players[p.token]
	if not seen then return "not known yet" end
	if seen.problem == "duplicate" then return "token on two Mumble users (neither moved)" end
	if not seen.on then return "not on the Mumble server" end
	local text = "on the Mumble server, in channel " .. (seen.channel ~= "" and seen.channel or "(none)")
	if p.channel and p.channel ~= "" and seen.channel ~= ((last.names or {})[p.channel] or p.channel) then
		text = text .. " (the game wants " .. p.channel .. ")"
	end
	return text
end

-- For the hint: where players go, when the owner has said.
function C.address()
	local a = GetGlobalString("quillop_mumble_address", "")
	return a ~= "" and a or nil
end
