// What quillop-monitor does with a link record, apart from its command line:
// read the record safely, decode one sample, print it as a table or as JSON.
// A library of its own so its tests and its fuzz target link the same code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillop_monitor {

using Bytes = std::vector<std::uint8_t>;

// One look at the object behind a name, and what was found there.
struct RecordRead {
    enum class Status { Ok, Missing, NotReadable, WrongSize, Error };
    Status status = Status::Error;
    std::string why;   // one line for the user when not Ok
    Bytes bytes;       // a copy of the whole record when Ok
    uid_t owner = 0;
    mode_t mode = 0;
};

// Opens the object read-only without blocking or following a link, accepts
// only a regular object of the record's size and copies it out with pread,
// so whatever happens to the object meanwhile cannot stop the caller.
RecordRead read_record(const std::string& object);

// Every field of Mumble's Linux record, decoded once. Text fields hold the
// wide characters up to their first zero, unchecked.
struct LinkSample {
    std::uint32_t version = 0, tick = 0;
    float avatar_position[3]{}, avatar_front[3]{}, avatar_top[3]{};
    float camera_position[3]{}, camera_front[3]{}, camera_top[3]{};
    std::u32string name, identity, description;
    std::uint32_t context_len = 0;
    std::string context;   // the bytes Mumble takes: context_len, at most 255
};

// `record` is a whole record (RecordRead::bytes when Ok).
LinkSample decode(const Bytes& record);

// What the monitor knows about a sample beside the record itself.
struct Look {
    std::string object;
    uid_t owner = 0, user = 0;   // the object's owner, and who is looking
    mode_t mode = 0;
    bool live_known = false;     // set once a watch has an earlier sample
    bool alive = false;          // the tick moved since then
    double rate = 0;             // ticks per second since then
};

// The user's own record, private to them, needs no remark; anything else
// gets one line saying whose it is and who can read it.
std::string ownership_warning(const Look& look);

// A way of showing samples: the table for people, JSON for scripts. Both
// print printable ASCII and newlines only.
struct Printer {
    std::string (*sample)(const Look& look, const LinkSample& s);
    std::string (*problem)(const std::string& object, const std::string& why);
    bool summary;   // whether a watch ends with a summary line
};

extern const Printer kTablePrinter;
extern const Printer kJsonPrinter;

}  // namespace quillop_monitor
