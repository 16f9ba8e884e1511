-- Cost of one quillop.Link call from Lua through quillop-host, beside two
-- baselines through the same host: an empty native function and Floor,
-- which reads the same seven arguments and returns true.
-- Run: quillop-host --modules dist --modules build/linux/bench/modules bench/lua_call.lua [CALLS | --print-layout]
-- With --print-layout it prints its lines with every figure 0, for the docs' check.
local layout = arg[1] == "--print-layout"
local calls = not layout and tonumber(arg[1]) or 1000000
local context = "team:blue;srv:01"   -- 16 bytes
assert(#context == 16)

local function per_call(f)
  local t0 = host.time()
  for i = 1, calls do f(i, 2.5, 3.5, 0, 0, 1, context) end
  return (host.time() - t0) / calls * 1e9
end

-- Interleaved run by run, so that a slow stretch of the machine (they come
-- and go over seconds here) hits all three alike; the best of each counts.
local rounds = 21
local empty, floor, link = 0, 1, 0
if not layout then
  require("quillop")
  require("quillopbench")
  assert(quillop.Link(1, 2, 3, 0, 0, 1, context) == true, "the link record could not be attached")
  empty, floor, link = math.huge, math.huge, math.huge
  for _ = 1, rounds do
    empty = math.min(empty, per_call(quillopbench.Empty))
    floor = math.min(floor, per_call(quillopbench.Floor))
    link = math.min(link, per_call(quillop.Link))
  end
end

print(string.format("Lua call through quillop-host (LuaJIT), best of %d interleaved runs of %d calls", rounds, calls))
print(string.format("  %-44s %7.1f ns/call", "empty native function", empty))
print(string.format("  %-44s %7.1f ns/call", "floor: read 7 arguments, return true", floor))
print(string.format("  %-44s %7.1f ns/call", "quillop.Link, 16-byte context", link))
print(string.format("  %-44s %7.2f        (goal <= 1.05)", "Link / floor", link / floor))
