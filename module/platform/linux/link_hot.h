// Linux: what Link's hot path needs of the record's part inline, so that it
// costs a decrement and compiles as one with Link (platform.h says what each
// is). The rest is in link_attach.cpp.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#pragma GCC visibility push(hidden)

namespace quillop {

// The attached object's descriptor, kept so that link_lost can ask whether
// the name still leads to it; -1 while unattached.
extern int link_fd;

// Lets go of the mapping and the descriptor; the object and its name stay
// for Mumble.
inline void link_release() {
    if (link != nullptr) munmap(link, sizeof(LinkedMem));
    if (link_fd >= 0) close(link_fd);
    link = nullptr;
    link_fd = -1;
}

// Whether the record's name has gone, once link_check_due says it is time.
__attribute__((noinline, cold)) bool link_unlinked();

// True when the attached object is no longer the one Mumble finds by name.
// Only every so many calls read the clock, so a call costs a decrement.
inline bool link_lost() { return --link_countdown == 0 && link_unlinked(); }

// The record is always this platform's own here.
constexpr bool link_writes_linux_record = false;

}  // namespace quillop

#pragma GCC visibility pop
