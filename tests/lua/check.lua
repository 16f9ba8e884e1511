-- Shared by the Lua tests: loads the module and checks what Mumble's own
-- reader (the host's 'mumble' table) takes from the link record.
local check = {}

require("quillop")

-- Equal as the record stores them: NaN matches NaN, and -0 is not +0.
function check.same(a, b)
  if a ~= a then return b ~= b end
  if a == 0 and b == 0 then return 1 / a == 1 / b end
  return a == b
end

function check.vector(got, want, what)
  for i = 1, 3 do
    if not check.same(got[i], want[i]) then
      error(string.format("%s[%d]: got %.17g, want %.17g", what, i, got[i], want[i]), 2)
    end
  end
end

function check.equal(got, want, what)
  if got ~= want then
    error(string.format("%s: got %q, want %q", what, tostring(got), tostring(want)), 2)
  end
end

-- A Lua error message: Lua puts the caller's "file:line: " in front when
-- the caller is a Lua function.
function check.message(got, want, what)
  local where = got:sub(1, #got - #want)
  if got:sub(-#want) ~= want or not (where == "" or where:match("^[^:]+:%d+: $")) then
    error(string.format("%s: got %q, want %q", what, got, want), 2)
  end
end

-- What Mumble takes on its next poll; fails when it would take nothing.
function check.fetch()
  local f, why = mumble.fetch()
  if not f then error("Mumble's reader took nothing: " .. why, 2) end
  return f
end

-- Mumble sees no new values: the tick has not moved since its last poll.
function check.nothing_new(what)
  local f, why = mumble.fetch()
  if f then error(what .. ": Mumble saw a new tick", 2) end
  check.equal(why, "no new tick", what)
end

-- The values of one Link call, as both the avatar and the camera.
function check.sees(f, position, front, context)
  check.vector(f.avatar_pos, position, "avatar_pos")
  check.vector(f.camera_pos, position, "camera_pos")
  check.vector(f.avatar_front, front, "avatar_front")
  check.vector(f.camera_front, front, "camera_front")
  check.vector(f.avatar_top, {0, 1, 0}, "avatar_top")
  check.vector(f.camera_top, {0, 1, 0}, "camera_top")
  check.equal(f.context, context, "context")
  check.equal(f.identity, "", "identity")
end

return check
