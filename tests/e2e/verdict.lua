-- quillop.Mumble() of the real module, as the player: the verdict on the
-- first line, then its details, then its code and the running Mumble's
-- version. A look that ran out of its time budget goes on from where it
-- stopped, so the player's next ask is answered; this asks as often.
--   quillop-host --modules BIN verdict.lua
require("quillop")
local verdict, details, code, version
for _ = 1, 1000 do
  verdict, details, code, version = quillop.Mumble()
  if not verdict:find("^could not tell: looking through the running programs took longer") then break end
end
print(verdict)
if details ~= "" then print(details) end
print("code: " .. code .. ", version: " .. (version ~= "" and version or "not told"))
