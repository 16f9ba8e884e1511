// The one interface between the module's parts: what the core (quillop.cpp:
// the entry points, Link, the record, the pacing) gives the platform parts,
// and what every platform part (platform/<os>/*.cpp, picked by the build)
// gives the core. A new platform defines each "platform gives" below, and
// its link_hot.h the few that Link's hot path needs inline.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text.h"

// Names shared across the parts stay out of the export tables, and the
// hot path reaches them as directly as a file's own.
#pragma GCC visibility push(hidden)

namespace mumble_look {
struct Scratch;
}

namespace quillop {

// --- The core gives the platform parts (quillop.cpp).

// Mumble's link record, in the layout of a Mumble whose wide characters are
// Wide: Windows' UTF-16, or Linux's UTF-32 (which a Windows build writes when
// it runs under Wine beside a Linux Mumble). Mumble reads these bytes as they
// stand, so every offset is pinned below for both widths.
template <typename Wide>
struct LinkRecord {
    std::uint32_t uiVersion;
    std::uint32_t uiTick;
    float fAvatarPosition[3];
    float fAvatarFront[3];
    float fAvatarTop[3];
    Wide name[256];
    float fCameraPosition[3];
    float fCameraFront[3];
    float fCameraTop[3];
    Wide identity[256];
    std::uint32_t context_len;
    unsigned char context[256];
    Wide description[2048];
};

template <typename Wide, std::size_t W = sizeof(Wide)>
constexpr bool pinned() {
    using R = LinkRecord<Wide>;
    static_assert(W == 2 || W == 4, "Mumble's wide characters are UTF-16 or UTF-32");
    static_assert(offsetof(R, uiVersion) == 0, "");
    static_assert(offsetof(R, uiTick) == 4, "");
    static_assert(offsetof(R, fAvatarPosition) == 8, "");
    static_assert(offsetof(R, fAvatarFront) == 20, "");
    static_assert(offsetof(R, fAvatarTop) == 32, "");
    static_assert(offsetof(R, name) == 44, "");
    static_assert(offsetof(R, fCameraPosition) == (W == 4 ? 1068 : 556), "");
    static_assert(offsetof(R, fCameraFront) == (W == 4 ? 1080 : 568), "");
    static_assert(offsetof(R, fCameraTop) == (W == 4 ? 1092 : 580), "");
    static_assert(offsetof(R, identity) == (W == 4 ? 1104 : 592), "");
    static_assert(offsetof(R, context_len) == (W == 4 ? 2128 : 1104), "");
    static_assert(offsetof(R, context) == (W == 4 ? 2132 : 1108), "");
    static_assert(offsetof(R, description) == (W == 4 ? 2388 : 1364), "");
    static_assert(sizeof(R) == (W == 4 ? 10580 : 5460), "");
    return true;
}

// This platform's own record, and the one a Linux Mumble reads.
using LinkedMem = LinkRecord<wchar_t>;
using LinuxLinkedMem = LinkRecord<char32_t>;
static_assert(pinned<wchar_t>() && pinned<char32_t>(), "");

// The attached record; null until an attach succeeds, and again once the
// module lets go of it (at close, or when its name has gone). It holds a
// LinuxLinkedMem instead where link_writes_linux_record (Windows under Wine).
extern LinkedMem* link;

// Why an attach failed, for the player: one short sentence, built on the
// stack of the failing call only, so an attached call never pays for it.
using LinkReason = text::Text<256>;

template <typename Part>
void append(LinkReason& why, Part part) {
    text::add_part(why, part);
}

template <typename... Part>
void explain(LinkReason& why, Part... parts) {
    text::say(why, parts...);
}

// At an attach: the record named, and the tick it holds taken as the base.
void link_take(LinkedMem* lm);
void link_take(LinuxLinkedMem* lm);

// The checks of an attached record are paced by calls rather than the
// clock: link_lost costs a decrement of link_countdown, and only once it
// has run out does the platform read its clock and ask link_check_due.
extern unsigned link_countdown;
// At an attach at now (ms): the first check of the record comes soon.
void link_pace_start(std::uint32_t now);
// Once link_countdown has run out: whether to check the record now.
bool link_check_due(std::uint32_t now);

// --- Every platform gives the core (platform/<os>/link_attach.cpp).

// Attaches the record and returns it, setting link; null with the reason
// in WHY when it cannot. Cold.
LinkedMem* link_attach(LinkReason& why);

// Which record Link writes, for quillop.record: a name that holds nothing
// of the player's but what Mumble's own record name holds.
void link_describe(LinkReason& what);

// In the platform's link_hot.h, inline or declared, as the hot path needs:
//   link_release()             lets go of the record, if attached; link is
//                              null after. Safe to call twice.
//   link_lost()                whether the attached record is no longer the
//                              one Mumble finds by name; costs a decrement.
//   link_writes_linux_record   true when link holds a LinuxLinkedMem (the
//                              Windows module under Wine); a constant false
//                              where it never does, so the hot path's test
//                              of it vanishes there.

// --- The look at the player's Mumble (platform/<os>/mumble_look.cpp).

// One look's block, mapped for the call alone; null when there is no memory.
mumble_look::Scratch* mumble_scratch();
void mumble_scratch_release(mumble_look::Scratch* s);

// Fills s.look with what this platform can tell: which of the player's
// processes is Mumble and which Mumble it is, whether it maps the record,
// its settings, the game's sandbox. Never fails and never waits past its
// budget; paths name the home as "~" and %APPDATA% as itself.
void mumble_look_here(mumble_look::Scratch& s);

// At close: lets go of what a look keeps for the next (a listing it ran
// out of time in).
void mumble_look_release();

}  // namespace quillop

#pragma GCC visibility pop

// The platform's inline part of the hot path.
#if defined(_WIN32)
#include "platform/windows/link_hot.h"
#else
#include "platform/linux/link_hot.h"
#endif
