-- Walks a player once around a circle in the game's world, facing its
-- centre, and hands every step to Mumble through quillop.Link.
-- Run it with: quillop-host examples/walk.lua [SECONDS]
require("quillop")

local seconds = tonumber(arg[1]) or 4
local steps_per_second = 50
local context = "server:demo;team:blue"

-- The game's units (about an inch) and axes (x forward, y left, z up).
local centre = {x = 512, y = -128, z = 64}
local radius = 256

-- Mumble wants metres with x right, y up, z forward: swap y and z, scale.
local function to_mumble(x, y, z)
  return x * 0.0254, z * 0.0254, y * 0.0254
end

local start = host.time()
local calls, last = 0, nil
while true do
  local t = host.time() - start
  if t >= seconds then break end
  local angle = 2 * math.pi * t / seconds
  local x = centre.x + radius * math.cos(angle)
  local y = centre.y + radius * math.sin(angle)
  local z = centre.z
  -- Facing the centre: a unit vector, so no scaling, only the axis swap.
  local fx, fy, fz = (centre.x - x) / radius, (centre.y - y) / radius, 0
  local px, py, pz = to_mumble(x, y, z)
  if not quillop.Link(px, py, pz, fx, fz, fy, context) then
    error("quillop.Link returned false: the link record could not be attached")
  end
  calls = calls + 1
  last = {px, py, pz}
  host.sleep(1 / steps_per_second)
end

print(string.format("walk.lua: %d calls in %.1f s; last position (%.3f, %.3f, %.3f) m in Mumble's frame",
  calls, host.time() - start, last[1], last[2], last[3]))
