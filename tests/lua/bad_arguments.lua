-- Every kind of bad argument raises Lua's own error, catchable with pcall,
-- naming the argument and 'Link'; the call then has written nothing.
local check = dofile(arg[0]:match("^(.*)/") .. "/check.lua")

local good = {1, 2, 3, 0, 0, 1, "ctx"}

local function call_with(pos, value, n)
  local args = {unpack(good)}
  args[pos] = value
  return function() local ok = quillop.Link(unpack(args, 1, n)) return ok end
end

-- Each position with each unsuitable value, and each position missing.
local cases = {}
local bad = {{nil, "nil"}, {true, "boolean"}, {{}, "table"}, {print, "function"}, {"abc", "string"}}
for pos = 1, 7 do
  local expected = pos == 7 and "string" or "number"
  for _, b in ipairs(bad) do
    if not (pos == 7 and b[2] == "string") then
      cases[#cases + 1] = {call_with(pos, b[1], 7), pos, expected, b[2]}
    end
  end
  cases[#cases + 1] = {call_with(pos, nil, pos - 1), pos, expected, "no value"}
end

check.equal(quillop.Link(unpack(good)), true, "good call")
check.fetch()
for _, c in ipairs(cases) do
  local fn, pos, expected, got = unpack(c)
  local ok, err = pcall(fn)
  check.equal(ok, false, "argument " .. pos .. " as " .. got)
  check.message(err, string.format("bad argument #%d to 'Link' (%s expected, got %s)", pos, expected, got),
    "message for argument " .. pos .. " as " .. got)
  check.nothing_new("argument " .. pos .. " as " .. got)
end

-- The name survives where Lua itself cannot name the callee.
local _, err = pcall(quillop.Link, 1, 2, 3, 4, 5, 6)
check.equal(err, "bad argument #7 to 'Link' (string expected, got no value)", "pcall(quillop.Link, ...)")
_, err = pcall(function() return quillop.Link(1, 2, {}) end)
check.equal(err, "bad argument #3 to 'Link' (number expected, got table)", "tail call")

-- From a Lua caller the message carries its place, as Lua's own do. Lua
-- shortens a long script path to "..." and its tail.
_, err = pcall(function() local r = quillop.Link(1, 2, 3, 4, 5, 6, {}) return r end)
local line = debug.getinfo(1, "l").currentline - 1
local where, at = err:match("^(.-):(%d+): ")
check.equal(tonumber(at), line, "line of the place")
local tail = where:match("^%.%.%.(.*)$") or where
check.equal(arg[0]:sub(-#tail), tail, "file of the place")

-- Errors unwinding through the module many times leave it, and Lua, working.
for i = 1, 100000 do
  if pcall(quillop.Link, i, i, i, i, i, i) then error("call " .. i .. " without a context passed") end
end
check.nothing_new("after 100000 failed calls")
check.equal(quillop.Link(9, 8, 7, 0, 0, 1, "still fine"), true, "good call after the errors")
check.sees(check.fetch(), {9, 8, 7}, {0, 0, 1}, "still fine")
