-- The host's side of running a script: its arguments, and require finding
-- binary modules in the module folder and nowhere else.
check = dofile(arg[0]:match("^(.*)/") .. "/check.lua")

check.equal(select("#", ...), 2, "number of script arguments")
check.equal(select(1, ...), "one", "first argument as ...")
check.equal(arg[1], "one", "arg[1]")
check.equal(arg[2], "two words", "arg[2]")
check.equal(arg[0]:match("host%.lua$"), "host.lua", "arg[0]")

check.equal(package.loaded.quillop, true, "package.loaded.quillop")
local before = quillop
require("quillop")
check.equal(quillop, before, "a second require opens nothing again")

local ok, err = pcall(require, "no_such_module")
check.equal(ok, false, "require of a missing module")
-- The game build this host is: a 64-bit LuaJIT looks for linux64, a 32-bit one for linux.
local build = jit.arch == "x64" and "linux64" or "linux"
assert(err:find("gmcl_no_such_module_" .. build .. ".dll", 1, true), err)
