// Linux: the link record is the user's POSIX shared-memory object
// "/MumbleLink.<uid>", 10580 bytes, the same one the user's Mumble maps.
// Only calls that glibc 2.17 exported (system.h).

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "platform.h"
#include "platform/linux/system.h"

namespace quillop {

int link_fd = -1;

namespace {

// The coarse clock is read in the vDSO: no system call. 32-bit arithmetic
// throughout, which wraps harmlessly and needs no libgcc on 32-bit builds.
std::uint32_t coarse_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec) * 1000u + static_cast<std::uint32_t>(ts.tv_nsec / 1000000);
}

// A FIFO, a directory or the like at the name, for a player who finds one there.
void explain_not_a_record(LinkReason& why, const char* name, mode_t mode) {
    const char* kind = S_ISFIFO(mode)  ? "a FIFO"
                       : S_ISDIR(mode) ? "a directory"
                       : S_ISCHR(mode) ? "a character device"
                       : S_ISBLK(mode) ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISLNK(mode) ? "a symbolic link"
                                       : "no regular file";
    explain(why, name, " is ", kind, ", not a shared-memory record");
}

// Another user's id is theirs to tell, so it is not named.
void explain_foreign_owner(LinkReason& why, const char* name, const char* outcome) {
    explain(why, name, " belongs to another user, not to you; ", outcome);
}

// Any local user can fill /dev/shm, and a player can make room.
void explain_no_room(LinkReason& why, const char* name) {
    explain(why, "no room left in /dev/shm for ", name, " (", static_cast<std::uint32_t>(sizeof(LinkedMem)), " bytes)");
}

// English whatever the game's locale: the player may paste it anywhere.
// glibc's own words for the errors the attach steps can meet; its English
// table (strerrordesc_np) came only in 2.32.
struct ErrorText {
    int error;
    const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {EINTR, "Interrupted system call"},
    {EIO, "Input/output error"},
    {EBADF, "Bad file descriptor"},
    {EAGAIN, "Resource temporarily unavailable"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {ENODEV, "No such device"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {ENFILE, "Too many open files in system"},
    {EMFILE, "Too many open files"},
    {ETXTBSY, "Text file busy"},
    {EFBIG, "File too large"},
    {ENOSPC, "No space left on device"},
    {ESPIPE, "Illegal seek"},
    {EROFS, "Read-only file system"},
    {ENAMETOOLONG, "File name too long"},
    {ELOOP, "Too many levels of symbolic links"},
    {EOVERFLOW, "Value too large for defined data type"},
    {EOPNOTSUPP, "Operation not supported"},
    {EDQUOT, "Disk quota exceeded"},
};

}  // namespace

const char* error_text(int error) {
    for (const ErrorText& e : kErrorTexts)
        if (e.error == error) return e.text;
    return nullptr;
}

namespace {

void explain_errno(LinkReason& why, const char* step, const char* name, int error) {
    if (const char* text = error_text(error)) return explain(why, step, " ", name, " failed: ", text);
    explain(why, step, " ", name, " failed: error ", static_cast<std::uint32_t>(error));
}

// Why the name could not be opened. What stands at the name is the likely
// trouble (a directory, say, gives no more than "Is a directory"), so it is
// named with its owner; else the system's own word.
void explain_open_failure(LinkReason& why, const char* path, const char* name, uid_t uid, int error) {
    if (error == ENOSPC) return explain_no_room(why, name);
    struct stat64 st;
    if (sys_lstat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode)) return explain_not_a_record(why, name, st.st_mode);
        if (st.st_uid != uid) return explain_foreign_owner(why, name, "it cannot be opened");
    }
    explain_errno(why, "shm_open", name, error);
}

// /dev/shm is shared by every local user, so only a plain object of our own
// that nobody else can reach is ours to write the player's position into.
bool link_is_private(int fd, uid_t uid, const char* name, LinkReason& why) {
    struct stat64 st;
    if (sys_fstat(fd, &st) != 0) return explain_errno(why, "fstat", name, errno), false;
    if (!S_ISREG(st.st_mode)) return explain_not_a_record(why, name, st.st_mode), false;
    // A second name that another user could have planted for an object they can read.
    if (st.st_nlink != 1)
        return explain(why, name, " has ", static_cast<std::uint32_t>(st.st_nlink),
                       " names, so another user may have planted it; not used"),
               false;
    if (st.st_uid != uid) return explain_foreign_owner(why, name, "not used"), false;
    if ((st.st_mode & 077) == 0 || fchmod(fd, 0600) == 0) return true;
    explain_errno(why, "fchmod", name, errno);
    append(why, "; it is open to other users, so it is not used");
    return false;
}

}  // namespace

LinkedMem* link_attach(LinkReason& why) {
    const uid_t uid = getuid();
    // The name is "/MumbleLink.<uid>"; glibc's shm_open, which Mumble calls,
    // finds it in /dev/shm.
    constexpr char kShmDir[] = "/dev/shm";
    char path[64];
    snprintf(path, sizeof path, "%s/MumbleLink.%d", kShmDir, static_cast<int>(uid));
    const char* name = path + sizeof kShmDir - 1;

    // Opened as shm_open opens it: O_NOFOLLOW, so a symlink at the name
    // fails here, O_CLOEXEC, so no program the game starts inherits it, and
    // O_LARGEFILE (its open64; nothing on 64-bit builds).
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE, 0600);
    if (fd < 0) {
        explain_open_failure(why, path, name, uid, errno);
        return nullptr;
    }

    bool sized = false;
    if (link_is_private(fd, uid, name, why)) {
        // Reserving the pages now turns a full /dev/shm into a failed attach
        // instead of a SIGBUS at the first store into the record.
        int error = 0;
        if (ftruncate(fd, sizeof(LinkedMem)) != 0)
            explain_errno(why, "ftruncate", name, errno);
        else if ((error = posix_fallocate(fd, 0, sizeof(LinkedMem))) == ENOSPC)
            explain_no_room(why, name);
        else if (error != 0)
            explain_errno(why, "posix_fallocate", name, error);
        else
            sized = true;
    }
    if (!sized) {
        close(fd);
        return nullptr;
    }

    void* mapped = mmap(nullptr, sizeof(LinkedMem), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED || mapped == nullptr) {
        if (mapped == MAP_FAILED)
            explain_errno(why, "mmap", name, errno);
        else
            explain(why, "mmap ", name, " gave address 0");
        close(fd);
        return nullptr;
    }

    link = static_cast<LinkedMem*>(mapped);
    link_fd = fd;
    link_pace_start(coarse_now_ms());
    link_take(link);
    return link;
}

// Mumble removes the name when it quits cleanly, and the next Mumble makes a
// new object under it; ours then has no name left.
bool link_unlinked() {
    if (!link_check_due(coarse_now_ms())) return false;
    struct stat64 st;
    return sys_fstat(link_fd, &st) != 0 || st.st_nlink == 0;
}

// Which record Link writes, for quillop_status.
// The user id as Mumble formats it, a signed number.
void link_describe(LinkReason& what) {
    const auto uid = static_cast<std::uint32_t>(getuid());
    const bool negative = static_cast<std::int32_t>(uid) < 0;
    explain(what, "/dev/shm/MumbleLink.", negative ? "-" : "", negative ? 0u - uid : uid);
}

}  // namespace quillop
