-- quillop.Mumble() of the real module, as the player: the verdict on the
-- first line, then its details.
--   quillop-host --modules BIN verdict.lua
require("quillop")
local verdict, details = quillop.Mumble()
print(verdict)
if details ~= "" then print(details) end
