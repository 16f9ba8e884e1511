// A small stand-in for the game's Lua host: a value stack, a global table
// and the interface operations the module calls, each logged in a trace.
// Its checked reads raise their error through the module's frames, as the
// game's Lua error does: a C++ exception where the platform unwinds by
// tables, a longjmp in 32-bit Windows, whose game never throws through a
// module. Any operation the module should never call aborts the process.
#pragma once

#include <csetjmp>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_slots.h"
#include "lua_base.h"

namespace quillop {}

namespace quillop_test {

// The support library's record layout, loader and reader, unqualified.
using namespace quillop;

struct LuaValue;
using LuaTable = std::map<std::string, LuaValue>;

struct LuaValue {
    enum class Type { Nil, Boolean, Number, String, Table, Function };
    Type type = Type::Nil;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::shared_ptr<LuaTable> table;
    GarrysMod::Lua::CFunc function = nullptr;

    static LuaValue Nil() { return {}; }
    static LuaValue Bool(bool b);
    static LuaValue Number(double n);
    static LuaValue String(std::string s);
    static LuaValue Function(GarrysMod::Lua::CFunc f);
    static LuaValue NewTable();

    const char* type_name() const;
};

#if defined(_WIN32) && !defined(_WIN64)
#define QUILLOP_HOST_LONGJMP 1
#else
// What the host's checked reads raise; it carries Lua's own wording.
struct LuaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
#endif

// The outcome of one protected call from "Lua" into a native function.
struct CallResult {
    bool ok = false;
    std::string error;               // the LuaError's message when !ok
    std::vector<LuaValue> results;   // what the function left, in order
};

class LuaHost final : public GarrysMod::Lua::ILuaBase {
public:
    LuaHost();
    LuaHost(const LuaHost&) = delete;
    LuaHost& operator=(const LuaHost&) = delete;

    lua_State* state() { return &state_; }
    LuaTable& globals() { return *globals_.table; }
    std::size_t stack_size() const { return stack_.size(); }

    // Calls fn as Lua would call a native function with these arguments,
    // and catches a LuaError as pcall would. The stack is restored after.
    CallResult call(GarrysMod::Lua::CFunc fn, const std::vector<LuaValue>& args, const char* name = "Link");

    // quillop.Link as Lua code would reach it through the global table.
    CallResult call_global(const char* table, const char* field, const std::vector<LuaValue>& args);

    // Every interface operation the module made, e.g. "CheckNumber(3)".
    std::vector<std::string> trace;

    // When set, CheckString hands out this pointer instead of the string's
    // own, so a test can put the bytes anywhere in memory (next to an
    // unmapped page, say).
    const char* string_override = nullptr;

    // The operations the module uses; every other slot it must never call.
    QUILLOP_HOST_OPERATIONS(lua_State)

private:
    [[noreturn]] static void unexpected_slot(int slot);
    std::size_t index(int stackPos) const;   // absolute index, or npos
    LuaValue* argument(int stackPos);        // null when absent
    [[noreturn]] void arg_error(int stackPos, const char* expected);

    lua_State state_{};
    LuaValue globals_ = LuaValue::NewTable();
    std::vector<LuaValue> stack_;
    std::string error_;                      // the last checked read's error
#ifdef QUILLOP_HOST_LONGJMP
    std::jmp_buf* raise_to_ = nullptr;       // the running call's catch point
#endif
    std::size_t base_ = 0;                   // first slot of the running call
    const char* current_ = "?";              // the running function's name
    lua_State* bound_ = nullptr;             // what SetState last bound
};

}  // namespace quillop_test
