// The Linux side of the peer table: Mumble 1.3's reader or Mumble 1.5's
// plugin, one per executable, and the user's link object in /dev/shm. The
// game's clock is the shim's, so the restart cases run in simulated time.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "libc_shim.h"
#include "mumble_peer.h"
#include "mumble_reader.h"

namespace quillop_test {

using namespace quillop;

inline std::vector<Peer> peers() {
#ifdef QUILLOP_PEER_PLUGIN
    const std::string path = mumble_plugin_path();
    return {{"Mumble " + mumble_version(path) + " link plugin", [path] { return start_mumble_plugin(path); }}};
#else
    const std::string path = mumble_reader_path();
    return {{"Mumble " + mumble_version(path) + " link reader", [path] { return start_mumble_reader(path); }}};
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

inline long long& game_clock_ns() { return libc_shim.clock_ns; }
inline void real_game_clock() { libc_shim.clock_ns = -1; }

}  // namespace quillop_test
