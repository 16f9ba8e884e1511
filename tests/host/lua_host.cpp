/*
 * Plays the game's Lua for the module under test: interface calls work on a stack of LuaValue and
 * are logged in trace. A test enters through call or call_global, which opens a frame by moving
 * base_ and hands the function a state pointing back to this host. Stack positions are resolved
 * within that frame. A bad argument leaves the function by longjmp or exception, as the build
 * chooses, and call turns it into a failed result, while a breach of the interface's rules aborts
 * the process.
 */
#include "lua_host.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace quillop_test {

namespace {
// What index() answers when a position names no slot of the current frame.
constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
}

LuaValue LuaValue::Bool(bool b) {
    LuaValue v;
    v.type = Type::Boolean;
    v.boolean = b;
    return v;
}

LuaValue LuaValue::Number(double n) {
    LuaValue v;
    v.type = Type::Number;
    v.number = n;
    return v;
}

LuaValue LuaValue::String(std::string s) {
    LuaValue v;
    v.type = Type::String;
    v.string = std::move(s);
    return v;
}

LuaValue LuaValue::Function(GarrysMod::Lua::CFunc f) {
    LuaValue v;
    v.type = Type::Function;
    v.function = f;
    return v;
}

// The table is held by shared pointer, so copies of the value share one table, as in Lua: a field
// set through a copy on the stack shows in the others.
LuaValue LuaValue::NewTable() {
    LuaValue v;
    v.type = Type::Table;
    v.table = std::make_shared<LuaTable>();
    return v;
}

const char* LuaValue::type_name() const {
    switch (type) {
    case Type::Nil: return "nil";
    case Type::Boolean: return "boolean";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Table: return "table";
    case Type::Function: return "function";
    }
    return "?";
}

// Functions find the host through this pointer, so the host has to stay at one address while its
// state is in use.
LuaHost::LuaHost() { state_.luabase = this; }

// Aborts instead of raising a Lua error, so that a test expecting an error cannot mistake a breach
// for one. Methods below also end here on arguments they cannot accept, and call() passes -1 for
// an impossible result count.
void LuaHost::unexpected_slot(int slot) {
    std::fprintf(stderr, "test host: the module called interface slot %d, which it must never use\n", slot);
    std::abort();
}

// Positive positions count from the frame's base, negative ones from the top. With base_ 3 and
// five values, 1 is slot 3, -1 is slot 4, and both 3 and -3 give npos, so a function cannot reach
// its caller's values.
std::size_t LuaHost::index(int stackPos) const {
    if (stackPos > 0) {
        const std::size_t i = base_ + static_cast<std::size_t>(stackPos) - 1;
        return i < stack_.size() ? i : npos;
    }
    if (stackPos < 0) {
        // Widened before negating, because the lowest int has no positive counterpart.
        const std::size_t back = static_cast<std::size_t>(-static_cast<long long>(stackPos));
        return back <= stack_.size() - base_ ? stack_.size() - back : npos;
    }
    return npos;
}

// The pointer goes into stack_, so a later push may invalidate it.
LuaValue* LuaHost::argument(int stackPos) {
    const std::size_t i = index(stackPos);
    return i == npos ? nullptr : &stack_[i];
}

// Does not return, which CheckString and CheckNumber rely on when they use the value afterwards.
// The message goes into error_ because longjmp carries only an int; call() picks it up there.
void LuaHost::arg_error(int stackPos, const char* expected) {
    const LuaValue* v = argument(stackPos);
    error_ = "bad argument #" + std::to_string(stackPos) + " to '" + current_ + "' (" + expected + " expected, got " +
             (v ? v->type_name() : "no value") + ")";
#ifdef QUILLOP_HOST_LONGJMP
    // Every frame between here and call() holds only trivially destroyed values.
    std::longjmp(*raise_to_, 1);
#else
    throw LuaError(error_);
#endif
}

void LuaHost::Pop(int amount) {
    trace.push_back("Pop(" + std::to_string(amount) + ")");
    // Measured against the frame, not the whole stack, so a nested function cannot pop what lies
    // beneath it.
    if (amount < 0 || static_cast<std::size_t>(amount) > stack_.size() - base_) unexpected_slot(2);
    stack_.resize(stack_.size() - static_cast<std::size_t>(amount));
}

void LuaHost::SetField(int stackPos, const char* name) {
    trace.push_back("SetField(" + std::to_string(stackPos) + "," + name + ")");
    // Resolved while the value is still on top, so a table just below it is at -2.
    LuaValue* t = argument(stackPos);
    if (!t || t->type != LuaValue::Type::Table || stack_.size() <= base_) unexpected_slot(5);
    (*t->table)[name] = stack_.back();
    stack_.pop_back();
}

void LuaHost::CreateTable() {
    trace.push_back("CreateTable()");
    stack_.push_back(LuaValue::NewTable());
}

