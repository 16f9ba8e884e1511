/*
 * Stands in front of the C library calls with which the module attaches its link object, so that
 * tests can count them, make one fail or change what they see. A wrapper looks up the next
 * definition of its own name and forwards to it whatever it does not handle itself. State is
 * shared through libc_shim: tests set the step to fail, the user id or the clock there, and read
 * the counts afterwards. open puts the link object's descriptor in the live list, and the wrappers
 * that take a descriptor count and fail just those found there, until close takes it out.
 */
#include "libc_shim.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace quillop_test {

LibcShim libc_shim;

int open_descriptors() {
    DIR* d = opendir("/proc/self/fd");
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;   // the directory's own descriptor
}

// Counts lines of the maps file, so a mapping split into several regions counts more than once.
// The path must end its line: looking for /dev/shm/x does not count /dev/shm/x.bait, because
// ".bait" is left over.
int mappings_of(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);) {
        // The path is the last field, "(deleted)" after it once unlinked.
        const std::size_t at = line.find(path);
        if (at == std::string::npos) continue;
        const std::string rest = line.substr(at + path.size());
        if (rest.empty() || rest == " (deleted)") ++n;
    }
    return n;
}

namespace {

// RTLD_NEXT searches the objects loaded after this one, which finds the library's function;
// calling it by name would come straight back to the wrapper. The cast is unchecked, so F must
// match the real signature. Callers keep the result in a local static and look it up once.
template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Where the module opens the user's link object, "/MumbleLink.<uid>". Plain
// arrays: open may be called before any of this file's objects is made.
constexpr char kShmDir[] = "/dev/shm";
constexpr char kLinkPaths[] = "/dev/shm/MumbleLink.";

bool is_link_path(const char* path) { return std::strncmp(path, kLinkPaths, sizeof kLinkPaths - 1) == 0; }

// A failed open is not recorded, so -1 is not found here and anonymous mappings pass through mmap
// uncounted.
bool is_link_fd(int fd) {
    const auto& fds = libc_shim.live;
    return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

}  // namespace
}  // namespace quillop_test

using quillop_test::libc_shim;
using quillop_test::Step;

