-- The context Mumble gets: equal for everyone on one server, map and team
-- setting whatever their vantage, different across servers and maps, refined
-- by the hook, never longer than Mumble keeps.
local fx = dofile(arg[0]:match("^(.*)/") .. "/fixture.lua")

-- The context Mumble's reader takes from one client, run alone.
local function seen(world, client, what)
  local others = {}
  for _, r in ipairs(world.realms) do
    if r.client and r ~= client then others[#others + 1] = r end
  end
  for _, r in ipairs(others) do world:remove(r) end
  if not client.player then client:spawn() end
  world:run(0.3)
  local f = fx.fetch(what)
  for _, r in ipairs(others) do world.realms[#world.realms + 1] = r end
  return f.context
end

-- Listen server: the host reaches it through loopback, a LAN guest and an
-- internet guest through addresses of their own; all send the same bytes.
do
  local world = fx.world()
  local server = world:server{address = "192.168.1.20:27015", map = "gm_flatgrass"}
  local host = world:client{server = server, address = "loopback"}
  local lan = world:client{server = server, address = "192.168.1.20:27015"}
  local guest = world:client{server = server, address = "198.51.100.7:27015"}
  local want = seen(world, host, "host")
  fx.equal(want:find("gm_flatgrass", 1, true) ~= nil, true, "the map is part of the context")
  fx.equal(seen(world, lan, "LAN guest"), want, "LAN guest")
  fx.equal(seen(world, guest, "internet guest"), want, "internet guest")
  fx.no_errors(world, "listen server")
end

-- Two servers never match, even when they report the same address; one
-- server keeps its context across restarts of the same map, not across maps.
do
  local function context_of(server_opts)
    local world = fx.world()
    local server = world:server(server_opts)
    local client = world:client{server = server, address = "198.51.100.7:27015"}
    return seen(world, client, server_opts.address .. " " .. (server_opts.map or ""))
  end
  local a_data, b_data = {}, {}
  local cases = {
    {"two addresses", {address = "203.0.113.5:27015"}, {address = "203.0.113.6:27015"}, false},
    {"two ports", {address = "203.0.113.5:27015"}, {address = "203.0.113.5:27016"}, false},
    {"same reported address", {address = "0.0.0.0:27015", data = a_data}, {address = "0.0.0.0:27015", data = b_data}, false},
    {"same server, other map", {address = "0.0.0.0:27015", data = a_data, map = "gm_construct"},
      {address = "0.0.0.0:27015", data = a_data, map = "gm_flatgrass"}, false},
    {"same server and map again", {address = "0.0.0.0:27015", data = a_data}, {address = "0.0.0.0:27015", data = a_data}, true},
  }
  for _, c in ipairs(cases) do
    local a, b = context_of(c[2]), context_of(c[3])
    fx.equal(a == b, c[4], c[1] .. ": " .. a .. " vs " .. b)
  end
end

-- The server's mode: per team, off, back to shared; clients follow within a moment.
do
  local world = fx.world()
  local server = world:server{address = "203.0.113.5:27015"}
  local red1 = world:client{server = server}
  local red2 = world:client{server = server}
  local blue = world:client{server = server}
  red1:spawn{team = 1}
  red2:spawn{team = 1}
  blue:spawn{team = 2}
  local shared = seen(world, red1, "shared")
  fx.equal(seen(world, blue, "shared, other team"), shared, "shared mode ignores teams")

  server:run("quillop_context_mode team")
  local red = seen(world, red1, "team mode")
  fx.equal(red ~= shared, true, "team mode changes the context")
  fx.equal(seen(world, red2, "team mode, same team"), red, "same team")
  fx.equal(seen(world, blue, "team mode, other team") ~= red, true, "other team differs")
  blue.player.team = 1
  fx.equal(seen(world, blue, "after joining red"), red, "a team change follows")

  server:run("quillop_context_mode off")
  world:run(0.5)
  mumble.fetch()
  world:run(0.5)
  local _, why = mumble.fetch()
  fx.equal(why, "no new tick", "off: nothing is written")

  server:run("quillop_context_mode shared")
  fx.equal(seen(world, red1, "shared again"), shared, "back to shared")

  server:run("quillop_context_mode nonsense")
  fx.has(server:take(), "not shared, team or off; using shared", "a wrong mode is reported")
  fx.equal(seen(world, red1, "wrong mode"), shared, "a wrong mode means shared")
  fx.no_errors(world, "modes")

  -- Saved in the server's config, a wrong mode is reported once, not at every publication.
  local other = fx.world():server{address = "203.0.113.9:27015", saved = {quillop_context_mode = "teams"}}
  fx.equal(fx.count(other:take(), "quillop_context_mode teams is not shared, team or off"), 1, "a saved wrong mode")
  fx.equal(other.server.globals.quillop_context_mode, "shared", "a saved wrong mode means shared")
end

-- The hook refines per player; anything but a string leaves the context as it is.
do
  local world = fx.world()
  local server = world:server{address = "203.0.113.5:27015"}
  local client = world:client{server = server}
  local ply = client:spawn()
  local base = seen(world, client, "before the hook")
  client.env.hook.Add("QuillopContext", "test", function(p, ctx)
    if not p:Alive() then return ctx .. ";dead" end
    if p:Team() == 3 then return true end
  end)
  fx.equal(seen(world, client, "alive"), base, "alive: unchanged")
  ply.alive = false
  fx.equal(seen(world, client, "dead"), base .. ";dead", "dead")
  ply.alive, ply.team = true, 3
  fx.equal(seen(world, client, "hook returns true"), base, "a non-string result is ignored")
  fx.no_errors(world, "hook")
end

-- At most 255 bytes leave the addon, whether the hook or the map made them long.
do
  local long = string.rep("abcdefghij", 30)
  local cases = {
    {"from the hook", {}, function(_, ctx) return ctx .. ";" .. long end},
    {"a long map name in team mode", {map = "gm_" .. long}, nil, "team"},
  }
  for _, c in ipairs(cases) do
    local spy = fx.spy()
    local world = fx.world{module = spy}
    local server_opts = c[2]
    server_opts.address = "203.0.113.5:27015"
    local server = world:server(server_opts)
    if c[4] then server:run("quillop_context_mode " .. c[4]) end
    local client = world:client{server = server}
    if c[3] then client.env.hook.Add("QuillopContext", "test", c[3]) end
    client:spawn()
    world:run(0.3)
    local ctx = spy.calls[#spy.calls][7]
    fx.equal(#ctx, 255, c[1] .. ": length")
    fx.equal(ctx:sub(1, 12), "gmod;server:", c[1] .. ": the start is kept")
    fx.no_errors(world, c[1])
  end
end

-- Until the server's context arrives (or on a server without Quillop's
-- server part) nothing is written: a context made by the client alone could
-- differ between its players.
do
  local world = fx.world()
  local server = world:server{address = "203.0.113.5:27015"}
  local globals = server.server.globals
  server.server.globals = {}
  local client = world:client{server = server, address = "203.0.113.5:27015"}
  client:spawn()
  world:run(0.5)
  local _, why = mumble.fetch()
  fx.equal(why, "no new tick", "without the server's context")
  client:run("quillop_status")
  fx.has(client:take(), "waiting for the server's context", "status without the server's context")
  server.server.globals = globals
  world:run(0.3)
  fx.equal(fx.fetch("once it arrives").context, globals.quillop_context, "once the server's context arrives")
  fx.no_errors(world, "waiting for the server")
end
