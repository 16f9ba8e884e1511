// Mumble's link plugin of the C plugin interface (Mumble 1.4 and later; on
// Linux liblink.so from Debian 13's mumble package, on Windows link.dll built
// from that package's source), driven the way Mumble's plugin manager drives
// it: mumble_init when Mumble starts, mumble_initPositionalData until it
// links, mumble_fetchPositionalData while linked until it says no, then
// mumble_shutdownPositionalData, and mumble_shutdown when Mumble quits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mumble_peer.h"

namespace quillop {

// How the plugin hands Mumble a text: it keeps the bytes, Mumble copies them.
struct MumbleStringWrapper {
    const char* data;
    std::size_t size;
    bool needsReleasing;
};

class MumblePlugin : public MumblePeer {
public:
    explicit MumblePlugin(const std::string& path);
    ~MumblePlugin() override;
    MumblePlugin(const MumblePlugin&) = delete;
    MumblePlugin& operator=(const MumblePlugin&) = delete;

    bool link() override;
    bool fetch(PeerFetch& out) override;
    // What Mumble puts before the context it sends its server: the record's
    // name, as the plugin read it when it linked.
    std::string game() override;
    std::string game_description() override;

private:
    void* handle_ = nullptr;
    bool initialised_ = false, linked_ = false;
    std::int32_t (*init_)(std::uint32_t) = nullptr;
    void (*shutdown_)() = nullptr;
    std::uint8_t (*init_positional_)(const char* const*, const std::uint64_t*, std::size_t) = nullptr;
    bool (*fetch_positional_)(float*, float*, float*, float*, float*, float*, const char**, const char**) = nullptr;
    void (*shutdown_positional_)() = nullptr;
    MumbleStringWrapper (*context_prefix_)() = nullptr;
    MumbleStringWrapper (*description_)() = nullptr;
};

}  // namespace quillop
