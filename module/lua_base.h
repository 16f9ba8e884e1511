// The game's Lua host interface, as the module sees it: the interface object
// that every lua_State carries, and the handful of operations the module
// calls. Written from the game's binary interface; the other slots are
// operations the module never calls, declared only to keep the vtable order.
#pragma once

#include <cstddef>

namespace GarrysMod {
namespace Lua {
class ILuaBase;
}
}

// Opaque to the module but for the interface pointer, which sits after the
// host's own header (114 bytes in the 64-bit game, 70 in the 32-bit one) at
// its natural alignment.
struct lua_State {
    unsigned char header[sizeof(void*) == 8 ? 114 : 70];
    GarrysMod::Lua::ILuaBase* luabase;
};
static_assert(offsetof(lua_State, luabase) == (sizeof(void*) == 8 ? 120 : 72),
              "the interface pointer sits at byte 120 (64-bit) or 72 (32-bit)");

namespace GarrysMod {
namespace Lua {

using CFunc = int (*)(lua_State* L);

enum { SPECIAL_GLOB = 0 };

// 55 virtual functions, no data the module touches, no virtual destructor.
// No two share a name, so every compiler lays the vtable out in this order.
class ILuaBase {
public:
    virtual void Slot0() = 0;
    virtual void Slot1() = 0;
    virtual void Pop(int amount) = 0;                         // slot 2
    virtual void Slot3() = 0;
    virtual void Slot4() = 0;
    virtual void SetField(int stackPos, const char* name) = 0;    // slot 5
    virtual void CreateTable() = 0;                               // slot 6
    virtual void Slot7() = 0;
    virtual void Slot8() = 0;
    virtual void Slot9() = 0;
    virtual void Slot10() = 0;
    virtual void Slot11() = 0;
    virtual void Slot12() = 0;
    virtual void Slot13() = 0;
    virtual void Slot14() = 0;
    virtual void Slot15() = 0;
    virtual void Slot16() = 0;
    virtual void Slot17() = 0;
    virtual void Slot18() = 0;
    virtual void Slot19() = 0;
    virtual void Slot20() = 0;
    virtual void Slot21() = 0;
    virtual void Slot22() = 0;
    virtual void Slot23() = 0;
    virtual void Slot24() = 0;
    virtual void Slot25() = 0;
    virtual void Slot26() = 0;
    virtual void Slot27() = 0;
    virtual void Slot28() = 0;
    virtual void PushString(const char* value, unsigned int length) = 0;   // slot 29; length 0: up to the first zero
    virtual void Slot30() = 0;
    virtual void PushBool(bool value) = 0;                        // slot 31
    virtual void PushCFunction(CFunc fn) = 0;                     // slot 32
    virtual void Slot33() = 0;
    virtual void Slot34() = 0;
    virtual void Slot35() = 0;
    virtual void Slot36() = 0;
    virtual void Slot37() = 0;
    virtual void PushSpecial(int which) = 0;                      // slot 38
    virtual void Slot39() = 0;
    virtual void Slot40() = 0;
    virtual void Slot41() = 0;
    virtual void Slot42() = 0;
    virtual const char* CheckString(int stackPos) = 0;       // slot 43
    virtual double CheckNumber(int stackPos) = 0;            // slot 44
    virtual void Slot45() = 0;
    virtual void Slot46() = 0;
    virtual void Slot47() = 0;
    virtual void Slot48() = 0;
    virtual void Slot49() = 0;
    virtual void SetState(lua_State* L) = 0;                      // slot 50
    virtual void Slot51() = 0;
    virtual void Slot52() = 0;
    virtual void Slot53() = 0;
    virtual void Slot54() = 0;

protected:
    ~ILuaBase() = default;
};

}  // namespace Lua
}  // namespace GarrysMod
