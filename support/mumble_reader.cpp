#include "mumble_reader.h"

#include <dlfcn.h>

namespace quillop {

// The reader's plugin record, in the order the library lays it out.
struct Plugin {
    unsigned int magic;
    const std::wstring* description;
    const std::wstring* shortname;
    void (*about)(void*);
    void (*config)(void*);
    int (*trylock)();
    void (*unlock)();
    std::wstring (*longdesc)();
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

std::string mumble_reader_path() { return QUILLOP_MUMBLE_READER; }

}  // namespace quillop
