-- Everything the module hands the game's Lua, one value a line, as the
-- game would see it: quillop.record, Link's answer, every value that
-- quillop.Mumble() returns; with CALLS, also the cost of that many looks.
-- Its twin under Wine is tests/windows/look_probe.cpp; both print alike.
--   quillop-host --modules DIR look_probe.lua [CALLS]
-- Lines: "game-pid PID" (the probe's own, for the checker, first),
-- "record: ...", "link: ok" or "link: REASON", "mumble N: ..." (value N,
-- a line each), "last N: ..." (the answer once the running programs were
-- all looked through, when the first look had seen a part), "asks: N" (how
-- many looks that took), "look: median US us, worst US us, of CALLS calls, N told" (N: the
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
-- Where no Mumble answers on its socket, a look goes through a part of the
-- running programs and the next goes on: ask until they were all seen, and
-- show that answer too ("last N") and how many asks it took.
local function partial(v)
  return v[3] == "could-not-tell" or tostring(v[2]):find("(the rest at the next looks)", 1, true) ~= nil
end
local asks = 1
while partial(values) and asks < 1000 do
  values = pack(quillop.Mumble())
  asks = asks + 1
end
if asks > 1 then
  for i = 1, values.n do show("last " .. i, values[i]) end
end
print("asks: " .. asks)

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
