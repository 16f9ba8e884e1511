#include "mumble_peer.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "mumble_plugin.h"
#include "mumble_reader.h"

namespace quillop {

namespace {

// Mumble 1.3: trylock until it links, fetch while linked until it says no,
// then unlock.
class ReaderPeer : public MumblePeer {
public:
    explicit ReaderPeer(const std::string& path) {
        if (void* old = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(old);
            error_ = path + " is still loaded from an earlier start";
            return;
        }
        reader_ = std::make_unique<MumbleReader>(path);
        error_ = reader_->error();
    }

    ~ReaderPeer() override {
        if (linked_) reader_->unlock();
    }

    bool link() override {
        if (!linked_) linked_ = reader_->trylock() == 1;
        return linked_;
    }

    bool fetch(PeerFetch& f) override {
        if (!linked_) return false;
        MumbleFetch m{};
        if (reader_->fetch(m) != 1) {
            reader_->unlock();
            linked_ = false;
            return false;
        }
        std::memcpy(f.avatar_pos, m.avatar_pos, sizeof m.avatar_pos);
        std::memcpy(f.avatar_front, m.avatar_front, sizeof m.avatar_front);
        std::memcpy(f.avatar_top, m.avatar_top, sizeof m.avatar_top);
        std::memcpy(f.camera_pos, m.camera_pos, sizeof m.camera_pos);
        std::memcpy(f.camera_front, m.camera_front, sizeof m.camera_front);
        std::memcpy(f.camera_top, m.camera_top, sizeof m.camera_top);
        f.context = m.context;
        f.identity = utf8(m.identity);
        return true;
    }

    std::string game() override { return linked_ ? utf8(reader_->shortname()) : ""; }
    std::string game_description() override { return linked_ ? utf8(reader_->longdesc()) : ""; }

private:
    std::unique_ptr<MumbleReader> reader_;
    bool linked_ = false;
};

}  // namespace

std::unique_ptr<MumblePeer> start_mumble_reader(const std::string& path) { return std::make_unique<ReaderPeer>(path); }

std::unique_ptr<MumblePeer> start_mumble_plugin(const std::string& path) { return std::make_unique<MumblePlugin>(path); }

std::string mumble_version(const std::string& path) {
    std::ifstream file(path.substr(0, path.rfind('/') + 1) + "mumble.version");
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
