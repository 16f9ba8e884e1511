// Windows: what the record's part, the look and the Wine part share.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "platform.h"

#pragma GCC visibility push(hidden)

namespace quillop {

// Which record this module writes: decided once, by link_detect.
enum class LinkTarget : unsigned char { Unknown, Windows, Wine, Linux };
extern LinkTarget link_target;

// Native Windows, or Wine without a way into the Linux file system: the
// mapping "MumbleLink". Wine with one: the player's Linux record.
void link_detect();

// The attached mapping's handle, closed with the view when the module lets go.
extern HANDLE link_mapping;

// The system's text for an error, in English where it has one (else in
// the system's own language), in UTF-8 whatever the code page.
void append_error(LinkReason& why, DWORD error);

// TEXT onto DST at AT, ended by a zero.
void append_wide(wchar_t* dst, std::size_t& at, const wchar_t* text);

// A then B into DST (ROOM characters); false when they do not fit.
bool join_wide(wchar_t* dst, std::size_t room, const wchar_t* a, const wchar_t* b);

// The system's text for ERROR onto the look's words T.
template <std::uint32_t N>
void add_error(text::Text<N>& t, DWORD error) {
    LinkReason why;
    explain(why, "");
    append_error(why, error);
    text::add(t, why.text);
}

// The tick count is read from memory the system keeps up to date: no call
// into the kernel or the Wine server.
inline std::uint32_t tick_ms() { return static_cast<std::uint32_t>(GetTickCount()); }

}  // namespace quillop

#pragma GCC visibility pop
