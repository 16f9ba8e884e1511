#include "libc_shim.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    static auto next = quillop_test::real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
    if (quillop_test::is_link_fd(fd)) {
        ++libc_shim.mmaps;
        if (libc_shim.fail == Step::Mmap) {
            errno = ENOMEM;
            return MAP_FAILED;
        }
        if (libc_shim.fail == Step::MmapNull) return nullptr;
    }
    return next(addr, length, prot, flags, fd, offset);
}

int close(int fd) {
    static auto next = quillop_test::real<int (*)(int)>("close");
    auto& live = libc_shim.live;
    live.erase(std::remove(live.begin(), live.end(), fd), live.end());
    return next(fd);
}

}  // extern "C"