// The host copies the bytes, as the game's does; length 0 is up to the first zero.
void LuaHost::PushString(const char* value, unsigned int length) {
    std::string s = length == 0 ? std::string(value) : std::string(value, length);
    trace.push_back("PushString(\"" + s + "\")");
    stack_.push_back(LuaValue::String(std::move(s)));
}

void LuaHost::PushBool(bool value) {
    trace.push_back(value ? "PushBool(true)" : "PushBool(false)");
    stack_.push_back(LuaValue::Bool(value));
}

void LuaHost::PushCFunction(GarrysMod::Lua::CFunc fn) {
    trace.push_back("PushCFunction()");
    stack_.push_back(LuaValue::Function(fn));
}

void LuaHost::PushSpecial(int which) {
    trace.push_back("PushSpecial(" + std::to_string(which) + ")");
    if (which != GarrysMod::Lua::SPECIAL_GLOB) unexpected_slot(38);
    // This copy shares its table with globals_, so SetField on it changes the real globals.
    stack_.push_back(globals_);
}

const char* LuaHost::CheckString(int stackPos) {
    trace.push_back("CheckString(" + std::to_string(stackPos) + ")");
    LuaValue* v = argument(stackPos);
    if (v && v->type == LuaValue::Type::Number) {
        // Lua turns a number argument into its string in place.
        char text[32];
        // Lua's own number format: 5 becomes "5", not "5.000000". At 14 digits plus sign, point
        // and exponent the text fits the buffer.
        std::snprintf(text, sizeof text, "%.14g", v->number);
        *v = LuaValue::String(text);
    }
    if (!v || v->type != LuaValue::Type::String) arg_error(stackPos, "string");
    // The override replaces only the returned pointer; the argument has still been checked and
    // converted.
    return string_override ? string_override : v->string.c_str();
}

double LuaHost::CheckNumber(int stackPos) {
    trace.push_back("CheckNumber(" + std::to_string(stackPos) + ")");
    const LuaValue* v = argument(stackPos);
    // Stricter than the string case: the string "5" is not converted but raises an error.
    if (!v || v->type != LuaValue::Type::Number) arg_error(stackPos, "number");
    return v->number;
}

void LuaHost::SetState(lua_State* L) {
    trace.push_back("SetState()");
    if (L == nullptr || L->luabase != this) unexpected_slot(50);
    bound_ = L;
}

CallResult LuaHost::call(GarrysMod::Lua::CFunc fn, const std::vector<LuaValue>& args, const char* name) {
    const std::size_t saved_base = base_;
    const char* saved_name = current_;
    // The new frame starts above everything already there. Saving the old base and name lets a
    // function run through call() start another.
    base_ = stack_.size();
    current_ = name;
    stack_.insert(stack_.end(), args.begin(), args.end());

    CallResult r;
#ifdef QUILLOP_HOST_LONGJMP
    // Saved so that a nested call catches its own errors and the outer target comes back
    // afterwards. These pointers are set before setjmp and not changed later, so they still hold
    // after a longjmp.
    std::jmp_buf* const saved_raise = raise_to_;
    std::jmp_buf here;
    raise_to_ = &here;
    if (setjmp(here) == 0) {
        const int n = fn(&state_);
        if (n < 0 || static_cast<std::size_t>(n) > stack_.size() - base_) unexpected_slot(-1);
        // The results are the top n values in the order pushed, copied out before the stack is cut
        // back.
        r.results.assign(stack_.end() - n, stack_.end());
        r.ok = true;
    } else {
        r.error = error_;
    }
    raise_to_ = saved_raise;
#else
    try {
        const int n = fn(&state_);
        if (n < 0 || static_cast<std::size_t>(n) > stack_.size() - base_) unexpected_slot(-1);
        r.results.assign(stack_.end() - n, stack_.end());
        r.ok = true;
    } catch (const LuaError& e) {
        r.error = e.what();
    }
#endif
    // Runs after success and Lua error alike, dropping arguments, results and whatever an
    // interrupted function left behind.
    stack_.resize(base_);
    base_ = saved_base;
    current_ = saved_name;
    return r;
}

// A missing table or function comes back as a failed result, like a Lua error, without running
// anything. The field's name goes to call(), so argument errors quote it.
CallResult LuaHost::call_global(const char* table, const char* field, const std::vector<LuaValue>& args) {
    const auto t = globals().find(table);
    if (t == globals().end() || t->second.type != LuaValue::Type::Table) return {false, std::string("global '") + table + "' is not a table", {}};
    const auto f = t->second.table->find(field);
    if (f == t->second.table->end() || f->second.type != LuaValue::Type::Function) return {false, std::string("field '") + field + "' is not a function", {}};
    return call(f->second.function, args, field);
}

}  // namespace quillop_test
