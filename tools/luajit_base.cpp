#include "luajit_base.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace quillop_host {

LuaJitBase::LuaJitBase(lua_State* main) : main_(main) {
    block_.shape.luabase = this;
    block_.real = main;
}

void LuaJitBase::unexpected_slot(int slot) {
    std::fprintf(stderr, "quillop-host: a module called interface slot %d, which this host does not offer\n", slot);
    std::abort();
}

lua_State* LuaJitBase::bound() const {
    if (bound_ == nullptr) {
        std::fprintf(stderr, "quillop-host: a module function used the interface before SetState\n");
        std::abort();
    }
    return bound_;
}

void LuaJitBase::Pop(int amount) { lua_pop(bound(), amount); }

// A module function stored under a name takes that name, which its argument
// errors then carry even where Lua cannot name the callee (pcall(f), tail calls).
void LuaJitBase::SetField(int stackPos, const char* name) {
    lua_State* L = bound();
    if (lua_tocfunction(L, -1) == call_module_function) {
        lua_getupvalue(L, -1, 3);
        const bool unnamed = lua_isnil(L, -1);
        lua_pop(L, 1);
        if (unnamed) {
            lua_pushstring(L, name);
            lua_setupvalue(L, -2, 3);
        }
    }
    lua_setfield(L, stackPos, name);
}

void LuaJitBase::CreateTable() { lua_createtable(bound(), 0, 0); }

// Length 0 is up to the first zero byte; Lua keeps its own copy either way.
void LuaJitBase::PushString(const char* value, unsigned int length) {
    lua_State* L = bound();
    if (length == 0)
        lua_pushstring(L, value);
    else
        lua_pushlstring(L, value, length);
}

void LuaJitBase::PushBool(bool value) { lua_pushboolean(bound(), value ? 1 : 0); }

// The module's function becomes a Lua closure over it and this host, so that
// Lua calling it goes through call_module_function.
void LuaJitBase::PushCFunction(GarrysMod::Lua::CFunc fn) {
    lua_State* L = bound();
    lua_pushlightuserdata(L, reinterpret_cast<void*>(fn));
    lua_pushlightuserdata(L, this);
    lua_pushnil(L);
    lua_pushcclosure(L, call_module_function, 3);
}

void LuaJitBase::PushSpecial(int which) {
    if (which != GarrysMod::Lua::SPECIAL_GLOB) {
        std::fprintf(stderr, "quillop-host: PushSpecial(%d): only the global table (0) is offered\n", which);
        std::abort();
    }
    lua_pushvalue(bound(), LUA_GLOBALSINDEX);
}

// luaL_checklstring and luaL_checknumber: the same values pass, and a bad
// one raises the same message, as a Lua error that unwinds through the
// module's frames to the nearest pcall.
void LuaJitBase::arg_error(lua_State* L, int stackPos, const char* expected) const {
    luaL_error(L, "bad argument #%d to '%s' (%s expected, got %s)", stackPos, function_name_, expected,
               luaL_typename(L, stackPos));
    std::abort();   // luaL_error never returns
}

const char* LuaJitBase::CheckString(int stackPos) {
    lua_State* L = bound();
    const char* s = lua_tolstring(L, stackPos, nullptr);
    if (s == nullptr) arg_error(L, stackPos, "string");
    return s;
}

double LuaJitBase::CheckNumber(int stackPos) {
    lua_State* L = bound();
    const lua_Number n = lua_tonumber(L, stackPos);
    if (n == 0 && !lua_isnumber(L, stackPos)) arg_error(L, stackPos, "number");
    return n;
}

void LuaJitBase::SetState(gmod_lua_State* L) {
    if (L != &block_.shape) {
        std::fprintf(stderr, "quillop-host: SetState with a state this host did not hand out\n");
        std::abort();
    }
    bound_ = block_.real;
}

// Nothing with a destructor lives in this frame: a Lua error raised inside
// fn unwinds straight through it.
int LuaJitBase::call_module_function(lua_State* L) {
    auto fn = reinterpret_cast<GarrysMod::Lua::CFunc>(lua_touserdata(L, lua_upvalueindex(1)));
    auto* self = static_cast<LuaJitBase*>(lua_touserdata(L, lua_upvalueindex(2)));
    const char* name = lua_tostring(L, lua_upvalueindex(3));
    self->function_name_ = name ? name : "?";
    self->block_.real = L;
    self->bound_ = nullptr;
    return fn(&self->block_.shape);
}

void LuaJitBase::install_require(std::vector<std::string> module_dirs) {
    module_dirs_ = std::move(module_dirs);
    lua_State* L = main_;
    // table.insert(package.loaders, 2, searcher): after preload, before Lua files.
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "loaders");
    const int n = static_cast<int>(lua_objlen(L, -1));
    for (int i = n; i >= 2; --i) {
        lua_rawgeti(L, -1, i);
        lua_rawseti(L, -2, i + 1);
    }
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, search_module, 1);
    lua_rawseti(L, -2, 2);
    lua_pop(L, 2);
}

int LuaJitBase::search_module(lua_State* L) {
    auto* self = static_cast<LuaJitBase*>(lua_touserdata(L, lua_upvalueindex(1)));
    const char* name = luaL_checkstring(L, 1);
    luaL_Buffer tried;
    luaL_buffinit(L, &tried);
    for (const std::string& dir : self->module_dirs_) {
        char path[PATH_MAX];
        std::snprintf(path, sizeof path, "%s/gmcl_%s_" QUILLOP_GAME_BUILD ".dll", dir.c_str(), name);
        if (access(path, R_OK) == 0) {
            lua_pushstring(L, path);
            lua_pushlightuserdata(L, self);
            lua_pushcclosure(L, load_module, 2);
            return 1;
        }
        luaL_addstring(&tried, "\n\tno file '");
        luaL_addstring(&tried, path);
        luaL_addstring(&tried, "'");
    }
    luaL_pushresult(&tried);
    return 1;
}

// Loads the binary and opens it with the calling state bound, as the game
// does; the module is expected to leave its globals behind.
int LuaJitBase::load_module(lua_State* L) {
    const char* path = lua_tostring(L, lua_upvalueindex(1));
    auto* self = static_cast<LuaJitBase*>(lua_touserdata(L, lua_upvalueindex(2)));
    quillop::LoadedModule m = quillop::load_module(path);
    if (!m.error.empty()) {
        quillop::unload_module(m);
        return luaL_error(L, "cannot load %s: %s", path, m.error.c_str());
    }
    self->loaded_.push_back(m);
    self->block_.real = L;
    self->bound_ = L;
    m.gmod13_open(&self->block_.shape);
    return 0;
}

void LuaJitBase::close_modules() {
    for (const quillop::LoadedModule& m : loaded_) {
        block_.real = main_;
        bound_ = main_;
        m.gmod13_close(&block_.shape);
    }
}

void LuaJitBase::unload_modules() {
    for (quillop::LoadedModule& m : loaded_) quillop::unload_module(m);
    loaded_.clear();
}

}  // namespace quillop_host
