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

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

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
    return libc_shim.uid >= 0 ? static_cast<uid_t>(libc_shim.uid) : next();
}

int shm_open(const char* name, int oflag, mode_t mode) {
    static auto next = quillop_test::real<int (*)(const char*, int, mode_t)>("shm_open");
    libc_shim.opened.push_back(name);
    ++libc_shim.shm_opens;
    if (libc_shim.fail == Step::ShmOpen) {
        errno = EACCES;
        return -1;
    }
    const int fd = next(libc_shim.shm_name.empty() ? name : libc_shim.shm_name.c_str(), oflag, mode);
    if (fd >= 0) {
        libc_shim.shm_fds.push_back(fd);
        libc_shim.live.push_back(fd);
    }
    return fd;
}

// The module looks up who owns a name it may not open: it must find the
// private object that shm_open gave it in the name's place.
int lstat(const char* path, struct stat* st) {
    static auto next = quillop_test::real<int (*)(const char*, struct stat*)>("lstat");
    static const std::string user_names = "/dev/shm/MumbleLink.";
    if (!libc_shim.shm_name.empty() && std::string(path).compare(0, user_names.size(), user_names) == 0)
        return next(("/dev/shm" + libc_shim.shm_name).c_str(), st);
    return next(path, st);
}

int fstat(int fd, struct stat* st) {
    static auto next = quillop_test::real<int (*)(int, struct stat*)>("fstat");
    if (quillop_test::is_link_fd(fd)) {
        ++libc_shim.fstats;
        if (libc_shim.fail == Step::Fstat) {
            errno = EIO;
            return -1;
        }
    }
    return next(fd, st);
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
    if (libc_shim.fail == Step::MmapNull) return nullptr;
    void* p = next(addr, length, prot, flags, fd, offset);
    if (p != MAP_FAILED) libc_shim.mapped.push_back(p);
    return p;
}

int munmap(void* addr, size_t length) {
    static auto next = quillop_test::real<int (*)(void*, size_t)>("munmap");
    auto& mapped = libc_shim.mapped;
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
    live.erase(std::remove(live.begin(), live.end(), fd), live.end());
    return next(fd);
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    static auto next = quillop_test::real<int (*)(clockid_t, struct timespec*)>("clock_gettime");
    if (clock != CLOCK_MONOTONIC_COARSE) return next(clock, ts);
    ++libc_shim.clock_reads;
    if (libc_shim.clock_ns < 0) return next(clock, ts);
    ts->tv_sec = static_cast<time_t>(libc_shim.clock_ns / 1000000000);
    ts->tv_nsec = static_cast<long>(libc_shim.clock_ns % 1000000000);
    return 0;
}

}  // extern "C"
