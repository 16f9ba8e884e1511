// Mumble's own link reader (liblink.so from Debian's mumble package), driven
// the way the Mumble client drives it: load it, trylock, fetch.
#pragma once

#include <string>

namespace quillop {

struct MumbleFetch {
    float avatar_pos[3], avatar_front[3], avatar_top[3];
    float camera_pos[3], camera_front[3], camera_top[3];
    std::string context;
    std::wstring identity;
};

class MumbleReader {
public:
    // Loading the reader opens (and, if missing, creates) the user's link object.
    explicit MumbleReader(const std::string& path);
    ~MumbleReader();
    MumbleReader(const MumbleReader&) = delete;
    MumbleReader& operator=(const MumbleReader&) = delete;

    const std::string& error() const { return error_; }
    // 1 when a linked game has written since the last look.
    int trylock();
    int fetch(MumbleFetch& out);
    void unlock();
    std::wstring longdesc();
    std::wstring shortname();

private:
    void* handle_ = nullptr;
    struct Plugin* plugin_ = nullptr;
    std::string error_;
};

// Where scripts/setup unpacks the reader.
std::string mumble_reader_path();

}  // namespace quillop
