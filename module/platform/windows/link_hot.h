// Windows: what Link's hot path needs of the record's part (platform.h says
// what each is); link_attach.cpp and, under Wine, wine/linux_record.cpp
// define them.
#pragma once

#pragma GCC visibility push(hidden)

namespace quillop {

// True when the record is the Linux one, in the Linux layout: under Wine
// with a way into the Linux file system. Defined here, in every part, so
// that the hot path reads it as its own rather than through a pointer.
inline bool link_writes_linux_record;

void link_release();

// Whether the Linux record's name has gone, once link_check_due says it is
// time (wine/linux_record.cpp).
__attribute__((noinline, cold)) bool link_unlinked();

// The Windows mapping lives on through our own handle, so a restarted
// Mumble finds the very one we write into: nothing is ever lost there.
inline bool link_lost() { return link_writes_linux_record && --link_countdown == 0 && link_unlinked(); }

}  // namespace quillop

#pragma GCC visibility pop
