// Under Wine with a way into the Linux file system: the Linux record and the
// Linux files the Windows parts read (linux_record.cpp).
#pragma once

#include <windows.h>

#include <cstdint>

#include "mumble/linux_mumble.h"
#include "platform.h"

#pragma GCC visibility push(hidden)

namespace quillop {

// Wine's name for the Linux root, the player's Linux user id, and the Linux
// record as the player knows it; set by wine_linux_detect.
extern const wchar_t* wine_linux_root;
extern std::uint32_t wine_linux_user;
extern char link_linux_name[40];

// Whether a way into the Linux file system leads to the player's Linux
// record; sets the names above when it does.
bool wine_linux_detect();

// The one Linux file reader under Wine: up to SIZE - 1 bytes of the Linux
// file at LINUX_PATH, through Wine's name PREFIX for the Linux root, ended
// by a zero. The system's error when it cannot be opened; ERROR_BAD_FILE_TYPE
// for no regular file (a FIFO, a device), ERROR_MORE_DATA when there was
// more, and, with STAMP (which gets the file's identity), ERROR_RETRY when
// the file changed while it was read.
DWORD read_linux_file(const wchar_t* prefix, const char* linux_path, char* text, DWORD size, DWORD& length,
                      mumble_look::FileStamp* stamp = nullptr);

// The size and times of the Linux file at LINUX_PATH, without opening it;
// false with the system's error when there is none.
bool linux_file_stamp(const wchar_t* prefix, const char* linux_path, mumble_look::FileStamp& stamp);

// Whether the Linux folder at LINUX_PATH is the player's own: Wine cannot
// open a socket, nor ask its peer, so the folder Mumble's socket lies in
// stands for it (only its owner makes files in the player's runtime folder
// or home).
bool linux_folder_is_players(const char* linux_path);

// The player's Linux HOME, as Wine hands it to its programs; false when it
// does not say.
bool wine_home(char (&home)[260]);

// How fs.protected_symlinks reads, for a reason; true only when it is 1.
bool linux_symlinks_guarded(LinkReason& state);

// Attaches the Linux record, or says why not in WHY.
LinuxLinkedMem* linux_record_attach(LinkReason& why);

// Closes the Linux record's file, if open; link_release unmaps the view.
void wine_record_release();

}  // namespace quillop

#pragma GCC visibility pop
