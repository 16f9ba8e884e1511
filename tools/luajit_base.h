// The game's Lua interface backed by a real LuaJIT state: what quillop-host
// hands a binary module. The module's lua_State and LuaJIT's share a name,
// so the module's declaration (and the loader's, which uses it) is read under
// another one.
#pragma once

#define lua_State gmod_lua_State
#include "lua_base.h"
#include "module_loader.h"
#undef lua_State
#include "host_slots.h"

#include <lua.hpp>

#include <string>
#include <vector>

namespace quillop_host {

// What a module receives as its lua_State: the interface at byte 120 (72 in
// a 32-bit build), as the game lays it out, followed by the real state it
// stands for.
struct StateBlock {
    gmod_lua_State shape;
    lua_State* real;
};

class LuaJitBase final : public GarrysMod::Lua::ILuaBase {
public:
    explicit LuaJitBase(lua_State* main);
    LuaJitBase(const LuaJitBase&) = delete;
    LuaJitBase& operator=(const LuaJitBase&) = delete;

    // Installs the searcher that makes require("name") load
    // gmcl_name_<game build>.dll from the first of these folders that has it.
    void install_require(std::vector<std::string> module_dirs);
    // Calls gmod13_close of every loaded module, as the game does at exit.
    void close_modules();
    // Unloads them; only after the Lua state is gone.
    void unload_modules();

    // The operations modules use; no module of ours may call any other.
    QUILLOP_HOST_OPERATIONS(gmod_lua_State)

private:
    [[noreturn]] static void unexpected_slot(int slot);
    // The state the module bound; a module that skips SetState in a
    // function Lua called finds none and the host stops.
    lua_State* bound() const;
    [[noreturn]] void arg_error(lua_State* L, int stackPos, const char* expected) const;

    static int call_module_function(lua_State* L);
    static int search_module(lua_State* L);
    static int load_module(lua_State* L);

    lua_State* main_;
    StateBlock block_{};
    lua_State* bound_ = nullptr;
    const char* function_name_ = "?";   // of the module function Lua is running
    std::vector<std::string> module_dirs_;
    std::vector<quillop::LoadedModule> loaded_;
};

}  // namespace quillop_host
