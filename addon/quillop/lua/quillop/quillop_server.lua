-- Server part: picks the context every player of this server and map sends
-- to Mumble, and shares it with the clients as two global strings.

local MODES = { shared = true, team = true, off = true }
local ID_FILE = "quillop_server_id.txt"
-- Mumble keeps no more of a context than this.
local CONTEXT_MAX = 255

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

-- Re-adding an existing command would keep the old function after a reload.
concommand.Remove("quillop_status")
concommand.Add("quillop_status", function()
	print("Quillop " .. QUILLOP_VERSION .. " (server)")
	print("  context mode  " .. mode .. " (quillop_context_mode: shared, team or off)")
	print(string.format("  context       %d bytes %q%s", #value, value,
		mode == "team" and ", plus ;team:<number> per player" or mode == "off" and ", unused: players send nothing to Mumble" or ""))
end, nil, "Shows the context Quillop's players share in Mumble")
