// The test executable's own getuid, open, __lxstat64, __fxstat64 (the module's
// lstat and fstat), fchmod, ftruncate, posix_fallocate, mmap, munmap, close
// and clock_gettime. The module, loaded into this process, binds to these
// before libc's, so a test can count what it calls, fake the user id and the
// clock, point the link object's name at a private one and make any step
// fail.
#pragma once

#include <string>
#include <vector>

namespace quillop_test {

enum class Step { None, ShmOpen, Fstat, Fchmod, Ftruncate, Fallocate, Mmap, MmapNull };

struct LibcShim {
    // Inputs.
    long long uid = -1;             // getuid's answer; -1 for the real one
    std::string shm_name;           // opens this instead of any link object's name; "" to pass through
    Step fail = Step::None;         // the step that fails (EACCES, ENOSPC, MAP_FAILED, null address...)
    long long clock_ns = -1;        // CLOCK_MONOTONIC_COARSE's answer; -1 for the real one

    // What happened.
    std::vector<std::string> opened;   // link object names the module opened, "/MumbleLink.<uid>"
    int shm_opens = 0, fstats = 0, fchmods = 0, ftruncates = 0, fallocates = 0, mmaps = 0, munmaps = 0;
    int clock_reads = 0;               // of CLOCK_MONOTONIC_COARSE
    std::vector<int> shm_fds;          // descriptors those opens returned
    std::vector<int> live;             // of those, the ones still open
    std::vector<void*> mapped;         // mappings of those still in place
    std::vector<long long> truncated_to;

    void reset() { *this = LibcShim{}; }
};

extern LibcShim libc_shim;

// How many descriptors this process has open now.
int open_descriptors();

// How many mappings of this file /proc/self/maps lists now.
int mappings_of(const std::string& path);

}  // namespace quillop_test
