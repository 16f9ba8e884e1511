-- quillop.Mumble() of the real module, as the player: the verdict on the
-- first line, then its details, then its code and the running Mumble's
-- version, from the first look: a running Mumble answers on its socket,
-- so the first look tells.
--   quillop-host --modules BIN verdict.lua
require("quillop")
local verdict, details, code, version = quillop.Mumble()
print(verdict)
if details ~= "" then print(details) end
print("code: " .. code .. ", version: " .. (version ~= "" and version or "not told"))
