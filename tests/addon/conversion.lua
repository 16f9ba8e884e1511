-- The addon driving the real module: the game's eyes become Mumble's frame,
-- as Mumble's own reader takes them from the link record.
local fx = dofile(arg[0]:match("^(.*)/") .. "/fixture.lua")
local Vector, Angle = fx.Vector, fx.Angle

local world = fx.world()
local server = world:server{address = "203.0.113.5:27015"}
local client = world:client{server = server, address = "203.0.113.5:27015"}
local context = server.server.globals.quillop_context
fx.no_errors(world, "loading the addon in both realms")

-- Nothing is written before the local player exists.
world:run(0.5)
local _, why = mumble.fetch()
fx.equal(why, "no new tick", "before the player spawns")

-- Eyes at (100, 200, 300) looking along +y: (2.54, 7.62, 5.08) m, front (0, 0, 1).
local ply = client:spawn{eye = Vector(100, 200, 300), angles = Angle(0, 90, 0)}
world:run(0.1)
local f = fx.fetch("worked example")
for _, who in ipairs({"avatar", "camera"}) do
  fx.near(f[who .. "_pos"], {2.54, 7.62, 5.08}, who .. " position")
  fx.near(f[who .. "_front"], {0, 0, 1}, who .. " front", 1e-6)
  fx.near(f[who .. "_top"], {0, 1, 0}, who .. " top", 0)
end
fx.equal(f.context, context, "context")

-- Turning on the spot, then walking while looking up and down: every look
-- Mumble takes is the eyes of that moment.
local steps = {}
for yaw = 0, 350, 35 do steps[#steps + 1] = {Vector(100, 200, 300), Angle(0, yaw, 0)} end
for i = 0, 12 do
  steps[#steps + 1] = {Vector(100 + 16 * i, 200 - 9 * i, 64 + (i % 2) * 4), Angle(-60 + 10 * i, 30 * i, 15 * i)}
end
for i, s in ipairs(steps) do
  ply.eye, ply.angles = s[1], s[2]
  world:run(0.1)
  f = fx.fetch("step " .. i)
  fx.near(f.avatar_pos, fx.mumble_position(s[1]), "step " .. i .. " position")
  fx.near(f.avatar_front, fx.mumble_front(s[2]:Forward()), "step " .. i .. " front")
  fx.near(f.camera_front, f.avatar_front, "step " .. i .. " camera front", 0)
end

-- Looking straight up is up in Mumble too; right and left stay apart.
ply.angles = Angle(-90, 0, 0)
world:run(0.1)
fx.near(fx.fetch("looking up").avatar_front, {0, 1, 0}, "looking up", 1e-6)

-- In a vehicle the aim vector counts, not the eye angles.
ply.angles, ply.aim = Angle(0, 0, 0), Vector(0, -1, 0)
world:run(0.1)
fx.near(fx.fetch("in a vehicle").avatar_front, {0, 0, -1}, "in a vehicle front", 1e-6)
ply.aim = nil

-- Dead players keep writing: Mumble keeps the link.
ply.alive, ply.eye = false, Vector(-512, 0, 16)
world:run(0.1)
fx.near(fx.fetch("dead").avatar_pos, {-512 * 0.0254, 16 * 0.0254, 0}, "dead position")
fx.no_errors(world, "conversion")
