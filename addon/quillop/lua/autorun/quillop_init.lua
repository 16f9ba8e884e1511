-- Quillop: the game side of the link to Mumble. The server runs this file,
-- sends the client part to every player, and chooses the context they share.

-- The one place the version is kept; the build reads it for the archive name.
QUILLOP_VERSION = "1.2.0"

if SERVER then
	AddCSLuaFile()
	AddCSLuaFile("quillop/quillop_protocol.lua")
	AddCSLuaFile("quillop/quillop_client.lua")
	include("quillop/quillop_protocol.lua")
	include("quillop/quillop_server.lua")
	include("quillop/quillop_channels.lua")
else
	include("quillop/quillop_protocol.lua")
	include("quillop/quillop_client.lua")
	include("quillop/quillop_channels_client.lua")
end
