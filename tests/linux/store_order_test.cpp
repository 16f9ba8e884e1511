// The order in which one Link call writes the record, watched instruction by
// instruction: a reader that sees the tick move must find the call's values
// already there, and the version is written last. The call runs in a child
// that this test single-steps with ptrace, looking at the record after every
// instruction.
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "module_fixture.h"

namespace quillop_test {
namespace {

// A group of the record's bytes and the instruction after which it first
// changed, or -1 while it has not.
struct Watched {
    const char* name;
    std::size_t at, size;
    long changed = -1;
};

TEST_F(ModuleTest, ValuesThenTickThenVersion) {
    ASSERT_EQ(open_module(), 0);
    ASSERT_TRUE(returned(link({{1, 2, 3, 4, 5, 6}, "first"}), true));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(10);
        raise(SIGSTOP);
        _exit(returned(link({{7, 8, 9, 10, 11, 12}, "second call"}), true) ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the child could not be traced";

    // Our own view of the object. Every value field is set to a pattern the
    // call cannot write, and the version to 0, so each write shows.
    const int fd = ::open(path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    auto* record = static_cast<std::uint8_t*>(mmap(nullptr, kLinuxRecord.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    ASSERT_NE(record, MAP_FAILED);
    const auto& l = kLinuxRecord;
    std::vector<Watched> watched{{"fAvatarPosition", l.fAvatarPosition, 12}, {"fAvatarFront", l.fAvatarFront, 12},
                                 {"fAvatarTop", l.fAvatarTop, 12},           {"fCameraPosition", l.fCameraPosition, 12},
                                 {"fCameraFront", l.fCameraFront, 12},       {"fCameraTop", l.fCameraTop, 12},
                                 {"context_len", l.context_len, 4},          {"context", l.context, 11},
                                 {"uiTick", l.uiTick, 4},                    {"uiVersion", l.uiVersion, 4}};
    for (const Watched& w : watched)
        if (w.at != l.uiTick) std::memset(record + w.at, 0xEE, w.size);
    std::vector<Bytes> before;
    for (const Watched& w : watched) before.emplace_back(record + w.at, record + w.at + w.size);

    long steps = 0;
    for (; steps < 20000000; ++steps) {
        ASSERT_EQ(ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr), 0);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) break;
        ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) << "status " << status;
        for (std::size_t i = 0; i < watched.size(); ++i)
            if (watched[i].changed < 0 && std::memcmp(record + watched[i].at, before[i].data(), watched[i].size) != 0)
                watched[i].changed = steps;
    }
    munmap(record, kLinuxRecord.size);
    ASSERT_TRUE(WIFEXITED(status)) << "the call did not finish within " << steps << " instructions";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "10: ptrace refused, 11: the call did not return true";

    const Watched& tick = watched[watched.size() - 2];
    const Watched& version = watched.back();
    ASSERT_GE(tick.changed, 0) << "the tick was never written";
    ASSERT_GE(version.changed, 0) << "the version was never written";
    for (const Watched& w : watched) {
        if (&w == &tick || &w == &version) continue;
        ASSERT_GE(w.changed, 0) << w.name << " was never written";
        EXPECT_LT(w.changed, tick.changed) << w.name << " was written after the tick";
    }
    EXPECT_LT(tick.changed, version.changed) << "the version was written before the tick";
}

}  // namespace
}  // namespace quillop_test
