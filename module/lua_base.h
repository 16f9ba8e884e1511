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
// QUILLOP_SLOT(n) is an operation the module never calls, there for the order.
#define QUILLOP_SLOT(n) virtual void Slot##n() = 0;
class ILuaBase {
public:
    QUILLOP_SLOT(0) QUILLOP_SLOT(1)
    virtual void Pop(int amount) = 0;                         // slot 2
    QUILLOP_SLOT(3) QUILLOP_SLOT(4)
    virtual void SetField(int stackPos, const char* name) = 0;    // slot 5
    virtual void CreateTable() = 0;                               // slot 6
    QUILLOP_SLOT(7) QUILLOP_SLOT(8) QUILLOP_SLOT(9) QUILLOP_SLOT(10) QUILLOP_SLOT(11)
    QUILLOP_SLOT(12) QUILLOP_SLOT(13) QUILLOP_SLOT(14) QUILLOP_SLOT(15) QUILLOP_SLOT(16)
    QUILLOP_SLOT(17) QUILLOP_SLOT(18) QUILLOP_SLOT(19) QUILLOP_SLOT(20) QUILLOP_SLOT(21)
    QUILLOP_SLOT(22) QUILLOP_SLOT(23) QUILLOP_SLOT(24) QUILLOP_SLOT(25) QUILLOP_SLOT(26)
    QUILLOP_SLOT(27) QUILLOP_SLOT(28)
    virtual void PushString(const char* value, unsigned int length) = 0;   // slot 29; length 0: up to the first zero
    QUILLOP_SLOT(30)
    virtual void PushBool(bool value) = 0;                        // slot 31
    virtual void PushCFunction(CFunc fn) = 0;                     // slot 32
    QUILLOP_SLOT(33) QUILLOP_SLOT(34) QUILLOP_SLOT(35) QUILLOP_SLOT(36) QUILLOP_SLOT(37)
    virtual void PushSpecial(int which) = 0;                      // slot 38
    QUILLOP_SLOT(39) QUILLOP_SLOT(40) QUILLOP_SLOT(41) QUILLOP_SLOT(42)
    virtual const char* CheckString(int stackPos) = 0;       // slot 43
    virtual double CheckNumber(int stackPos) = 0;            // slot 44
    QUILLOP_SLOT(45) QUILLOP_SLOT(46) QUILLOP_SLOT(47) QUILLOP_SLOT(48) QUILLOP_SLOT(49)
    virtual void SetState(lua_State* L) = 0;                      // slot 50
    QUILLOP_SLOT(51) QUILLOP_SLOT(52) QUILLOP_SLOT(53) QUILLOP_SLOT(54)

protected:
    ~ILuaBase() = default;
};
#undef QUILLOP_SLOT

}  // namespace Lua
}  // namespace GarrysMod
