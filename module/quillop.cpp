// Quillop: hands the player's position, facing and context from the game's
// Lua to Mumble through Mumble's link record in shared memory.

#include <cstddef>
#include <cstdint>

#include "lua_base.h"
#include "mumble/verdict.h"
#include "platform.h"

using GarrysMod::Lua::ILuaBase;

// Only the two entry points are the game's business; the Linux build also
// exports their bodies under their C++ names.
#if defined(_WIN32)
#define QUILLOP_ENTRY extern "C" __declspec(dllexport)
#define QUILLOP_ENTRY_BODY
#else
#define QUILLOP_ENTRY extern "C" __attribute__((visibility("default")))
#define QUILLOP_ENTRY_BODY __attribute__((visibility("default")))
#endif

// The state the platform parts share with Link (platform.h).
namespace quillop {
LinkedMem* link;
unsigned link_countdown;
}  // namespace quillop

namespace {

using namespace quillop;
// Before POSIX's link(), which <unistd.h> puts beside it.
using quillop::link;

struct Vector {
    float x, y, z;
};

// The release this file belongs to, for the deliverable checks and for anyone
// asking which one they have (strings FILE | grep 'Quillop version'). Nothing
// reads it at run time; it is data alone, neither exported nor initialised.
__attribute__((used)) constexpr char kVersion[] = "Quillop version " QUILLOP_VERSION;

constexpr wchar_t kName[] = L"Garry's Mod";
constexpr wchar_t kDescription[] = L"Quillop proximity chat for Garry's Mod";

// wcsncpy: the text, then zeros up to count; nothing past count is written.
template <typename Wide>
void copy_wide(Wide* dst, const wchar_t* src, std::size_t count) {
    std::size_t i = 0;
    for (; i < count && src[i] != 0; ++i) dst[i] = static_cast<Wide>(src[i]);
    for (; i < count; ++i) dst[i] = 0;
}

// The player's identity token as quillop.Identity() last set it: up to 64
// characters of [A-Za-z0-9_-], empty until one is set.
constexpr std::size_t kTokenMax = 64;
char link_token[kTokenMax + 1];

// The identity: the token's characters and a zero; nothing past it is
// written, as before there were tokens.
template <typename Wide>
void copy_identity(Wide (&identity)[256]) {
    std::size_t i = 0;
    for (; link_token[i] != 0; ++i) identity[i] = static_cast<Wide>(link_token[i]);
    identity[i] = 0;
}

// The game's name goes before the context that Mumble sends its server, so
// it must be there whenever Mumble links; the last element of name and
// description is never written. Out of line: Link runs it only after an
// attach or once Mumble has cleared the record.
template <typename Record>
__attribute__((noinline, cold)) void link_identify(Record* lm) {
    copy_wide(lm->name, kName, 255);
    copy_wide(lm->description, kDescription, 2047);
    copy_identity(lm->identity);
}

// The record's tick when the module attached it or last found it cleared.
// Mumble 1.5 keeps the last tick it saw across its clear and links again
// only once the tick differs from it, so after a clear the tick goes on from
// here plus a stride longer than any stretch of play (2^24 calls is 93 hours
// at 50 a second), never from the cleared zero: 1, 2, ... would meet the
// remembered tick whenever Mumble had seen no more than a few calls.
std::uint32_t link_tick_base;
constexpr std::uint32_t kTicksPastAClear = 1u << 24;

// At an attach: named, and the tick the record holds taken as the base.
template <typename Record>
void link_take_record(Record* lm) {
    link_identify(lm);
    link_tick_base = lm->uiTick;
}

// Once Mumble has let go and cleared the record: named again before the
// tick moves, and the tick moved past every one written since the base.
template <typename Record>
__attribute__((noinline, cold)) void link_reidentify(Record* lm) {
    link_identify(lm);
    link_tick_base += kTicksPastAClear;
    lm->uiTick = link_tick_base;
}

void store(float (&field)[3], const Vector& v) {
    field[0] = v.x;
    field[1] = v.y;
    field[2] = v.z;
}

// Which byte of a word of 0x80 flags holds the lowest flag. 32-bit builds
// count each half on its own: a 64-bit count there is a call into libgcc,
// which the deliverables do not link.
inline std::uint32_t lowest_flagged_byte(std::uint64_t flags) {
#if UINTPTR_MAX > 0xFFFFFFFFu
    return static_cast<std::uint32_t>(__builtin_ctzll(flags)) >> 3;
#else
    const auto low = static_cast<std::uint32_t>(flags);
    if (low != 0) return static_cast<std::uint32_t>(__builtin_ctz(low)) >> 3;
    return 4 + (static_cast<std::uint32_t>(__builtin_ctz(static_cast<std::uint32_t>(flags >> 32))) >> 3);
#endif
}

// Copies the context up to its first zero byte, at most 256 bytes, and
// returns the count; bytes past the count are never written. When the 256
// bytes from the start of the string lie in one 4 KiB page it reads eight at
// a time: the string's first byte is readable, so its whole page is, and
// looking past the terminator cannot fault. Otherwise it goes byte by byte.
// AddressSanitizer would flag the word reads past the terminator, which stay in its page.
__attribute__((no_sanitize("address"))) std::uint32_t copy_context(unsigned char (&dst)[256], const char* src) {
    std::uint32_t n = 0;
    if ((reinterpret_cast<std::uintptr_t>(src) & 4095) <= 4096 - sizeof dst) {
        constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
        for (; n < sizeof dst; n += 8) {
            std::uint64_t word;
            __builtin_memcpy(&word, src + n, 8);
            const std::uint64_t zeros = (word - ones) & ~word & highs;   // lowest flag marks the first zero
            if (zeros != 0) {
                const std::uint32_t end = n + lowest_flagged_byte(zeros);
                for (; n < end; ++n, word >>= 8) dst[n] = static_cast<unsigned char>(word);
                return n;
            }
            __builtin_memcpy(dst + n, &word, 8);
        }
        return n;
    }
    for (; n < sizeof dst && src[n] != 0; ++n) dst[n] = static_cast<unsigned char>(src[n]);
    return n;
}

template <typename Record>
void link_update(Record* lm, const Vector& position, const Vector& front, const char* context) {
    // Mumble clears the record when it lets go of the game (1.3 the name's
    // first character, 1.5 every byte) and reads the name afresh when it
    // links again, which it does only after the tick below has moved.
    if (__builtin_expect(lm->name[0] == 0, 0)) link_reidentify(lm);
    lm->context_len = copy_context(lm->context, context);

    const Vector top{0.0f, 1.0f, 0.0f};
    store(lm->fAvatarPosition, position);
    store(lm->fAvatarFront, front);
    store(lm->fAvatarTop, top);
    store(lm->fCameraPosition, position);
    store(lm->fCameraFront, front);
    store(lm->fCameraTop, top);

    // The reader trusts the values once it sees the tick move, and the
    // record as a whole once the version is set. Release stores keep that
    // order; on x86 they are plain stores that nothing may be moved past.
    __atomic_store_n(&lm->uiTick, lm->uiTick + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&lm->uiVersion, 2u, __ATOMIC_RELEASE);
}

// The checks of an attached record, paced by calls rather than the clock: a
// call costs a decrement of link_countdown, the clock is read about every
// kReadEveryMs at the present call rate, and the record is checked about
// every kCheckEveryMs: often enough that a restarted Mumble finds us within
// its first second or two, rarely enough to cost next to nothing.
unsigned link_stride;
std::uint32_t link_read_ms, link_checked_ms;
constexpr std::uint32_t kCheckEveryMs = 500;
constexpr std::uint32_t kReadEveryMs = 250;
constexpr unsigned kStrideMin = 4, kStrideMax = 1024;

}  // namespace

