-- Numbers and strings at their edges, as Mumble's reader sees them.
local check = dofile(arg[0]:match("^(.*)/") .. "/check.lua")

local inf, nan = math.huge, 0 / 0
local negzero = -0.0
assert(1 / negzero == -inf, "this Lua has no negative zero literal")

-- Lua's doubles become single-precision floats in the record.
local numbers = {
  {1e300, inf},
  {-1e300, -inf},
  {nan, nan},
  {negzero, negzero},
  {0.1, 0.100000001490116119384765625},
  {2 ^ 24 + 1, 2 ^ 24},
  {3.4028234663852886e38, 3.4028234663852886e38},
  {1e-50, 0},
  {-1e-50, negzero},
}
for _, c in ipairs(numbers) do
  local v, want = c[1], c[2]
  check.equal(quillop.Link(v, v, v, v, v, v, "n"), true, "Link with " .. tostring(v))
  local f = check.fetch()
  local ok, err = pcall(check.sees, f, {want, want, want}, {want, want, want}, "n")
  if not ok then error(string.format("%.17g: %s", v, err)) end
end

-- Mumble takes the bytes up to the first zero and keeps at most 255 of them.
local long = {}
for i = 1, 1000 do long[i] = string.char(65 + i % 26) end
long = table.concat(long)
local strings = {
  {"", ""},
  {"ab\0cd", "ab"},
  {"\0hidden", ""},
  {"\1\127\128\255 binary", "\1\127\128\255 binary"},
  {long:sub(1, 255), long:sub(1, 255)},
  {long:sub(1, 256), long:sub(1, 255)},
  {long, long:sub(1, 255)},
  {"abcdef", "abcdef"},
  {"xy", "xy"},   -- shorter than the one before: only its own bytes
}
for i, c in ipairs(strings) do
  check.equal(quillop.Link(i, 0, 0, 0, 0, 1, c[1]), true, "context #" .. i)
  local f = check.fetch()
  check.equal(#f.context, #c[2], "length of context #" .. i)
  check.equal(f.context, c[2], "context #" .. i)
end
