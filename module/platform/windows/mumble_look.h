// Windows: looks at the player's Mumble for quillop.Mumble() (placeholder
// until the Windows look is written).
#pragma once

#include <windows.h>

#include "mumble_settings.h"

namespace {

using mumble_look::Scratch;

Scratch* mumble_scratch() {
    return static_cast<Scratch*>(VirtualAlloc(nullptr, sizeof(Scratch), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}
void mumble_scratch_release(Scratch* s) { VirtualFree(s, 0, MEM_RELEASE); }

void mumble_look_here(Scratch& s) {
    mumble_look::look_clear(s.look, mumble_look::Platform::Windows);
    s.look.process_problem = "the Windows module does not look yet";
}

}  // namespace
