#include "witness.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>

// 32-bit Windows: the game's interface uses MSVC's member-call convention
// (this in ECX, the callee pops its arguments), and a PE32 image carries no
// unwind tables a C++ throw could cross the module's frames with, so the
// host's Lua error is a longjmp there, as LuaJIT's own is.
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define WITNESS_THISCALL __attribute__((thiscall))
#define WITNESS_RAISE_BY_LONGJMP 1
#include <csetjmp>
#else
#define WITNESS_THISCALL
#define WITNESS_RAISE_BY_LONGJMP 0
#endif

namespace witness {

namespace {

// The interface object: the module holds a pointer to it and calls through
// the table its first member points to, by slot number.
using Slot = void (*)();
constexpr int kSlots = 55;
struct Interface {
    const Slot* slots;
};

// The slots the module may call, by their published numbers.
enum : int {
    kPop = 2,
    kSetField = 5,
    kCreateTable = 6,
    kPushString = 29,
    kPushBool = 31,
    kPushCFunction = 32,
    kPushSpecial = 38,
    kCheckString = 43,
    kCheckNumber = 44,
    kSetState = 50,
};

using CFunc = int (*)(lua_State*);
using PopFn = void(WITNESS_THISCALL*)(Interface*, int);
using SetFieldFn = void(WITNESS_THISCALL*)(Interface*, int, const char*);
using CreateTableFn = void(WITNESS_THISCALL*)(Interface*);
using PushStringFn = void(WITNESS_THISCALL*)(Interface*, const char*, unsigned int);
using PushBoolFn = void(WITNESS_THISCALL*)(Interface*, bool);
using PushCFunctionFn = void(WITNESS_THISCALL*)(Interface*, CFunc);
using PushSpecialFn = void(WITNESS_THISCALL*)(Interface*, int);
using CheckStringFn = const char*(WITNESS_THISCALL*)(Interface*, int);
using CheckNumberFn = double(WITNESS_THISCALL*)(Interface*, int);
using SetStateFn = void(WITNESS_THISCALL*)(Interface*, lua_State*);
using UnusedFn = void(WITNESS_THISCALL*)(Interface*);

// The interface pointer follows the host's opaque header at its natural
// alignment: byte 120 of the state on 64-bit builds, byte 72 on 32-bit ones.
constexpr std::size_t kInterfaceOffset = sizeof(void*) == 8 ? 120 : 72;
static_assert(kInterfaceOffset % sizeof(void*) == 0, "the interface pointer is naturally aligned");

// A lua_State as the module sees it: bytes, one word of which is the
// interface pointer. Every other word points at a decoy, so a module that
// looks elsewhere says where it looked.
constexpr std::size_t kStateWords = kInterfaceOffset / sizeof(void*) + 16;
struct StateBlock {
    alignas(void*) unsigned char bytes[kStateWords * sizeof(void*)];
};

// One operation the module made, with its arguments as received.
struct Call {
    int slot;
    const Interface* self;
    int number;            // stack position, amount, SPECIAL_ value or PushString's length
    const char* name;      // SetField's field name; for PushString, what its text is
    CFunc function;        // PushCFunction's function
    const lua_State* state;  // SetState's state
    bool flag;             // PushBool's value
};

// What a call from Lua passes: a number, a string or a boolean.
struct Argument {
    enum Kind { Number, String, Boolean } kind;
    double number;
    const char* text;
};

// A Lua error as the host raises it from a checked read.
struct LuaError {
    int stackPos;
};

struct Host {
    Interface object;
    Slot slots[kSlots];
    Slot decoy_slots[kSlots];
    Interface decoys[kStateWords];
    StateBlock open_state;   // what gmod13_open gets
    StateBlock call_state;   // what the registered function gets

