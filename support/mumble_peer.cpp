/*
 * Makes the plugin-based peer, finds which Mumble version a reader came from, and turns wide
 * strings into the UTF-8 that PeerFetch carries.
 */
#include "mumble_peer.h"

#include <cstdint>
#include <cstring>
#include <fstream>

#include "mumble_plugin.h"

namespace quillop {

std::unique_ptr<MumblePeer> start_mumble_plugin(const std::string& path) { return std::make_unique<MumblePlugin>(path); }

std::string mumble_version(const std::string& path) {
    // The + 1 keeps the separator; a path without one gives npos, which wraps to 0, so the bare
    // file name is opened in the working directory.
    std::ifstream file(path.substr(0, path.find_last_of("/\\") + 1) + "mumble.version");
    std::string version;
    return std::getline(file, version) && !version.empty() ? version : "unknown";
}

std::string mumble_plugin_path() { return QUILLOP_MUMBLE_PLUGIN; }

std::string utf8(const std::wstring& text) {
    std::string s;
    for (wchar_t wc : text) {
        const auto c = static_cast<std::uint32_t>(wc);
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xc0 | c >> 6);
            s += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: U+263A gives 0xe2, 0x98, 0xba.
            s += static_cast<char>(0xe0 | c >> 12);
            s += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            s += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            s += static_cast<char>(0xf0 | c >> 18);
            s += static_cast<char>(0x80 | (c >> 12 & 0x3f));
            s += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            s += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return s;
}

}  // namespace quillop
