-- Ordinary use: what require leaves behind, and calls whose values Mumble's
-- reader then sees, once and in a long loop, from the main state and a coroutine.
local check = dofile(arg[0]:match("^(.*)/") .. "/check.lua")

check.equal(type(quillop), "table", "quillop")
local fields = {}
for k, v in pairs(quillop) do fields[#fields + 1] = k .. ":" .. type(v) end
table.sort(fields)
check.equal(table.concat(fields, ","), "Identity:function,Link:function,Mumble:function,Record:function,record:string", "fields of quillop")
check.equal(quillop.record:match("^/dev/shm/MumbleLink%.%-?%d+$") ~= nil, true, "quillop.record " .. quillop.record)
check.equal(quillop.Record(), quillop.record, "quillop.Record() at open")

check.equal(quillop.Link(1.5, 2.25, -3.5, 0, 0.5, -1, "server:demo;team:red"), true, "first call")
local f = check.fetch()
check.sees(f, {1.5, 2.25, -3.5}, {0, 0.5, -1}, "server:demo;team:red")
check.equal(mumble.longdesc(), "Quillop proximity chat for Garry's Mod", "description")
check.nothing_new("no call since")

-- Arguments after the seventh change nothing; numeric strings pass as
-- numbers and a number passes as the context, as Lua's checked reads allow.
check.equal(quillop.Link(4, 5, 6, 1, 0, 0, "extra", "ignored", 99), true, "eight arguments")
check.sees(check.fetch(), {4, 5, 6}, {1, 0, 0}, "extra")
check.equal(quillop.Link("0.25", "-8", " 16 ", 0, 0, 1, 42), true, "converted arguments")
check.sees(check.fetch(), {0.25, -8, 16}, {0, 0, 1}, "42")

-- A coroutine is a Lua state of its own; the module must act on it.
local co = coroutine.wrap(function(x)
  local ok = quillop.Link(x, x, x, 0, 0, 1, "from a coroutine")
  coroutine.yield(ok)
  return (pcall(quillop.Link, x))
end)
check.equal(co(7), true, "call from a coroutine")
check.sees(check.fetch(), {7, 7, 7}, {0, 0, 1}, "from a coroutine")
check.equal(co(), false, "bad call from a coroutine")
check.nothing_new("after the bad call in the coroutine")

-- Many calls: Mumble sees each sampled one and, at the end, the last.
for i = 1, 200000 do
  local ctx = "loop " .. (i % 7)
  local ok = quillop.Link(i, -i, i / 4, 0, 1, 0, ctx)
  if not ok then error("call " .. i .. " returned " .. tostring(ok)) end
  if i % 20000 == 0 then check.sees(check.fetch(), {i, -i, i / 4}, {0, 1, 0}, ctx) end
end
check.nothing_new("after the loop")
