// The rules for a Linux Mumble, whichever module looks: the Linux module
// natively, and the Windows module under Wine (Proton) beside a Linux
// Mumble. Where Mumble listens, which process is the player's Mumble, which
// record it maps and what its map tells of its version, which settings
// file is its own, and whether the game sits in a sandbox. Pure functions
// over the bytes the platform read with its one bounded Linux-file reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mumble/settings.h"
#include "mumble/verdict.h"

namespace mumble_look {

// Mumble's own socket: $XDG_RUNTIME_DIR/MumbleSocket, or ~/.MumbleSocket when
// XDG_RUNTIME_DIR is unset; a Snap's Mumble keeps its runtime folder in
// $XDG_RUNTIME_DIR/snap.mumble. Only absolute folders are used.
using LinuxPath = Text<320>;
struct SocketPlace {
    LinuxPath path;
    const char* shown;   // for the player, without the home's or the user's path
};
constexpr unsigned kSocketPlaces = 2;

// The places to try, in order, into PLACES; how many.
unsigned socket_places(const char* runtime_dir, const char* home, SocketPlace (&places)[kSocketPlaces]);

// Whether a process's comm (as /proc/<pid>/comm reads, N bytes) is Mumble's.
bool is_mumble_comm(const char* comm, std::size_t n);

// Whether a process's executable (its /proc/<pid>/exe, N bytes) is a
// Flatpak's, which runs from /app.
bool is_flatpak_exe(const char* exe, std::size_t n);

// The record as the lines of a memory map name it: its device and inode
// where the platform knows them (a Mumble in a chroot or another mount
// namespace sees the same object under another path, and a removed record
// keeps its numbers), else its path, which must end the line.
struct RecordId {
    bool numbers;
    std::uint32_t major, minor;
    std::uint64_t inode;
    const char* path;
};

// From a stat's st_dev and st_ino.
RecordId record_by_numbers(std::uint64_t dev, std::uint64_t inode);

// What a process's memory map (its N bytes, as read) tells: whether it maps
// the record, and its version, into TELL. A line cut at the end of what was
// read is not looked at.
Flag scan_map(const char* text, std::size_t n, const RecordId& record, VersionTell& tell);

// Whether a listening Unix stream socket is bound at PATH, from the text of
// /proc/net/unix (N bytes): how a look that cannot connect (under Wine)
// tells a live socket from a stale file.
bool unix_listener(const char* text, std::size_t n, const char* path);

// The real user id on the "Uid:" line of a /proc status file's N bytes;
// false when there is none. Mumble names its record after the real one.
bool status_uid(const char* text, std::size_t n, std::uint32_t& uid);

// The game's own sandbox: Snap sets SNAP; Flatpak names what it shares in
// /.flatpak-info ("devices=" in [Context]; only "shm" shares the host's
// /dev/shm). INFO is that file's N bytes, or null when it is not there.
Sandbox sandbox_of(bool snap, bool flatpak, const char* info, std::size_t n);

// The rest of PATH under HOME (the home as "~"), or null when PATH is not
// under it; a home of "/" hides nothing.
const char* under_home(const char* path, const char* home);

// A /proc entry's pid; 0 for an entry that is no process.
std::uint32_t pid_of(const char* name);

// /proc/PID/NAME, into P.
using ProcPath = Text<48>;
void proc_path(std::uint32_t pid, const char* name, ProcPath& p);

// Where Mumble keeps its settings, in the order a look tries them: a
// Flatpak's Mumble's own folder alone when that is the Mumble found; Qt's
// config folder (XDG_CONFIG_HOME when absolute, else ~/.config) alone for
// another Mumble found; both, Qt's first, when none was. Each folder holds
// mumble_settings.json (1.4 and later), read before Qt's INI file (1.3, and
// what 1.4 and later take over once).
struct SettingsPlaces {
    LinuxPath folder[2], shown[2];
    bool flatpak[2];
    unsigned count;
};
constexpr const char* kSettingsFiles[] = {"/Mumble/Mumble/mumble_settings.json", "/Mumble/Mumble.conf"};

// False when HOME is unusable, with the reason in PROBLEM.
bool settings_places(const char* home, const char* config_home, const Look& l, SettingsPlaces& p, const char*& problem);

// Settings file WHICH (an index of kSettingsFiles) in place P: its PATH, and
// the name the player is SHOWN.
void settings_file(const SettingsPlaces& places, unsigned p, int which, LinuxPath& path, LinuxPath& shown);

// No settings file in any of the places: the look says where it looked.
void no_settings(Look& l, const SettingsPlaces& p);

// What a socket place held when no Mumble answered there (FOUND), into
// the look: the first place's, unless it held nothing and a later one did.
void tell_socket(Look& l, const char* found, bool first);

// A settings file as its reader last found it, so that a look reads and
// parses it again only when it changed: its identity, size and times.
struct FileStamp {
    std::uint64_t device, inode, size, modified, changed;
};
bool same_stamp(const FileStamp& a, const FileStamp& b);

struct SettingsMemo {
    bool kept;
    FileStamp stamp;
    Text<512> path;      // as found, for the next look to compare
    Text<512> shown;
    bool flatpak;
    MumbleSettings settings;
    Text<192> why;
};

// Into the look, from the memo (whose path and stamp the caller compared).
void memo_restore(const SettingsMemo& m, Look& l);
// The look's settings into the memo, found at PATH with STAMP.
void memo_keep(SettingsMemo& m, const Look& l, const char* path, const FileStamp& stamp, bool flatpak);

}  // namespace mumble_look
