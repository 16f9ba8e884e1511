-- Shared by the addon's tests: the stand-in, the addon and module folders
-- from the command line (ADDON_ROOT BIN_DIR), and checks.
local here = arg[0]:match("^(.*)/")
local fx = {}
fx.gmod = dofile(here .. "/gmod.lua")
fx.Vector, fx.Angle = fx.gmod.Vector, fx.gmod.Angle
fx.addon = assert(arg[1], "usage: quillop-host TEST.lua ADDON_ROOT BIN_DIR")
fx.bin = assert(arg[2], "usage: quillop-host TEST.lua ADDON_ROOT BIN_DIR")
fx.nowhere = "/nonexistent/quillop/lua/bin"

function fx.world(opts)
  opts = opts or {}
  return fx.gmod.world{addon = fx.addon, bin = opts.bin or fx.bin, module = opts.module, names = opts.names}
end

function fx.equal(got, want, what)
  if got ~= want then error(string.format("%s: got %q, want %q", what, tostring(got), tostring(want)), 2) end
end

function fx.near(got, want, what, tol)
  tol = tol or 1e-5
  for i = 1, 3 do
    if math.abs(got[i] - want[i]) > tol * math.max(1, math.abs(want[i])) then
      error(string.format("%s[%d]: got %.9g, want %.9g", what, i, got[i], want[i]), 2)
    end
  end
end

function fx.has(lines, pattern, what)
  for _, l in ipairs(lines) do
    if l:find(pattern) then return l end
  end
  error(string.format("%s: no line matches %q in:\n%s", what, pattern, table.concat(lines, "\n")), 2)
end

function fx.count(lines, pattern)
  local n = 0
  for _, l in ipairs(lines) do if l:find(pattern) then n = n + 1 end end
  return n
end

-- No script errors in any realm of the world.
function fx.no_errors(world, what)
  for _, r in ipairs(world.realms) do
    if #r.errors > 0 then error(what .. ": script error: " .. tostring(r.errors[1]), 2) end
  end
end

-- What Mumble takes on its next poll; fails when it would take nothing.
function fx.fetch(what)
  local f, why = mumble.fetch()
  if not f then error((what or "fetch") .. ": Mumble's reader took nothing: " .. why, 2) end
  return f
end

-- Eyes as Mumble must see them: metres, x right, y up, z forward.
function fx.mumble_position(v) return {v.x * 0.0254, v.z * 0.0254, v.y * 0.0254} end
function fx.mumble_front(v) return {v.x, v.z, v.y} end

-- A module that records its calls and answers what the test says: true
-- alone, or false with the test's reason, or false alone (a module older
-- than the reason) when the reason is nil. With MUMBLE ({verdict, details})
-- it has quillop.Mumble too, which gives that verdict and those details.
function fx.spy(mumble)
  local spy = {calls = {}, result = true}
  if mumble then
    spy.Mumble = function() return mumble[1], mumble[2] end
  end
  spy.Link = function(...)
    spy.calls[#spy.calls + 1] = {...}
    if spy.result then return true end
    if spy.reason == nil then return false end
    return false, spy.reason
  end
  return spy
end

-- The version as the build reads it: QUILLOP_VERSION = "x.y.z" in the addon.
function fx.version()
  local f = assert(io.open(fx.addon .. "/lua/autorun/quillop_init.lua"))
  local v = f:read("*a"):match('QUILLOP_VERSION = "([^"]+)"')
  f:close()
  return v
end

return fx