void quillop::link_take(LinkedMem* lm) { link_take_record(lm); }
void quillop::link_take(LinuxLinkedMem* lm) { link_take_record(lm); }

void quillop::link_pace_start(std::uint32_t now) {
    link_stride = link_countdown = kStrideMin;
    link_read_ms = link_checked_ms = now;
}

// Sets the next countdown from the rate of the last stretch. 32-bit
// arithmetic, which wraps harmlessly and needs no libgcc on 32-bit builds.
bool quillop::link_check_due(std::uint32_t now) {
    const std::uint32_t since = now - link_read_ms;
    const std::uint32_t stride = since == 0 ? kStrideMax : link_stride * kReadEveryMs / since;
    link_stride = stride < kStrideMin ? kStrideMin : stride > kStrideMax ? kStrideMax : stride;
    link_countdown = link_stride;
    link_read_ms = now;
    if (now - link_checked_ms < kCheckEveryMs) return false;
    link_checked_ms = now;
    return true;
}

namespace {

// Attaches the record; when it cannot, leaves false and the reason for Lua,
// as io.open does. Kept out of Link, which an attached call runs alone.
__attribute__((noinline, cold)) bool attach(ILuaBase* LUA) {
    LinkReason why;
    explain(why, "");
    if (link_attach(why) != nullptr) return true;
    LUA->PushBool(false);
    LUA->PushString(why.text, why.length);
    return false;
}

// A Windows build under Wine writes a Linux Mumble's record, in its layout
// (platform/windows/wine/linux_record.cpp); out of line, so the native path stays
// as it was.
__attribute__((noinline)) int link_linux_record(ILuaBase* LUA, const Vector& position, const Vector& front, const char* context) {
    if (link != nullptr && link_lost()) link_release();
    if (link == nullptr && !attach(LUA)) return 2;
    link_update(reinterpret_cast<LinuxLinkedMem*>(link), position, front, context);
    LUA->PushBool(true);
    return 1;
}

int Link(lua_State* L) {
    ILuaBase* LUA = L->luabase;
    LUA->SetState(L);

    // Every argument is read before anything else, so a bad one leaves
    // nothing attached and nothing written.
    Vector position, front;
    position.x = static_cast<float>(LUA->CheckNumber(1));
    position.y = static_cast<float>(LUA->CheckNumber(2));
    position.z = static_cast<float>(LUA->CheckNumber(3));
    front.x = static_cast<float>(LUA->CheckNumber(4));
    front.y = static_cast<float>(LUA->CheckNumber(5));
    front.z = static_cast<float>(LUA->CheckNumber(6));
    const char* context = LUA->CheckString(7);

    if (link_writes_linux_record) return link_linux_record(LUA, position, front, context);
    if (link != nullptr && link_lost()) link_release();
    if (link == nullptr && !attach(LUA)) return 2;
    link_update(link, position, front, context);
    LUA->PushBool(true);
    return 1;
}

// quillop.Mumble(): a verdict on the player's Mumble in one line, the
// facts behind it, one a line, the verdict's code and the running Mumble's
// version ("" when not told). Nothing in them names the player: no home
// path, no account, no pid. Cold (a look at the running programs, bounded
// in time, and a settings file); Link never calls it.
__attribute__((noinline, cold)) int Mumble(lua_State* L) {
    ILuaBase* LUA = L->luabase;
    LUA->SetState(L);
    mumble_look::Scratch* s = mumble_scratch();
    if (s == nullptr) {
        LUA->PushString("could not tell: no memory for a look at Mumble", 0);
        LUA->PushString("", 0);
        LUA->PushString("could-not-tell", 0);
        LUA->PushString("", 0);
        return 4;
    }
    mumble_look_here(*s);
    const char* code = mumble_look::judge(s->look, s->verdict, s->details);
    // The details end without a line break; the host copies every string.
    if (s->details.length > 0 && s->details.text[s->details.length - 1] == '\n') s->details.text[--s->details.length] = 0;
    LUA->PushString(s->verdict.text, s->verdict.length);
    LUA->PushString(s->details.text, s->details.length);
    LUA->PushString(code, 0);
    LUA->PushString(s->look.version != nullptr ? s->look.version : "", 0);
    mumble_scratch_release(s);
    return 4;
}

// quillop.Identity(token): the player's identity for Mumble, written into
// the record now when attached and at every later naming of it; "" clears
// it. A token that is not 1 to 64 characters of [A-Za-z0-9_-] changes
// nothing and gives false and why.
__attribute__((noinline, cold)) int Identity(lua_State* L) {
    ILuaBase* LUA = L->luabase;
    LUA->SetState(L);
    const char* token = LUA->CheckString(1);
    std::size_t n = 0;
    for (; n <= kTokenMax && token[n] != 0; ++n) {
        const char c = token[n];
        const bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!fits) {
            LUA->PushBool(false);
            LUA->PushString("the identity token holds a character other than A-Z, a-z, 0-9, _ and -", 0);
            return 2;
        }
    }
    if (n > kTokenMax) {
        LUA->PushBool(false);
        LUA->PushString("the identity token is longer than 64 characters", 0);
        return 2;
    }
    for (std::size_t i = 0; i <= n; ++i) link_token[i] = token[i];
    if (link != nullptr && link_writes_linux_record) copy_identity(reinterpret_cast<LinuxLinkedMem*>(link)->identity);
    else if (link != nullptr) copy_identity(link->identity);
    LUA->PushBool(true);
    return 1;
}