    Call calls[32];
    int call_count;
    bool calls_overflowed;
    const Argument* arguments;
    int argument_count;
    int raised_at;           // the argument a checked read raised at, or 0
    const char* step;        // what the run is doing, for a crash's report
    char number_text[32];    // a number argument read as a string
    char pushed[256];        // the text PushString was given last
    int failures;
#if WITNESS_RAISE_BY_LONGJMP
    std::jmp_buf raise_target;
#endif
};

Host host;

[[noreturn]] void give_up(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// One failure line, at once: the process may be about to die.
void report(const char* format, va_list args) {
    std::fputs("interface_witness: FAIL: ", stdout);
    std::vfprintf(stdout, format, args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void give_up(const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(format, args);
    va_end(args);
    clean_up();
    std::_Exit(1);
}

void record(const Call& call) {
    if (host.call_count == static_cast<int>(sizeof host.calls / sizeof host.calls[0])) {
        host.calls_overflowed = true;
        return;
    }
    host.calls[host.call_count++] = call;
}

[[noreturn]] void raise(int stackPos) {
    host.raised_at = stackPos;
#if WITNESS_RAISE_BY_LONGJMP
    std::longjmp(host.raise_target, 1);
#else
    throw LuaError{stackPos};
#endif
}

const Argument* argument(int stackPos) {
    return stackPos >= 1 && stackPos <= host.argument_count ? &host.arguments[stackPos - 1] : nullptr;
}

void WITNESS_THISCALL Pop(Interface* self, int amount) { record({kPop, self, amount, nullptr, nullptr, nullptr, false}); }

void WITNESS_THISCALL SetField(Interface* self, int stackPos, const char* name) {
    record({kSetField, self, stackPos, name, nullptr, nullptr, false});
}

void WITNESS_THISCALL CreateTable(Interface* self) { record({kCreateTable, self, 0, nullptr, nullptr, nullptr, false}); }

// "reason" for a sentence Lua can take as it is: some printable text, its
// length given as 0 or as the text's own; else what is wrong with it.
const char* reason_problem(const char* text, unsigned length) {
    if (!text) return "<null text>";
    const std::size_t n = std::strlen(text);
    if (n == 0) return "<empty text>";
    if (length != 0 && length != n) return "<length not that of the text>";
    for (std::size_t i = 0; i < n; ++i)
        if (text[i] < ' ' || text[i] > '~') return "<unprintable text>";
    return "reason";
}

// The text is the module's only during the call, so it is judged and copied now.
void WITNESS_THISCALL PushString(Interface* self, const char* value, unsigned int length) {
    record({kPushString, self, static_cast<int>(length), reason_problem(value, length), nullptr, nullptr, false});
    std::snprintf(host.pushed, sizeof host.pushed, "%s", value ? value : "");
}

void WITNESS_THISCALL PushBool(Interface* self, bool value) { record({kPushBool, self, 0, nullptr, nullptr, nullptr, value}); }

void WITNESS_THISCALL PushCFunction(Interface* self, CFunc fn) {
    record({kPushCFunction, self, 0, nullptr, fn, nullptr, false});
}

void WITNESS_THISCALL PushSpecial(Interface* self, int which) {
    record({kPushSpecial, self, which, nullptr, nullptr, nullptr, false});
}

// Lua hands a number argument over as its text; anything else is an error.
const char* WITNESS_THISCALL CheckString(Interface* self, int stackPos) {
    record({kCheckString, self, stackPos, nullptr, nullptr, nullptr, false});
    const Argument* a = argument(stackPos);
    if (a && a->kind == Argument::String) return a->text;
    if (a && a->kind == Argument::Number) {
        std::snprintf(host.number_text, sizeof host.number_text, "%.14g", a->number);
        return host.number_text;
    }
    raise(stackPos);
}

double WITNESS_THISCALL CheckNumber(Interface* self, int stackPos) {
    record({kCheckNumber, self, stackPos, nullptr, nullptr, nullptr, false});
    const Argument* a = argument(stackPos);
    if (a && a->kind == Argument::Number) return a->number;
    raise(stackPos);
}

void WITNESS_THISCALL SetState(Interface* self, lua_State* L) {
    record({kSetState, self, 0, nullptr, nullptr, L, false});
}

template <int N>
void WITNESS_THISCALL unused_slot(Interface*) {
    give_up("the module called interface slot %d, which it never uses", N);
}

template <int N>
void WITNESS_THISCALL decoy_slot(Interface* self) {
    const unsigned offset = static_cast<unsigned>((self - host.decoys) * sizeof(void*));
    give_up("the module took its interface pointer from byte %u of lua_State, not byte %u, and called slot %d through it",
            offset, static_cast<unsigned>(kInterfaceOffset), N);
}

template <int... N>
void fill_stubs(std::integer_sequence<int, N...>) {
    ((host.slots[N] = reinterpret_cast<Slot>(UnusedFn{&unused_slot<N>})), ...);
    ((host.decoy_slots[N] = reinterpret_cast<Slot>(UnusedFn{&decoy_slot<N>})), ...);
}

void fill_state(StateBlock& state) {
    for (std::size_t i = 0; i < kStateWords; ++i) {
        const Interface* decoy = &host.decoys[i];
        std::memcpy(state.bytes + i * sizeof decoy, &decoy, sizeof decoy);
    }
    const Interface* object = &host.object;
    std::memcpy(state.bytes + kInterfaceOffset, &object, sizeof object);
}

lua_State* as_state(StateBlock& state) { return reinterpret_cast<lua_State*>(state.bytes); }

void set_up() {
    fill_stubs(std::make_integer_sequence<int, kSlots>{});
    host.slots[kPop] = reinterpret_cast<Slot>(PopFn{&Pop});
    host.slots[kSetField] = reinterpret_cast<Slot>(SetFieldFn{&SetField});
    host.slots[kCreateTable] = reinterpret_cast<Slot>(CreateTableFn{&CreateTable});
    host.slots[kPushString] = reinterpret_cast<Slot>(PushStringFn{&PushString});
    host.slots[kPushBool] = reinterpret_cast<Slot>(PushBoolFn{&PushBool});
    host.slots[kPushCFunction] = reinterpret_cast<Slot>(PushCFunctionFn{&PushCFunction});
    host.slots[kPushSpecial] = reinterpret_cast<Slot>(PushSpecialFn{&PushSpecial});
    host.slots[kCheckString] = reinterpret_cast<Slot>(CheckStringFn{&CheckString});
    host.slots[kCheckNumber] = reinterpret_cast<Slot>(CheckNumberFn{&CheckNumber});
    host.slots[kSetState] = reinterpret_cast<Slot>(SetStateFn{&SetState});
    host.object.slots = host.slots;
    for (Interface& decoy : host.decoys) decoy.slots = host.decoy_slots;
    fill_state(host.open_state);
    fill_state(host.call_state);
}

std::string describe(const Call& c) {
    char text[160];
    switch (c.slot) {
    case kPop: std::snprintf(text, sizeof text, "Pop(%d)", c.number); break;
    case kSetField:
        // A stack position far out of reach means the arguments came in
        // another order, and the name is then no pointer to follow.
        if (c.number >= -16 && c.number <= 16 && c.name)
            std::snprintf(text, sizeof text, "SetField(%d,\"%.40s\")", c.number, c.name);
        else
            std::snprintf(text, sizeof text, "SetField(%d,<name %p not read>)", c.number, static_cast<const void*>(c.name));
        break;
    case kCreateTable: std::snprintf(text, sizeof text, "CreateTable()"); break;
    case kPushString:
        std::snprintf(text, sizeof text, "PushString(%s)", c.name);
        break;
    case kPushBool: std::snprintf(text, sizeof text, "PushBool(%s)", c.flag ? "true" : "false"); break;
    case kPushCFunction: std::snprintf(text, sizeof text, "PushCFunction(%s)", c.function ? "fn" : "null"); break;
    case kPushSpecial: std::snprintf(text, sizeof text, "PushSpecial(%d)", c.number); break;
    case kCheckString: std::snprintf(text, sizeof text, "CheckString(%d)", c.number); break;
    case kCheckNumber: std::snprintf(text, sizeof text, "CheckNumber(%d)", c.number); break;
    case kSetState:
        if (c.state == as_state(host.call_state))
            std::snprintf(text, sizeof text, "SetState(call state)");
        else if (c.state == as_state(host.open_state))
            std::snprintf(text, sizeof text, "SetState(registration state)");
        else
            std::snprintf(text, sizeof text, "SetState(%p)", static_cast<const void*>(c.state));
        break;
    default: std::snprintf(text, sizeof text, "slot %d", c.slot); break;
    }
    std::string s = text;
    if (c.self != &host.object) {
        std::snprintf(text, sizeof text, " on %p, not the interface object", static_cast<const void*>(c.self));
        s += text;
    }
    return s;
}

// Compares the operations made since the last reset with the expected ones;
// the first difference is one failure.
void expect_calls(const char* what, std::initializer_list<const char*> want) {
    std::string made;
    for (int i = 0; i < host.call_count; ++i) made += (i ? ", " : "") + describe(host.calls[i]);
    if (host.calls_overflowed) made += ", ...";

    int i = 0;
    for (const char* w : want) {
        if (i == host.call_count) {
            fail("%s: operation %d missing, expected %s [made: %s]", what, i + 1, w, made.c_str());
            return;
        }
        if (describe(host.calls[i]) != w) {
            fail("%s: operation %d was %s, expected %s [made: %s]", what, i + 1, describe(host.calls[i]).c_str(), w,
                 made.c_str());
            return;
        }
        ++i;
    }
    if (i < host.call_count || host.calls_overflowed)
        fail("%s: operation %d was %s, expected nothing more [made: %s]", what, i + 1,
             i < host.call_count ? describe(host.calls[i]).c_str() : "...", made.c_str());
}

struct Outcome {
    bool raised;
    int result;
};

// Calls into the module as a protected Lua call would: a raised error ends
// the call and comes back here.
Outcome protected_call(CFunc fn, lua_State* L, const Argument* arguments, int count) {
    host.call_count = 0;
    host.calls_overflowed = false;
    host.arguments = arguments;
    host.argument_count = count;
    host.raised_at = 0;
    Outcome out{false, 0};
#if WITNESS_RAISE_BY_LONGJMP
    if (setjmp(host.raise_target) == 0)
        out.result = fn(L);
    else
        out.raised = true;
#else
    try {
        out.result = fn(L);
    } catch (const LuaError&) {
        out.raised = true;
    }
#endif
    return out;
}

std::uint32_t read_u32(const unsigned char* at) {
    std::uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Each float as the module must store it: the double Lua passed, rounded.
void expect_floats(const unsigned char* record, std::size_t offset, const char* field, const double (&want)[3]) {
    for (int i = 0; i < 3; ++i) {
        const float expected = static_cast<float>(want[i]);
        std::uint32_t want_bits, got_bits = read_u32(record + offset + 4 * i);
        std::memcpy(&want_bits, &expected, sizeof want_bits);
        float got;
        std::memcpy(&got, &got_bits, sizeof got);
        if (got_bits != want_bits)
            fail("%s[%d] at byte %u is %08x (%.9g), expected %08x (%.9g)", field, i, static_cast<unsigned>(offset + 4 * i),
                 static_cast<unsigned>(got_bits), static_cast<double>(got), static_cast<unsigned>(want_bits),
                 static_cast<double>(expected));
    }
}

#if !WITNESS_RAISE_BY_LONGJMP
// A throw that finds no unwind entry for a frame between it and its catch
// ends here instead.
[[noreturn]] void unwind_failed() {
    if (host.raised_at != 0)
        give_up("the Lua error raised at argument %d could not unwind through the module's frames", host.raised_at);
    give_up("std::terminate during %s", step());
}
#endif

}  // namespace

void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(format, args);
    va_end(args);
    ++host.failures;
}

const char* step() { return host.step ? host.step : "setting up"; }

int run(EntryPoint gmod13_open) {
    set_up();
#if !WITNESS_RAISE_BY_LONGJMP
    std::set_terminate(unwind_failed);
#endif

    // Registration: quillop = { Link = fn, ... } in the global table.
    host.step = "gmod13_open";
    Outcome out = protected_call(gmod13_open, as_state(host.open_state), nullptr, 0);
    if (out.raised)
        fail("gmod13_open raised a Lua error");
    else if (out.result != 0)
        fail("gmod13_open returned %d, expected 0", out.result);
    expect_calls("gmod13_open", {"PushSpecial(0)", "CreateTable()", "PushCFunction(fn)", "SetField(-2,\"Link\")",
                                 "PushCFunction(fn)", "SetField(-2,\"Mumble\")", "PushCFunction(fn)", "SetField(-2,\"Identity\")",
                                 "PushCFunction(fn)", "SetField(-2,\"Record\")",
                                 "PushString(reason)", "SetField(-2,\"record\")",
                                 "SetField(-2,\"quillop\")", "Pop(1)"});
    // quillop.record names the record that Link writes.
    if (std::strstr(host.pushed, "MumbleLink") == nullptr) fail("quillop.record is \"%s\", which names no MumbleLink", host.pushed);
    CFunc link = nullptr;
    // The function set as the field "Link" (quillop.Mumble, quillop.Identity and quillop.Record are others).
    for (int i = 0; i + 1 < host.call_count; ++i)
        if (host.calls[i].slot == kPushCFunction && host.calls[i + 1].slot == kSetField && host.calls[i + 1].name != nullptr &&
            std::strcmp(host.calls[i + 1].name, "Link") == 0)
            link = host.calls[i].function;
    if (!link) {
        fail("gmod13_open pushed no function, so there is no Link to call");
        return host.failures;
    }

    // quillop.Link(px, py, pz, fx, fy, fz, context): values chosen so that
    // a swapped pair or a lost rounding shows.
    const double position[3] = {1234.5, -98.25, 1.0 / 3.0};
    const double front[3] = {0.6, -0.8, 0.001};
    const char context[] = "{\"map\":\"gm_construct\",\"team\":2}";
    Argument arguments[7] = {
        {Argument::Number, position[0], nullptr}, {Argument::Number, position[1], nullptr},
        {Argument::Number, position[2], nullptr}, {Argument::Number, front[0], nullptr},
        {Argument::Number, front[1], nullptr},    {Argument::Number, front[2], nullptr},
        {Argument::String, 0, context},
    };

    // With the record's name held by something else, Link answers false and
    // why, as io.open does.
    host.step = "a call of Link that cannot attach";
    if (block_record()) {
        Outcome failed = protected_call(link, as_state(host.call_state), arguments, 7);
        unblock_record();
        if (failed.raised)
            fail("Link raised a Lua error at argument %d where it could not attach", host.raised_at);
        else if (failed.result != 2)
            fail("Link returned %d results where it could not attach, expected 2 (false and the reason)", failed.result);
        expect_calls("Link that cannot attach", {"SetState(call state)", "CheckNumber(1)", "CheckNumber(2)", "CheckNumber(3)",
                                                 "CheckNumber(4)", "CheckNumber(5)", "CheckNumber(6)", "CheckString(7)",
                                                 "PushBool(false)", "PushString(reason)"});
        std::printf("interface_witness: the reason it gave: %s\n", host.pushed);
    }

    host.step = "a call of Link";
    const unsigned char* record = record_view();
    const std::uint32_t tick_before = record ? read_u32(record + 4) : 0;
    out = protected_call(link, as_state(host.call_state), arguments, 7);
    if (out.raised)
        fail("Link raised a Lua error at argument %d though every argument was good", host.raised_at);
    else if (out.result != 1)
        fail("Link returned %d, expected 1", out.result);
    expect_calls("Link", {"SetState(call state)", "CheckNumber(1)", "CheckNumber(2)", "CheckNumber(3)", "CheckNumber(4)",
                          "CheckNumber(5)", "CheckNumber(6)", "CheckString(7)", "PushBool(true)"});

    host.step = "reading the link record";
    record = record_view();
    if (!record) {
        fail("there is no link record of %u bytes after Link", static_cast<unsigned>(kRecord.size));
    } else {
        if (read_u32(record) != 2) fail("uiVersion is %u, expected 2", static_cast<unsigned>(read_u32(record)));
        if (read_u32(record + 4) != tick_before + 1)
            fail("uiTick is %u, expected %u", static_cast<unsigned>(read_u32(record + 4)),
                 static_cast<unsigned>(tick_before + 1));
        expect_floats(record, 8, "fAvatarPosition", position);
        expect_floats(record, 20, "fAvatarFront", front);
        expect_floats(record, kRecord.camera_position, "fCameraPosition", position);
        const std::uint32_t context_len = read_u32(record + kRecord.context_len);
        if (context_len != std::strlen(context))
            fail("context_len is %u, expected %u", static_cast<unsigned>(context_len),
                 static_cast<unsigned>(std::strlen(context)));
        else if (std::memcmp(record + kRecord.context, context, context_len) != 0)
            fail("context is \"%.*s\", expected \"%s\"", static_cast<int>(context_len),
                 reinterpret_cast<const char*>(record + kRecord.context), context);
    }

    // A boolean where position z belongs: the host raises from CheckNumber(3),
    // and the error must come back through the module with nothing after it.
    host.step = "a call of Link with a bad argument 3";
    arguments[2] = {Argument::Boolean, 0, nullptr};
    const std::uint32_t tick = record ? read_u32(record + 4) : 0;
    out = protected_call(link, as_state(host.call_state), arguments, 7);
    if (!out.raised)
        fail("Link returned %d with a boolean as argument 3, where the host's error should have ended it", out.result);
    else if (host.raised_at != 3)
        fail("the Lua error came from argument %d, expected argument 3", host.raised_at);
    expect_calls("Link with a bad argument 3", {"SetState(call state)", "CheckNumber(1)", "CheckNumber(2)", "CheckNumber(3)"});
    host.step = "finishing";
    if (record && read_u32(record + 4) != tick)
        fail("uiTick moved from %u to %u though Link ended in an error", static_cast<unsigned>(tick),
             static_cast<unsigned>(read_u32(record + 4)));

    return host.failures;
}

}  // namespace witness