extern "C" {

uid_t getuid() {
    static auto next = quillop_test::real<uid_t (*)()>("getuid");
    // Zero is a valid override (root), so only a negative value means the real id.
    return libc_shim.uid >= 0 ? static_cast<uid_t>(libc_shim.uid) : next();
}

// The module opens its link object as shm_open would, by its path in
// /dev/shm; every other open passes through untouched.
int open(const char* path, int oflag, ...) {
    static auto next = quillop_test::real<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    // The mode argument exists only with these flags, and reading it otherwise is undefined.
    // O_TMPFILE shares a bit with O_DIRECTORY, hence the comparison with the whole mask.
    if ((oflag & O_CREAT) != 0 || (oflag & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, oflag);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (!quillop_test::is_link_path(path)) return next(path, oflag, mode);

    // Drops the 8 characters of the directory but keeps the slash: /dev/shm/MumbleLink.1000 is
    // recorded as /MumbleLink.1000.
    libc_shim.opened.push_back(path + sizeof quillop_test::kShmDir - 1);
    ++libc_shim.shm_opens;
    if (libc_shim.fail == Step::ShmOpen) {
        errno = EACCES;
        return -1;
    }
    const int fd = next(libc_shim.shm_name.empty() ? path : (quillop_test::kShmDir + libc_shim.shm_name).c_str(), oflag, mode);
    if (fd >= 0) {
        libc_shim.shm_fds.push_back(fd);
        libc_shim.live.push_back(fd);
    }
    return fd;
}

// The module's lstat, as glibc's headers made it before 2.33. It looks up
// who owns a name it may not open: it must find the private object that
// open gave it in the name's place.
int __lxstat64(int layout, const char* path, struct stat64* st) {
    static auto next = quillop_test::real<int (*)(int, const char*, struct stat64*)>("__lxstat64");
    if (!libc_shim.shm_name.empty() && quillop_test::is_link_path(path))
        return next(layout, (quillop_test::kShmDir + libc_shim.shm_name).c_str(), st);
    return next(layout, path, st);
}

// The module's fstat, likewise.
int __fxstat64(int layout, int fd, struct stat64* st) {
    static auto next = quillop_test::real<int (*)(int, int, struct stat64*)>("__fxstat64");
    if (quillop_test::is_link_fd(fd)) {
        ++libc_shim.fstats;
        if (libc_shim.fail == Step::Fstat) {
            errno = EIO;
            return -1;
        }
    }
    return next(layout, fd, st);
}

int fchmod(int fd, mode_t mode) {
    static auto next = quillop_test::real<int (*)(int, mode_t)>("fchmod");
    if (quillop_test::is_link_fd(fd)) {
        ++libc_shim.fchmods;
        if (libc_shim.fail == Step::Fchmod) {
            errno = EPERM;
            return -1;
        }
    }
    return next(fd, mode);
}

int ftruncate(int fd, off_t length) {
    static auto next = quillop_test::real<int (*)(int, off_t)>("ftruncate");
    if (quillop_test::is_link_fd(fd)) {
        ++libc_shim.ftruncates;
        // Noted before the failure check, so a refused call leaves its length here too.
        libc_shim.truncated_to.push_back(length);
        if (libc_shim.fail == Step::Ftruncate) {
            errno = EPERM;
            return -1;
        }
    }
    return next(fd, length);
}

// Returns the error number itself, as POSIX has it.
int posix_fallocate(int fd, off_t offset, off_t length) {
    static auto next = quillop_test::real<int (*)(int, off_t, off_t)>("posix_fallocate");
    if (quillop_test::is_link_fd(fd)) {
        ++libc_shim.fallocates;
        if (libc_shim.fail == Step::Fallocate) return ENOSPC;
    }
    return next(fd, offset, length);
}

// Shares its counter and failing step with posix_fallocate, but reports through errno and -1.
int fallocate(int fd, int mode, off_t offset, off_t length) {
    static auto next = quillop_test::real<int (*)(int, int, off_t, off_t)>("fallocate");
    if (quillop_test::is_link_fd(fd)) {
        ++libc_shim.fallocates;
        if (libc_shim.fail == Step::Fallocate) {
            errno = ENOSPC;
            return -1;
        }
    }
    return next(fd, mode, offset, length);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    static auto next = quillop_test::real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
    if (!quillop_test::is_link_fd(fd)) return next(addr, length, prot, flags, fd, offset);
    ++libc_shim.mmaps;
    if (libc_shim.fail == Step::Mmap) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // Null is not MAP_FAILED, so this looks like success to a caller that tests only for that.
    // Nothing is mapped or recorded.
    if (libc_shim.fail == Step::MmapNull) return nullptr;
    void* p = next(addr, length, prot, flags, fd, offset);
    if (p != MAP_FAILED) libc_shim.mapped.push_back(p);
    return p;
}

int munmap(void* addr, size_t length) {
    static auto next = quillop_test::real<int (*)(void*, size_t)>("munmap");
    auto& mapped = libc_shim.mapped;
    // Matches only the exact start address that mmap returned.
    const auto at = std::find(mapped.begin(), mapped.end(), addr);
    if (at != mapped.end()) {
        ++libc_shim.munmaps;
        mapped.erase(at);
    }
    return next(addr, length);
}

int close(int fd) {
    static auto next = quillop_test::real<int (*)(int)>("close");
    auto& live = libc_shim.live;
    // The system may hand the number out again, and a stale entry would make an unrelated file
    // count as the link object.
    live.erase(std::remove(live.begin(), live.end(), fd), live.end());
    return next(fd);
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    static auto next = quillop_test::real<int (*)(clockid_t, struct timespec*)>("clock_gettime");
    // Only the coarse monotonic clock is counted or replaced. A clock_ns of 1500000000 reads as 1
    // s and 500000000 ns; a negative one leaves the real time.
    if (clock != CLOCK_MONOTONIC_COARSE) return next(clock, ts);
    ++libc_shim.clock_reads;
    if (libc_shim.clock_ns < 0) return next(clock, ts);
    ts->tv_sec = static_cast<time_t>(libc_shim.clock_ns / 1000000000);
    ts->tv_nsec = static_cast<long>(libc_shim.clock_ns % 1000000000);
    return 0;
}

}  // extern "C"
