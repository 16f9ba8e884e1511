-- The addon against the real quillop-channels over real HTTP (curl): its
-- signature, body and the program's answers fit. No Mumble server runs, so
-- the program answers that it cannot reach one.
--   quillop-host channels_program.lua ADDON_ROOT BIN_DIR PROGRAM  (the program: its __main__.py)
local fx = dofile(arg[0]:match("^(.*)/") .. "/fixture.lua")
local program = assert(arg[3], "usage: quillop-host channels_program.lua ADDON_ROOT BIN_DIR PROGRAM")

local SECRET = "s3cret-6-with-sixes-666\\"

-- A word for the shell: a checkout's path may hold spaces.
local function q(v) return "'" .. tostring(v):gsub("'", "'\\''") .. "'" end

local dir = os.tmpname()
os.remove(dir)
os.execute("mkdir -m 700 " .. q(dir))
local f = assert(io.open(dir .. "/secret", "w"))
f:write(SECRET, "\n")
f:close()
-- The program takes a secret only its owner can read.
os.execute("chmod 600 " .. q(dir .. "/secret"))

local function log()
  local l = io.open(dir .. "/log")
  local text = l and l:read("*a") or ""
  if l then l:close() end
  return text
end

-- Started on a port of its own (another if that one is taken); nothing
-- listens for Ice on port 1.
local pid, port
local function start()
  port = 40000 + math.random(0, 19999)
  local p = io.popen(string.format("/usr/bin/python3 %s --secret-file %s --listen 127.0.0.1:%d --ice 127.0.0.1:1 "
    .. "--state-dir %s >%s 2>&1 & echo $!", q(program), q(dir .. "/secret"), port, q(dir .. "/state"),
    q(dir .. "/log")))
  pid = tonumber(p:read("*a"):match("%d+"))
  p:close()
end
math.randomseed(os.time())

local function finish(ok, err)
  os.execute("kill " .. pid .. " 2>/dev/null")
  if not ok then
    print("quillop-channels' log:\n" .. log())
    os.execute("rm -rf " .. q(dir))
    error(err, 0)
  end
  os.execute("rm -rf " .. q(dir))
end

local ok, err = pcall(function()
  local deadline = os.time() + 30
  start()
  while not log():find("listening on", 1, true) do
    fx.equal(os.time() < deadline, true, "quillop-channels listening within 30 s")
    if log():find("cannot listen", 1, true) then start() end
    os.execute("sleep 0.2")
  end

  local world = fx.world{module = fx.spy()}
  local server = world:server{address = "203.0.113.5:27015", hostname = "Quillop / test\nserver",
    dedicated = true, args = {"-allowlocalhttp"},
    teams = {[1] = "Red \"\\", [2] = string.rep("\195\169", 40), [1001] = "Unassigned", [1002] = "Spectator"},
    saved = {quillop_channels_url = "http://127.0.0.1:" .. port, quillop_channels_secret = SECRET,
      quillop_context_mode = "team"}}
  server.http_answer = fx.gmod.http_by_curl
  for i = 1, 2 do world:client{server = server, nick = "P" .. i}:spawn({team = i}) end

  local function status_until(pattern, what)
    local until_time = os.time() + 30
    while true do
      world:run(0.5, 10)
      server:take()
      server:run("quillop_status")
      local lines = server:take()
      for _, l in ipairs(lines) do if l:find(pattern) then return lines end end
      if os.time() >= until_time then fx.has(lines, pattern, what) end
      os.execute("sleep 0.3")
    end
  end
  local lines = status_until("^  channels      quillop%-channels at http://127%.0%.0%.1:%d+: "
    .. "ok, but it cannot reach the Mumble server$", "the program's answer")
  fx.has(lines, "P1 .*; mumble server: not known %(quillop%-channels cannot reach the Mumble server%)$", "P1's line")
  fx.has({log()}, "first request, 2 players", "the program's log")

  server:run("quillop_channels_secret another-secret-of-16")
  status_until("^  channels      quillop%-channels at http://127%.0%.0%.1:%d+: refused: 401 %S", "a wrong secret")
  fx.no_errors(world, "with the program")
end)
if ok then print("quillop-channels' log:\n" .. log()) end
finish(ok, err)
