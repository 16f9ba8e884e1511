-- Client part of channels on the Mumble server: the token the server made
-- for this player goes to the module, which writes it as the player's
-- identity in Mumble's link record, so the Mumble server can tell who is who.
-- The Mumble server's address and the server's word on whether this player
-- is on it show in quillop_status, and in chat when they are not.

local ASK_PERIOD = 2 -- seconds between asks until the server answers
local ADDRESS_MAX = 200
-- What the server says of this player, by number in quillop_token.
local CODES = { [0] = "unknown", [1] = "on", [2] = "off", [3] = "duplicate" }

-- Kept across a reload of this file, like the module's own state.
QUILLOP_CHANNELS_CLIENT = QUILLOP_CHANNELS_CLIENT or {}
local C = QUILLOP_CHANNELS_CLIENT

local function say(text)
	MsgC(Color(90, 160, 255), "[Quillop] ", Color(230, 230, 230), text, "\n")
end

-- A server's strings are its own: shown only when they look like what they claim.
local function valid_token(t)
	return t == "" or (#t >= 16 and #t <= 64 and t:match("^[A-Za-z0-9_%-]+$") ~= nil)
end

local function address()
	local a = GetGlobalString("quillop_mumble_address", "")
	if #a <= ADDRESS_MAX and a:match("^mumble://[A-Za-z0-9%-%._~%%:@%[%]/?=&]+$") then return a end
	return nil
end

-- The module keeps the token and writes it into the record's identity.
local function hand_to_module(token)
	if not (quillop and quillop.Link) then
		C.identity = "no module"
	elseif type(quillop.Identity) ~= "function" then
		C.identity = "old module"
		if token ~= "" and not C.told_old then
			C.told_old = true
			say("this server moves its players into channels on its Mumble server, which needs a newer "
				.. "Quillop module than yours to tell Mumble who you are")
		end
	else
		local ok, done, reason = pcall(quillop.Identity, token)
		if ok and done == true then
			C.identity = "set"
		else
			C.identity = "refused"
			C.refusal = tostring(ok and reason or done):gsub("[%z\1-\31\127]", " "):gsub("%s+", " ")
				:match("^ *(.-) *$"):sub(1, 120)
		end
	end
end

local function tell_not_on()
	local where = address()
	local text = "you are in the game but not on its Mumble server: "
		.. (where and "connect Mumble to " .. where or "ask the server's owner which Mumble server to join")
	if C.identity == "old module" then
		text = text .. " (and your Quillop module is too old to tell Mumble who you are)"
	elseif C.identity == "no module" then
		text = text .. " (and Quillop's module, which tells Mumble who you are, is not loaded)"
	end
	chat.AddText(Color(90, 160, 255), "[Quillop] ", Color(230, 230, 230), text)
end

net.Receive("quillop_token", function()
	local token = net.ReadString()
	local code = CODES[net.ReadUInt(8)] or "unknown"
	if not valid_token(token) then
		if not C.told_bad then
			C.told_bad = true
			say("ignoring a token from the server that is not one (it must be 16 to 64 letters, digits, - or _)")
		end
		return
	end
	C.answered = true
	-- The first answer is handed over even when empty: the module may still
	-- hold the token of the map or server before.
	if token ~= C.token then hand_to_module(token) end
	C.token = token
	-- Told once each time the server's word turns to "not on it".
	if code == "off" and C.code ~= "off" and token ~= "" then tell_not_on() end
	C.code = code
end)

-- Messages the server sends before this player's Lua runs are lost: ask.
timer.Create("quillop_token", ASK_PERIOD, 0, function()
	if C.answered then
		timer.Remove("quillop_token")
		return
	end
	if not IsValid(LocalPlayer()) then return end
	pcall(function()
		net.Start("quillop_token")
		net.SendToServer()
	end)
end)

local WORDS = {
	on = "the server says you are on it",
	off = "the server says you are not on it",
	duplicate = "the server says your token is on two Mumble users at once, so neither is moved",
	unknown = "the server cannot tell yet whether you are on it",
}
local IDENTITY = {
	set = "your module tells Mumble who you are",
	["old module"] = "your module is too old to tell Mumble who you are (a newer Quillop module can)",
	["no module"] = "no module loaded to tell Mumble who you are",
}

-- The line quillop_status prints after "channels"; none on a server that
-- neither moves players into channels nor names a Mumble server.
function C.status_line()
	local where = address()
	if not where and C.token == "" then return nil end
	if not C.answered then
		return where and "Mumble server " .. where .. "; whether this server moves players into channels is not known yet"
	end
	if C.token == "" then return "Mumble server " .. where .. "; this server does not move players into channels" end
	where = where and "Mumble server " .. where or "the server names no Mumble server (quillop_mumble_address)"
	local identity = IDENTITY[C.identity] or ("the module refused the server's token: " .. tostring(C.refusal))
	return where .. "; " .. identity .. "; " .. WORDS[C.code or "unknown"]
end
