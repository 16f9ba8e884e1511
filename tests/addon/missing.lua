-- Without the module for this game build the client prints one line naming
-- the file and where it goes, and does nothing else: no require, no script
-- error, nothing per frame.
local fx = dofile(arg[0]:match("^(.*)/") .. "/fixture.lua")

local cases = {
  {"Windows 32-bit", {os = "Windows", arch = "x86"}, "gmcl_quillop_win32.dll"},
  {"Windows 64-bit", {os = "Windows", arch = "x64"}, "gmcl_quillop_win64.dll"},
  {"Linux 32-bit", {os = "Linux", arch = "x86"}, "gmcl_quillop_linux.dll"},
  {"Linux 64-bit", {os = "Linux", arch = "x64"}, "gmcl_quillop_linux64.dll"},
  -- Builds without util.IsBinaryModuleInstalled look for the file themselves.
  {"an older build", {os = "Linux", arch = "x64", old_build = true}, "gmcl_quillop_linux64.dll"},
}
-- The module this build made does not serve a game of the other width (where
-- the folder holds only that one, as a build's does; a release holds all).
local other = jit.arch == "x64"
  and {"Linux 32-bit beside linux64", {os = "Linux", arch = "x86"}, "gmcl_quillop_linux.dll", fx.bin}
  or {"Linux 64-bit beside linux", {os = "Linux", arch = "x64"}, "gmcl_quillop_linux64.dll", fx.bin}
local there = io.open(fx.bin .. "/" .. other[3])
if there then there:close() else cases[#cases + 1] = other end

for _, c in ipairs(cases) do
  local what, opts, file = c[1], c[2], c[3]
  local world = fx.world{bin = c[4] or fx.nowhere}
  local server = world:server{address = "203.0.113.5:27015"}
  opts.server = server
  local client = world:client(opts)
  local lines = client:take()
  fx.equal(#lines, 1, what .. ": lines printed (" .. table.concat(lines, " | ") .. ")")
  fx.equal(lines[1]:find(file, 1, true) ~= nil, true, what .. ": names " .. file .. " in " .. lines[1])
  fx.equal(lines[1]:find("garrysmod/lua/bin/", 1, true) ~= nil, true, what .. ": says where it goes")
  fx.equal(client.requires, 0, what .. ": require calls")
  client:spawn()
  world:run(1)
  fx.equal(next(client.hooks.Think or {}), nil, what .. ": a Think hook")
  fx.equal(#client:take(), 0, what .. ": lines while running")
  client:run("quillop_status")
  fx.has(client:take(), file .. " in garrysmod/lua/bin/: not installed, not loaded", what .. ": status")
  fx.no_errors(world, what)
end

-- macOS has no module: one line says so and names no file, on either width,
-- and nothing is required or run each frame.
for _, arch in ipairs{"x64", "x86"} do
  local what = "macOS " .. arch
  local world = fx.world{module = fx.spy()}
  local server = world:server{address = "203.0.113.5:27015"}
  local client = world:client{server = server, os = "OSX", arch = arch}
  local lines = client:take()
  fx.equal(#lines, 1, what .. ": lines printed (" .. table.concat(lines, " | ") .. ")")
  fx.has(lines, "no module for macOS yet", what .. ": says there is none")
  fx.equal(lines[1]:find("gmcl_", 1, true), nil, what .. ": names a file in " .. lines[1])
  fx.equal(client.requires, 0, what .. ": require calls")
  client:spawn()
  world:run(1)
  fx.equal(next(client.hooks.Think or {}), nil, what .. ": a Think hook")
  client:run("quillop_status")
  lines = client:take()
  fx.has(lines, "^  module    Quillop has no module for macOS yet", what .. ": status module")
  fx.has(lines, "^  link      no module for macOS$", what .. ": status link")
  fx.no_errors(world, what)
end

-- Found by the older build's own check, the module loads and links.
do
  local spy = fx.spy()
  local world = fx.world{module = spy}
  local server = world:server{address = "203.0.113.5:27015"}
  local client = world:client{server = server, old_build = true}
  client:spawn()
  world:run(1)
  fx.equal(client.requires, 1, "older build, module there: require calls")
  fx.equal(#spy.calls > 0, true, "older build, module there: Link calls")
  fx.equal(#client:take(), 0, "older build, module there: lines printed")
end

-- A file that is there but does not load: one line, then quiet, and a
-- reload does not try again in the same state.
do
  local world = fx.world{module = "Couldn't load module library! (wrong ELF class: ELFCLASS32)"}
  local server = world:server{address = "203.0.113.5:27015"}
  local client = world:client{server = server}
  local lines = client:take()
  fx.has(lines, "did not load: .*wrong ELF class", "unloadable: reason")
  fx.equal(fx.count(lines, "%[Quillop%]"), 1, "unloadable: lines of ours")
  client:reload()
  fx.equal(client.requires, 1, "unloadable: require calls after a reload")
  client:spawn()
  world:run(1)
  fx.equal(next(client.hooks.Think or {}), nil, "unloadable: a Think hook")
  client:run("quillop_status")
  fx.has(client:take(), "installed, not loaded", "unloadable: status")
  fx.no_errors(world, "unloadable")
end
