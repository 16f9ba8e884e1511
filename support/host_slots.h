// The game's interface slots that the module never calls, as a list, for
// hosts of our own, which must still fill every slot:
//   #define X(n) ...; QUILLOP_UNUSED_SLOTS(X)
#pragma once

#define QUILLOP_UNUSED_SLOTS(X) \
    X(0) X(1) X(3) X(4) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19) \
    X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(30) X(33) X(34) X(35) X(36) X(37) \
    X(39) X(40) X(41) X(42) X(45) X(46) X(47) X(48) X(49) X(51) X(52) X(53) X(54)

// What a host of ours declares in its class: the operations the module
// calls (the host defines them; State is its name for the game's lua_State),
// and every other slot, which calls the host's static unexpected_slot(n).
#define QUILLOP_HOST_OPERATIONS(State) \
    void Pop(int amount) override; \
    void SetField(int stackPos, const char* name) override; \
    void CreateTable() override; \
    void PushString(const char* value, unsigned int length) override; \
    void PushBool(bool value) override; \
    void PushCFunction(GarrysMod::Lua::CFunc fn) override; \
    void PushSpecial(int which) override; \
    const char* CheckString(int stackPos) override; \
    double CheckNumber(int stackPos) override; \
    void SetState(State* L) override; \
    QUILLOP_UNUSED_SLOTS(QUILLOP_HOST_UNUSED_SLOT)
#define QUILLOP_HOST_UNUSED_SLOT(n) \
    void Slot##n() override { unexpected_slot(n); }
