// A host of the module written from the game's published slot numbers and
// offsets alone, so a fault in the module's own declarations cannot hide in
// a host built from the same declarations. The checks are in witness.cpp;
// loading the module and reaching the link record are per platform.
#pragma once

#include <cstddef>

// Only ever handled by pointer: the host's Lua state, as the module sees it.
struct lua_State;
using EntryPoint = int (*)(lua_State*);

namespace witness {

// Where this platform's link record keeps what the module writes.
struct RecordLayout {
    std::size_t size;
    std::size_t camera_position;
    std::size_t context_len;
    std::size_t context;
};
extern const RecordLayout kRecord;

// The record as it stands now, mapped read-only on first success and kept;
// null while there is no record of the full size.
const unsigned char* record_view();

// Puts something that is no link record at the record's name, so the next
// attach fails; false when the name is taken by a record already (a running
// Mumble's), which is left alone.
bool block_record();
void unblock_record();

// Undoes what the run left behind: the record, if the run created it.
void clean_up();

// Every check, against the module's gmod13_open; returns the number of
// failures, each already printed on a line of its own.
int run(EntryPoint gmod13_open);

// What the run is doing now, for the platform's crash report.
const char* step();

// Prints one failure line.
void fail(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace witness
