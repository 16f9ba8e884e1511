// Mumble's link plugin of the C plugin interface (Mumble 1.4 and later;
// liblink.so from Debian 13's mumble package), driven the way Mumble's
// plugin manager drives it: mumble_init when Mumble starts,
// mumble_initPositionalData until it links, mumble_fetchPositionalData while
// linked until it says no, then mumble_shutdownPositionalData, and
// mumble_shutdown when Mumble quits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mumble_peer.h"

namespace quillop {

class MumblePlugin : public MumblePeer {
public:
    explicit MumblePlugin(const std::string& path);
    ~MumblePlugin() override;
    MumblePlugin(const MumblePlugin&) = delete;
    MumblePlugin& operator=(const MumblePlugin&) = delete;

    bool link() override;
    bool fetch(PeerFetch& out) override;

private:
    void* handle_ = nullptr;
    bool initialised_ = false, linked_ = false;
    std::int32_t (*init_)(std::uint32_t) = nullptr;
    void (*shutdown_)() = nullptr;
    std::uint8_t (*init_positional_)(const char* const*, const std::uint64_t*, std::size_t) = nullptr;
    bool (*fetch_positional_)(float*, float*, float*, float*, float*, float*, const char**, const char**) = nullptr;
    void (*shutdown_positional_)() = nullptr;
};

}  // namespace quillop