// quillop.Record(): which record Link writes, worked out now: under Wine
// the answer follows fs.protected_symlinks, which a player may set while
// the game runs. quillop.record keeps the answer at open for older callers.
void push_record(ILuaBase* LUA) {
    LinkReason record;
    explain(record, "");
    link_describe(record);
    LUA->PushString(record.text, record.length);
}

__attribute__((noinline, cold)) int Record(lua_State* L) {
    ILuaBase* LUA = L->luabase;
    LUA->SetState(L);
    push_record(LUA);
    return 1;
}

}  // namespace

QUILLOP_ENTRY_BODY int gmod13_open__Imp(ILuaBase* LUA) {
    LUA->PushSpecial(GarrysMod::Lua::SPECIAL_GLOB);
    LUA->CreateTable();
    LUA->PushCFunction(Link);
    LUA->SetField(-2, "Link");
    LUA->PushCFunction(Mumble);
    LUA->SetField(-2, "Mumble");
    LUA->PushCFunction(Identity);
    LUA->SetField(-2, "Identity");
    LUA->PushCFunction(Record);
    LUA->SetField(-2, "Record");
    // Which record Link writes, for quillop_status.
    push_record(LUA);
    LUA->SetField(-2, "record");
    LUA->SetField(-2, "quillop");
    LUA->Pop(1);
    return 0;
}

// The game reloads its Lua state on every map change: leave nothing behind.
QUILLOP_ENTRY_BODY int gmod13_close__Imp(ILuaBase*) {
    link_release();
    mumble_look_release();
    link_token[0] = 0;
    return 0;
}

QUILLOP_ENTRY int gmod13_open(lua_State* L) { return gmod13_open__Imp(L->luabase); }

QUILLOP_ENTRY int gmod13_close(lua_State* L) { return gmod13_close__Imp(L->luabase); }
