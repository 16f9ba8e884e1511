// Linux: what the record's part and the look share of the system. Players
// run distributions as old as glibc 2.17 (where clock_gettime moved into
// libc), so only functions libc exported by then are called: shm_open was
// in librt until 2.34, fstat and lstat were header wrappers until 2.33.
#pragma once

#include <sys/stat.h>

// What glibc's headers made of fstat, stat, lstat and fstatat before 2.33; every
// glibc since 2.4 exports them. Their first argument is the layout of the
// stat64 the caller passes.
extern "C" int __fxstat64(int layout, int fd, struct stat64* st);
extern "C" int __xstat64(int layout, const char* path, struct stat64* st);
extern "C" int __lxstat64(int layout, const char* path, struct stat64* st);
extern "C" int __fxstatat64(int layout, int dirfd, const char* path, struct stat64* st, int flags);

#pragma GCC visibility push(hidden)

namespace quillop {

#if defined(__x86_64__)
constexpr int kStat64Layout = 1;
#else
constexpr int kStat64Layout = 3;
#endif

inline int sys_fstat(int fd, struct stat64* st) { return __fxstat64(kStat64Layout, fd, st); }
inline int sys_stat(const char* path, struct stat64* st) { return __xstat64(kStat64Layout, path, st); }
inline int sys_lstat(const char* path, struct stat64* st) { return __lxstat64(kStat64Layout, path, st); }

// glibc's own English words for an error the module can meet, whatever the
// game's locale; null for another.
const char* error_text(int error);

}  // namespace quillop

#pragma GCC visibility pop
