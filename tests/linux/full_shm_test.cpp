// A full /dev/shm, as any local user can make it: the attach must fail and
// retry instead of leaving a sparse object whose first store kills the game
// with SIGBUS. Runs in a child with a private mount namespace and a tiny
// tmpfs of its own on /dev/shm.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>

#include "module_fixture.h"

namespace quillop_test {
namespace {

const LinkCall kCall{{1, 2, 3, 4, 5, 6}, "ctx"};

// Writes into a file until the file system says there is no room left.
bool fill(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const std::vector<char> chunk(4096, 'f');
    ssize_t n;
    while ((n = write(fd, chunk.data(), chunk.size())) > 0) {
    }
    const bool full = n < 0 && errno == ENOSPC;
    ::close(fd);
    return full;
}

struct FullCase {
    const char* name;
    bool sparse_object_first;   // Mumble made the object, sized but unbacked, while /dev/shm was full
};

class FullShmTest : public ModuleTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullShmTest, FailsWithoutSigbusAndAttachesOnceThereIsRoom) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and a tmpfs of its own";
    ASSERT_EQ(open_module(), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Private first, so that the tiny tmpfs never shows outside this child.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
        if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k,mode=1777") != 0) _exit(10);
        const std::string filler = "/dev/shm/filler";
        if (!fill(filler)) _exit(11);
        if (GetParam().sparse_object_first) {
            const int fd = ::open(path().c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::ftruncate(fd, 10580) != 0) _exit(12);
            ::close(fd);
        }
        const int descriptors = open_descriptors();
        for (int i = 0; i < 3; ++i)
            if (!refused(link(kCall), {"no room left in /dev/shm for " + link_name() + " (10580 bytes)"})) _exit(13);
        if (open_descriptors() != descriptors || !libc_shim.mapped.empty()) _exit(14);

        unlink(filler.c_str());
        if (!returned(link(kCall), true)) _exit(15);
        struct stat st;
        if (stat(path().c_str(), &st) != 0 || st.st_blocks * 512 < 10580) _exit(16);
        if (get_u32(read_object(), kLinuxRecord.uiTick) != 1) _exit(17);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) FAIL() << "the child died of " << strsignal(WTERMSIG(status));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "root, but no mount namespace or tmpfs of our own here (no CAP_SYS_ADMIN?)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: could not fill it, 12: could not make the sparse object, "
                                         "13: a call did not return false and that /dev/shm is full, 14: a failed attach left something behind, "
                                         "15: no attach once there was room, 16: the record has no memory of its own, "
                                         "17: the values did not arrive";
}

INSTANTIATE_TEST_SUITE_P(Objects, FullShmTest,
                         ::testing::Values(FullCase{"NoObjectYet", false}, FullCase{"SparseObjectLeftByMumble", true}),
                         [](const ::testing::TestParamInfo<FullCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quillop_test
