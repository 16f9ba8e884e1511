// What each platform part (platform/<os>/link_attach.h and mumble_look.h,
// picked by the build's include path) gives the core in quillop.cpp, and
// what it may use of the core's. Declared here, defined there, in the one
// translation unit the module is: a platform part that lacks one, or gives
// it another shape, does not compile. A new platform gives all of these.
#pragma once

namespace {

// --- The core gives the platform parts (defined in quillop.cpp before them):
//   LinkedMem, LinuxLinkedMem   the record in this platform's and in Linux's layout
//   link                        the attached record, null while unattached
//   LinkReason, explain, append the player's words for a failed attach (text.h)
//   link_take(record)           at an attach: names the record, takes its tick
//   link_pace_start(now_ms)     at an attach: the first check of the record comes soon
//   link_check_due(now_ms)      once link_countdown has run out: whether to check now
//   link_countdown              the calls left before the clock is read again

// --- The record (link_attach.h). Link's hot path calls link_lost alone.

// Attaches the record and returns it, setting link; null with the reason
// in WHY when it cannot. Cold.
LinkedMem* link_attach(LinkReason& why);

// Lets go of the record, if attached; link is null after. Safe to call twice.
void link_release();

// Whether the attached record is no longer the one Mumble finds by name.
// Defined inline: it runs on every call, and costs a decrement.
bool link_lost();

// Which record Link writes, for quillop.record: a name that holds nothing
// of the player's but what Mumble's own record name holds.
void link_describe(LinkReason& what);

// link_writes_linux_record: true when link holds a LinuxLinkedMem (the
// Windows module under Wine). A constant false where it never does, so that
// the hot path's test of it vanishes there; a variable on Windows.

// --- The look at the player's Mumble (mumble_look.h, with mumble/verdict.h).

// One look's block, mapped for the call alone; null when there is no memory.
mumble_look::Scratch* mumble_scratch();
void mumble_scratch_release(mumble_look::Scratch* s);

// Fills s.look with what this platform can tell: which of the player's
// processes is Mumble and which Mumble it is, whether it maps the record,
// its settings, the game's sandbox. Never fails and never waits past its
// budget; paths name the home as "~" and %APPDATA% as itself.
void mumble_look_here(mumble_look::Scratch& s);

}  // namespace
