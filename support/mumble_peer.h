// Mumble with one of its link readers, as the peer tests drive it: making a
// peer is Mumble starting (the reader is loaded afresh, since it keeps its
// state in statics), destroying it is Mumble quitting cleanly. Both readers
// behind this one shape: Mumble 1.3's (mumble_reader.h) and the link plugin
// of Mumble 1.4 and later (mumble_plugin.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quillop {

// What Mumble takes from the record on one read.
struct PeerFetch {
    float avatar_pos[3], avatar_front[3], avatar_top[3];
    float camera_pos[3], camera_front[3], camera_top[3];
    std::string context;    // the bytes Mumble passes on
    std::string identity;   // UTF-8
};

class MumblePeer {
public:
    virtual ~MumblePeer() = default;
    // Why Mumble could not load the reader; "" when it did.
    const std::string& error() const { return error_; }
    // One of Mumble's tries to link to a game, which it makes about once a
    // second while it is not linked; true once linked.
    virtual bool link() = 0;
    // One of Mumble's reads while linked, about fifty a second; false when
    // Mumble lets go of the game (it tries to link again after that).
    virtual bool fetch(PeerFetch& out) = 0;
    // The linked game's name and description as Mumble shows them to the
    // player; "" when this reader does not pass them on.
    virtual std::string game() { return ""; }
    virtual std::string game_description() { return ""; }

protected:
    std::string error_;
};

// One Mumble that the peer tests start, under the name they print
// ("Mumble 1.5.735 link plugin (Windows)").
struct Peer {
    std::string name;
    std::function<std::unique_ptr<MumblePeer>()> start;
};

std::unique_ptr<MumblePeer> start_mumble_reader(const std::string& path);   // Mumble 1.3
std::unique_ptr<MumblePeer> start_mumble_plugin(const std::string& path);   // Mumble 1.4 and later

// The Mumble version whose package the reader at `path` came from, which
// scripts/setup keeps beside it in mumble.version; "unknown" without one.
std::string mumble_version(const std::string& path);

// Where scripts/setup puts Mumble 1.5's link plugin.
std::string mumble_plugin_path();

// A wide string as UTF-8.
std::string utf8(const std::wstring& text);

}  // namespace quillop
