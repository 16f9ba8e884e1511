// Linux: the link record is the user's POSIX shared-memory object
// "/MumbleLink.<uid>", 10580 bytes, the same one the user's Mumble maps.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

LinkedMem* link_attach() {
    const uid_t uid = getuid();
    char name[64];
    snprintf(name, sizeof name, "/MumbleLink.%d", static_cast<int>(uid));

    const int fd = shm_open(name, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return nullptr;

    // /dev/shm is shared by every local user: an object under our name that
    // somebody else owns could be read by them, so it is not ours to use.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != uid || ftruncate(fd, sizeof(LinkedMem)) != 0) {
        close(fd);
        return nullptr;
    }

    void* mapped = mmap(nullptr, sizeof(LinkedMem), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED || mapped == nullptr) return nullptr;

    link = static_cast<LinkedMem*>(mapped);
    link_identify(link);
    return link;
}

}  // namespace
