// Under Wine with a way into the Linux file system: the look at the
// player's Linux Mumble (linux_look.cpp), which the Windows look asks.
#pragma once

#include <cstdint>

#include "mumble/verdict.h"

#pragma GCC visibility push(hidden)

namespace quillop {

// The look's clock, in the performance counter's ticks.
std::uint64_t look_clock();

// The Linux Mumble the last look found, if it still runs, or the one that
// listens on its socket, into the look; false when neither (what the
// socket's place held is then in the look).
bool wine_linux_mumble(mumble_look::Scratch& s);

// The rest of a look at a Linux Mumble: the record's name, the game's
// sandbox, a part of the Linux processes when none was FOUND (from the
// listing the last look stopped in), and Mumble's settings. STARTED: when
// the look began, by look_clock.
void wine_linux_look(mumble_look::Scratch& s, bool found, std::uint64_t started);

// At close: lets go of what a look keeps for the next.
void wine_look_release();

}  // namespace quillop

#pragma GCC visibility pop
