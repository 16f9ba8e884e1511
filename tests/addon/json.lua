-- A JSON reader for the stand-in's util.JSONToTable: nil for anything that is
-- not JSON. Like the game's, it turns keys that read as numbers into numbers.
local decode

local function skip(s, i) return s:find("[^ \t\r\n]", i) or #s + 1 end

local function utf8(n)
  if n < 0x80 then return string.char(n) end
  if n < 0x800 then return string.char(0xC0 + math.floor(n / 64), 0x80 + n % 64) end
  if n < 0x10000 then
    return string.char(0xE0 + math.floor(n / 4096), 0x80 + math.floor(n / 64) % 64, 0x80 + n % 64)
  end
  return string.char(0xF0 + math.floor(n / 262144), 0x80 + math.floor(n / 4096) % 64,
    0x80 + math.floor(n / 64) % 64, 0x80 + n % 64)
end

local ESC = {['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t"}

local function str(s, i)
  local out = {}
  i = i + 1
  while true do
    local c = s:sub(i, i)
    if c == "" or c:byte() < 32 then error("bad string") end
    if c == '"' then return table.concat(out), i + 1 end
    if c == "\\" then
      local e = s:sub(i + 1, i + 1)
      if e == "u" then
        local n = tonumber(s:sub(i + 2, i + 5):match("^%x%x%x%x$") or error("bad escape"), 16)
        i = i + 6
        if n >= 0xD800 and n < 0xDC00 and s:sub(i, i + 1) == "\\u" then
          local lo = tonumber(s:sub(i + 2, i + 5):match("^%x%x%x%x$") or error("bad escape"), 16)
          n, i = 0x10000 + (n - 0xD800) * 1024 + (lo - 0xDC00), i + 6
        end
        out[#out + 1] = utf8(n)
      else
        out[#out + 1] = ESC[e] or error("bad escape")
        i = i + 2
      end
    else
      out[#out + 1] = c
      i = i + 1
    end
  end
end

function decode(s, i)
  i = skip(s, i)
  local c = s:sub(i, i)
  if c == "{" then
    local t = {}
    i = skip(s, i + 1)
    if s:sub(i, i) == "}" then return t, i + 1 end
    while true do
      if s:sub(i, i) ~= '"' then error("bad key") end
      local k, v
      k, i = str(s, i)
      i = skip(s, i)
      if s:sub(i, i) ~= ":" then error("no colon") end
      v, i = decode(s, i + 1)
      t[tonumber(k) or k] = v
      i = skip(s, i)
      c = s:sub(i, i)
      if c == "}" then return t, i + 1 end
      if c ~= "," then error("bad object") end
      i = skip(s, i + 1)
    end
  elseif c == "[" then
    local t = {}
    i = skip(s, i + 1)
    if s:sub(i, i) == "]" then return t, i + 1 end
    while true do
      t[#t + 1], i = decode(s, i)
      i = skip(s, i)
      c = s:sub(i, i)
      if c == "]" then return t, i + 1 end
      if c ~= "," then error("bad array") end
      i = i + 1
    end
  elseif c == '"' then
    return str(s, i)
  elseif s:sub(i, i + 3) == "true" then return true, i + 4
  elseif s:sub(i, i + 4) == "false" then return false, i + 5
  elseif s:sub(i, i + 3) == "null" then return nil, i + 4
  end
  local num = s:match("^-?%d+%.?%d*[eE]?[-+]?%d*", i)
  if not num or not tonumber(num) then error("bad value") end
  return tonumber(num), i + #num
end

return function(s)
  if type(s) ~= "string" then return nil end
  local ok, v, i = pcall(decode, s, 1)
  if not ok or skip(s, i) <= #s then return nil end
  return v
end
