-- Everything the module hands the game's Lua, one value a line, as the
-- game would see it: quillop.record, Link's answer, every value that
-- quillop.Mumble() returns; with CALLS, also the cost of that many looks.
-- Its twin under Wine is tests/windows/look_probe.cpp; both print alike.
--   quillop-host --modules DIR look_probe.lua [CALLS]
-- Lines: "game-pid PID" (the probe's own, for the checker, first),
-- "record: ...", "link: ok" or "link: REASON", "mumble N: ..." (value N,
-- a line each), "last N: ..." (the answer once a look told, when the first
-- said "could not tell"), "look: median US us, worst US us, of CALLS calls, N told" (N: the
-- answers that were not "could not tell").
local calls = tonumber(arg[1]) or 0

local stat = io.open("/proc/self/stat")
print("game-pid " .. stat:read("*n"))
stat:close()

local loaded, failure = pcall(require, "quillop")
if not loaded then
  print("load: " .. tostring(failure))
  return
end

local function show(label, value)
  for line in (tostring(value) .. "\n"):gmatch("(.-)\n") do print(label .. ": " .. line) end
end

show("record", quillop.record)
local linked, why = quillop.Link(1, 2, 3, 0, 0, 1, "")
show("link", linked and "ok" or why)
local function pack(...) return {n = select("#", ...), ...} end
local values = pack(quillop.Mumble())
for i = 1, values.n do show("mumble " .. i, values[i]) end
-- A look that ran over its time budget goes on at the next ask: ask until
-- one tells, and show that answer too ("last N").
local asks = 1
while values[3] == "could-not-tell" and asks < 1000 do
  values = pack(quillop.Mumble())
  asks = asks + 1
end
if asks > 1 then
  for i = 1, values.n do show("last " .. i, values[i]) end
end

if calls > 0 then
  local took, told = {}, 0
  for i = 1, calls do
    local t0 = host.time()
    local _, _, code = quillop.Mumble()
    took[i] = (host.time() - t0) * 1e6
    if code ~= "could-not-tell" then told = told + 1 end
  end
  table.sort(took)
  print(string.format("look: median %.0f us, worst %.0f us, of %d calls, %d told", took[math.floor((calls + 1) / 2)], took[calls], calls, told))
end
