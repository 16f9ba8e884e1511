// The Windows side of the peer table: Mumble 1.5's Windows link plugin in a
// process of its own beside the game's, under the same Wine server; the
// 32-bit suite also drives the 64-bit one, as most players run the 32-bit
// game with a 64-bit Mumble. The link object is the file mapping
// "MumbleLink"; the module reads no clock, so the game's is the test's own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "game.h"
#include "import_patch.h"
#include "link_object.h"
#include "mumble_peer.h"
#include "mumble_process.h"

namespace quillop_test {

using namespace quillop;

inline std::vector<Peer> peers() {
    const std::string plugin = mumble_plugin_path();
    std::vector<Peer> p;
#ifdef QUILLOP_MUMBLE_PEER_64
    p.push_back({"Mumble " + mumble_version(plugin) + " link plugin (Windows, 32-bit)",
                 [plugin] { return start_mumble_process(QUILLOP_MUMBLE_PEER, plugin); }});
    const std::string plugin64 = QUILLOP_MUMBLE_PLUGIN_64;
    p.push_back({"Mumble " + mumble_version(plugin64) + " link plugin (Windows, 64-bit)",
                 [plugin64] { return start_mumble_process(QUILLOP_MUMBLE_PEER_64, plugin64); }});
#else
    p.push_back({"Mumble " + mumble_version(plugin) + " link plugin (Windows)",
                 [plugin] { return start_mumble_process(QUILLOP_MUMBLE_PEER, plugin); }});
#endif
    return p;
}

const std::string kLinkObject = "the file mapping MumbleLink";

// The mapping lives on while the game holds it: nothing tells the game that
// Mumble has gone and come back.
constexpr bool kQuitRemovesTheName = false;

inline bool link_object_exists() { return link_exists(); }

inline void remove_link_object() {}

// The Windows mapping has no mode or owner to check.
inline std::string record_facts() { return kLinkObject; }
inline bool record_is_private() { return true; }

// What Mumble finds in the record now, for a test that says why Mumble did
// not link.
inline std::string record_state() {
    const LinkView view = LinkView::open();
    if (!view.ok()) return kLinkObject + " cannot be opened";
    const RecordLayout& l = kWindowsRecord;
    const Bytes b = view.bytes();
    return "version " + std::to_string(get_u32(b, l.uiVersion)) + ", tick " + std::to_string(get_u32(b, l.uiTick)) + ", name \"" +
           get_text(l, b, l.name, 256) + "\"";
}

// The Windows mapping, as under a Wine without a way into the Linux file
// system: the Linux suite drives this module under Wine beside a Linux Mumble.
constexpr bool kGameWaitsForMumble = false;
using Game = InProcessGame;
inline Game make_game() {
    return Game(QUILLOP_MODULE_PATH, [](LoadedModule& m) { hide_linux_side(static_cast<HMODULE>(m.handle)); });
}

inline long long& game_clock_ns() {
    static long long ns = 0;
    return ns;
}
inline void real_game_clock() {}

}  // namespace quillop_test
