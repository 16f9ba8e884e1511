// Windows: what the record's part, the look and the Wine part share.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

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

// advapi32, which the DLL does not import: Wine and Windows both load it
// into every process that runs a game. Looked up once.
HMODULE advapi32();

// The tick count is read from memory the system keeps up to date: no call
// into the kernel or the Wine server.
inline std::uint32_t tick_ms() { return static_cast<std::uint32_t>(GetTickCount()); }

}  // namespace quillop

#pragma GCC visibility pop
