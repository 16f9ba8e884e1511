/*
 * Loads a Mumble 1.3 link reader and calls it through the table of function pointers that
 * getMumblePlugin returns. MumbleReader passes calls straight on and keeps no link state;
 * ReaderPeer adds that state and fits the reader to MumblePeer. Error() must be checked first,
 * because after a failed load there is no table to call through.
 */
#include "mumble_reader.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>

#include "mumble_peer.h"

namespace quillop {

// The reader's plugin record, in the order the library lays it out.
struct Plugin {
    // Not read here, but it has to stay: dropping a field would shift all those after it away from
    // the library's layout.
    unsigned int magic;
    const std::wstring* description;
    const std::wstring* shortname;
    void (*about)(void*);
    void (*config)(void*);
    int (*trylock)();
    void (*unlock)();
    std::wstring (*longdesc)();
    // The strings cross the library boundary as C++ objects, so both sides must use the same
    // standard library layout.
    int (*fetch)(float*, float*, float*, float*, float*, float*, std::string&, std::wstring&);
};

MumbleReader::MumbleReader(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        error_ = dlerror();
        return;
    }
    auto get = reinterpret_cast<Plugin* (*)()>(dlsym(handle_, "getMumblePlugin"));
    if (!get) {
        error_ = path + " has no getMumblePlugin";
        return;
    }
    plugin_ = get();
}

MumbleReader::~MumbleReader() {
    if (handle_) dlclose(handle_);
}

int MumbleReader::trylock() { return plugin_->trylock(); }

int MumbleReader::fetch(MumbleFetch& f) {
    return plugin_->fetch(f.avatar_pos, f.avatar_front, f.avatar_top, f.camera_pos, f.camera_front, f.camera_top, f.context,
                          f.identity);
}

void MumbleReader::unlock() { plugin_->unlock(); }

std::wstring MumbleReader::longdesc() { return plugin_->longdesc(); }

std::wstring MumbleReader::shortname() { return *plugin_->shortname; }

namespace {

// Mumble 1.3: trylock until it links, fetch while linked until it says no,
// then unlock.
class ReaderPeer : public MumblePeer {
public:
    explicit ReaderPeer(const std::string& path) {
        // A handle from this probe is a reference of its own and is closed before returning.
        if (void* old = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(old);
            error_ = path + " is still loaded from an earlier start";
            return;
        }
        reader_ = std::make_unique<MumbleReader>(path);
        error_ = reader_->error();
    }

    ~ReaderPeer() override {
        // Runs before reader_ is destroyed, so the library is still loaded when unlock is called.
        if (linked_) reader_->unlock();
    }

    bool link() override {
        // Trylock is not repeated while linked, so each success is matched by one unlock.
        if (!linked_) linked_ = reader_->trylock() == 1;
        return linked_;
    }

    bool fetch(PeerFetch& f) override {
        if (!linked_) return false;
        // Read into a separate record because the identity is a wide string here; f also stays
        // untouched when the read fails.
        MumbleFetch m{};
        if (reader_->fetch(m) != 1) {
            // Any result but 1 lets go of the game, and the next link() starts again from trylock.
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

std::string mumble_reader_path() { return QUILLOP_MUMBLE_READER; }

}  // namespace quillop
