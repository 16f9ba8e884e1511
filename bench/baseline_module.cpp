// Baselines for a Lua call into a binary module, built and loaded exactly
// like quillop: require("quillopbench") leaves quillopbench.Empty and
// quillopbench.Floor. Floor does what any module with Link's arguments must:
// bind the state, read six numbers and a string, return true.
#include "lua_base.h"

using GarrysMod::Lua::ILuaBase;

namespace {

int Empty(lua_State*) { return 0; }

// The reads are virtual calls into the host, so they stay even though
// their values go nowhere.
int Floor(lua_State* L) {
    ILuaBase* LUA = L->luabase;
    LUA->SetState(L);
    for (int i = 1; i <= 6; ++i) LUA->CheckNumber(i);
    LUA->CheckString(7);
    LUA->PushBool(true);
    return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int gmod13_open(lua_State* L) {
    ILuaBase* LUA = L->luabase;
    LUA->PushSpecial(GarrysMod::Lua::SPECIAL_GLOB);
    LUA->CreateTable();
    LUA->PushCFunction(Empty);
    LUA->SetField(-2, "Empty");
    LUA->PushCFunction(Floor);
    LUA->SetField(-2, "Floor");
    LUA->SetField(-2, "quillopbench");
    LUA->Pop(1);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int gmod13_close(lua_State*) { return 0; }
