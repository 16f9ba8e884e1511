// The Linux side of the peer table: Mumble 1.3's reader or Mumble 1.5's
// plugin, one per executable, and the user's link object in /dev/shm. The
// game is the Linux module in this process, its clock the shim's, so the
// restart cases run in simulated time; or (QUILLOP_GAME_UNDER_WINE) the
// Windows module in a game under Wine, whose clock each call carries.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "game.h"
#include "link_record.h"
#include "mumble_peer.h"
#include "mumble_reader.h"
#ifdef QUILLOP_GAME_UNDER_WINE
#include "wine_game.h"
#else
#include "libc_shim.h"
#endif

namespace quillop_test {

using namespace quillop;

inline std::vector<Peer> peers() {
#ifdef QUILLOP_GAME_UNDER_WINE
    const std::string game = std::string(" and the Windows module under Wine (") + QUILLOP_WINE_MODULE_NAME + ")";
#else
    const std::string game;
#endif
#ifdef QUILLOP_PEER_PLUGIN
    const std::string path = mumble_plugin_path();
    return {{"Mumble " + mumble_version(path) + " link plugin" + game, [path] { return start_mumble_plugin(path); }}};
#else
    const std::string path = mumble_reader_path();
    return {{"Mumble " + mumble_version(path) + " link reader" + game, [path] { return start_mumble_reader(path); }}};
#endif
}

const std::string kLinkObject = "/dev/shm/MumbleLink." + std::to_string(static_cast<int>(getuid()));

// Mumble removes the name when it quits cleanly, whoever made the object.
constexpr bool kQuitRemovesTheName = true;

inline bool link_object_exists() {
    struct stat st;
    return stat(kLinkObject.c_str(), &st) == 0;
}

inline void remove_link_object() { unlink(kLinkObject.c_str()); }

// The record's mode and owner, for the test's output.
inline std::string record_facts() {
    struct stat st;
    if (stat(kLinkObject.c_str(), &st) != 0) return kLinkObject + ": missing";
    char text[160];
    std::snprintf(text, sizeof text, "%s: mode %04o, owner %d, %lld bytes, %d name(s)", kLinkObject.c_str(),
                  static_cast<unsigned>(st.st_mode & 07777), static_cast<int>(st.st_uid), static_cast<long long>(st.st_size),
                  static_cast<int>(st.st_nlink));
    return text;
}

// What Mumble finds in the record now, and where this process maps the
// object (one marked "(deleted)" is no longer the one under the name), for
// a test that says why Mumble did not link.
inline std::string record_state() {
    const RecordLayout& l = kLinuxRecord;
    Bytes b(l.size);
    // Through the stream, not open(), which this executable's shim counts.
    std::ifstream file(kLinkObject, std::ios::binary);
    const bool read = file.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size())).good();
    std::string s = read ? "version " + std::to_string(get_u32(b, l.uiVersion)) + ", tick " + std::to_string(get_u32(b, l.uiTick)) +
                               ", name \"" + get_text(l, b, l.name, 256) + "\""
                         : kLinkObject + " unreadable";
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(kLinkObject) != std::string::npos) s += "; mapped here: " + line.substr(line.find('/'));
    return s;
}

inline bool record_is_private() {
    struct stat st;
    return stat(kLinkObject.c_str(), &st) == 0 && (st.st_mode & 077) == 0 && st.st_uid == getuid();
}

#ifdef QUILLOP_GAME_UNDER_WINE
// Under Wine the module attaches only to the record Mumble makes.
constexpr bool kGameWaitsForMumble = true;
using Game = WineGame;
inline Game make_game() { return Game(); }
inline long long& game_clock_ns() { return wine_game_clock_ns(); }
inline void real_game_clock() { wine_game_clock_ns() = -1; }
#else
constexpr bool kGameWaitsForMumble = false;
using Game = InProcessGame;
inline Game make_game() { return Game(QUILLOP_MODULE_PATH); }
inline long long& game_clock_ns() { return libc_shim.clock_ns; }
inline void real_game_clock() { libc_shim.clock_ns = -1; }
#endif

}  // namespace quillop_test
