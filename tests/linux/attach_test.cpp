// Attaching the user's link object: existing objects, failures at every
// step, hostile objects at the name, once-only attachment and the name.
#include <sys/wait.h>

#include "module_fixture.h"

namespace quillop_test {
namespace {

const LinkCall kCall{{1, 2, 3, 4, 5, 6}, "ctx"};
const LinkValues kValues{{1, 2, 3}, {4, 5, 6}, "ctx"};

struct Existing {
    const char* name;
    std::size_t size;
    std::uint32_t tick;
};

class ExistingObjectTest : public ModuleTest, public ::testing::WithParamInterface<Existing> {};

// An object of another size, left by an older program, is cut or grown
// with zeros to the record's size; what it held is kept where the module
// does not write, and the tick carries on from it.
TEST_P(ExistingObjectTest, KeepsOldDataAndContinuesTheTick) {
    const Existing& e = GetParam();
    Bytes old(e.size, 0xA5);
    put_u32(old, kLinuxRecord.uiTick, e.tick);
    write_object(old);
    ASSERT_EQ(open_module(), 0);

    EXPECT_TRUE(returned(link(kCall), true));
    EXPECT_TRUE(returned(link(kCall), true));

    const Bytes record = read_object();
    ASSERT_EQ(record.size(), 10580u);
    old.resize(10580, 0);   // cut, or grown with zeros
    EXPECT_EQ(first_difference(kLinuxRecord, expected_record(kLinuxRecord, old, {kValues, kValues}), record), "");
    EXPECT_EQ(get_u32(record, kLinuxRecord.uiTick), e.tick + 2u);
    if (e.size >= 10580) {
        EXPECT_EQ(get_wide(kLinuxRecord, record, kLinuxRecord.name, 255), 0xA5A5A5A5u);
        EXPECT_EQ(get_wide(kLinuxRecord, record, kLinuxRecord.description, 2047), 0xA5A5A5A5u);
    }
}

INSTANTIATE_TEST_SUITE_P(Objects, ExistingObjectTest,
                         ::testing::Values(Existing{"Smaller", 4096, 7}, Existing{"Larger", 20000, 0xFFFFFFFE}),
                         [](const ::testing::TestParamInfo<Existing>& i) { return std::string(i.param.name); });

struct Failure {
    const char* name;
    Step step;
    mode_t existing;   // mode of a zeroed object already at the name; 0 for none
    int fstats, fchmods, ftruncates, fallocates, mmaps;   // calls each attempt gets to make
    std::vector<std::string> says;                        // in the reason, beside the object's name
};

class AttachFailureTest : public ModuleTest, public ::testing::WithParamInterface<Failure> {};

// Every attempt fails cleanly, leaves no descriptor or mapping, writes
// nothing, and the next call tries again from the start; once the cause is
// gone it attaches and keeps one descriptor and one mapping.
TEST_P(AttachFailureTest, ReturnsFalseRetriesAndLeaksNothing) {
    const Failure& f = GetParam();
    if (f.existing != 0) write_object(Bytes(10580, 0), f.existing);
    ASSERT_EQ(open_module(), 0);
    const int descriptors = open_descriptors();
    libc_shim.fail = f.step;

    constexpr int kAttempts = 3;
    for (int i = 0; i < kAttempts; ++i) {
        host_.trace.clear();
        std::vector<std::string> facts = f.says;
        facts.push_back(link_name());
        EXPECT_TRUE(refused(link(kCall), facts));
        EXPECT_EQ(host_.trace.end()[-2], "PushBool(false)");
    }
    EXPECT_EQ(libc_shim.shm_opens, kAttempts);
    EXPECT_EQ(libc_shim.fstats, kAttempts * f.fstats);
    EXPECT_EQ(libc_shim.fchmods, kAttempts * f.fchmods);
    EXPECT_EQ(libc_shim.ftruncates, kAttempts * f.ftruncates);
    EXPECT_EQ(libc_shim.fallocates, kAttempts * f.fallocates);
    EXPECT_EQ(libc_shim.mmaps, kAttempts * f.mmaps);
    EXPECT_TRUE(libc_shim.live.empty());
    EXPECT_TRUE(libc_shim.mapped.empty());
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(mappings_of(path()), 0);
    const Bytes untouched = read_object();
    EXPECT_TRUE(untouched == Bytes(untouched.size(), 0)) << "a failed attach writes nothing";

    libc_shim.fail = Step::None;
    EXPECT_TRUE(returned(link(kCall), true));
    EXPECT_EQ(first_difference(kLinuxRecord, expected_record(kLinuxRecord, Bytes(10580, 0), {kValues}), read_object()), "");
    EXPECT_EQ(open_descriptors(), descriptors + 1) << "the attached object's descriptor is kept";
    EXPECT_EQ(libc_shim.live.size(), 1u);
    EXPECT_EQ(mappings_of(path()), 1);
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Steps, AttachFailureTest,
                         ::testing::Values(Failure{"ShmOpen", Step::ShmOpen, 0, 0, 0, 0, 0, 0, {"shm_open", "Permission denied"}},
                                           Failure{"Fstat", Step::Fstat, 0, 1, 0, 0, 0, 0, {"fstat", "Input/output error"}},
                                           Failure{"FchmodOfAnObjectOthersMayRead", Step::Fchmod, 0644, 1, 1, 0, 0, 0,
                                                   {"fchmod", "Operation not permitted", "open to other users"}},
                                           Failure{"Ftruncate", Step::Ftruncate, 0, 1, 0, 1, 0, 0, {"ftruncate", "Operation not permitted"}},
                                           Failure{"Fallocate", Step::Fallocate, 0, 1, 0, 1, 1, 0,
                                                   {"no room left in /dev/shm", "(10580 bytes)"}},
                                           Failure{"Mmap", Step::Mmap, 0, 1, 0, 1, 1, 1, {"mmap", "Cannot allocate memory"}},
                                           Failure{"MmapGivesAddressZero", Step::MmapNull, 0, 1, 0, 1, 1, 1, {"mmap", "address 0"}}),
                         [](const ::testing::TestParamInfo<Failure>& i) { return std::string(i.param.name); });

// What another local user, or an old mistake of our own, may have left at
// the name. `plant` puts it there; `bait` is another object of ours that it
// may lead to, which must stay exactly as it was.
struct Hostile {
    const char* name;
    void (*plant)(const std::string& path, const std::string& bait);
    bool foreign_uid;   // the module runs as another user than the object's owner
    bool used;          // attached (made private first) rather than refused
    const char* says;   // in the reason for refusing it
};

void plant_bait(const std::string& bait, mode_t mode) {
    const int fd = ::open(bait.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    const Bytes b(4000, 0x3C);
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    ::close(fd);
}

const Hostile kHostile[] = {
    // Owned by the real user, but the module believes it runs as another:
    // an owner check that any user's test run exercises.
    {"ForeignOwner", [](const std::string& path, const std::string&) { plant_bait(path, 0666); }, true, false, ""},
    {"HardLinkToAnotherObject",
     [](const std::string& path, const std::string& bait) {
         plant_bait(bait, 0666);
         ASSERT_EQ(::link(bait.c_str(), path.c_str()), 0);
     },
     false, false, " has 2 names, so another user may have planted it; not used"},
    {"Fifo", [](const std::string& path, const std::string&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, false, false,
     " is a FIFO, not a shared-memory record"},
    {"Directory", [](const std::string& path, const std::string&) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, false, false,
     " is a directory, not a shared-memory record"},
    {"SymlinkToAnotherObject",
     [](const std::string& path, const std::string& bait) {
         plant_bait(bait, 0600);
         ASSERT_EQ(symlink(bait.c_str(), path.c_str()), 0);
     },
     false, false, " is a symbolic link, not a shared-memory record"},
    {"OwnReadableByOthers", [](const std::string& path, const std::string&) { plant_bait(path, 0644); }, false, true, ""},
    {"OwnWritableByGroup", [](const std::string& path, const std::string&) { plant_bait(path, 0620); }, false, true, ""},
};

class HostileObjectTest : public ModuleTest, public ::testing::WithParamInterface<Hostile> {
protected:
    void TearDown() override {
        unlink(bait().c_str());
        ModuleTest::TearDown();
    }
    std::string bait() const { return path() + ".bait"; }
};

// Refused: false on every call, nothing sized, mapped or written, nothing
// left open. Ours but open to others: made 0600, then used.
TEST_P(HostileObjectTest, IsRefusedOrMadePrivate) {
    const Hostile& h = GetParam();
    h.plant(path(), bait());
    if (HasFatalFailure()) return;
    struct stat bait_before{};
    stat(bait().c_str(), &bait_before);
    if (h.foreign_uid) libc_shim.uid = static_cast<long long>(getuid()) + 1;
    ASSERT_EQ(open_module(), 0);
    const int descriptors = open_descriptors();

    if (h.used) {
        EXPECT_TRUE(returned(link(kCall), true));
        struct stat st;
        ASSERT_EQ(stat(path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(libc_shim.fchmods, 1);
        EXPECT_EQ(mappings_of(path()), 1);
        EXPECT_EQ(open_descriptors(), descriptors + 1);
        return;
    }

    std::vector<std::string> facts{link_name() + h.says};
    if (h.foreign_uid)
        facts.push_back(" belongs to another user, not to you; not used");
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(refused(link(kCall), facts));
    EXPECT_EQ(libc_shim.shm_opens, 2);
    EXPECT_EQ(libc_shim.fchmods + libc_shim.ftruncates + libc_shim.fallocates + libc_shim.mmaps, 0);
    EXPECT_TRUE(libc_shim.live.empty());
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(mappings_of(path()), 0);
    EXPECT_EQ(mappings_of(bait()), 0);
    struct stat bait_after{};
    stat(bait().c_str(), &bait_after);
    EXPECT_EQ(bait_after.st_size, bait_before.st_size) << "the other object was sized";
    EXPECT_EQ(bait_after.st_mode, bait_before.st_mode);
    if (!h.foreign_uid && bait_before.st_size != 0) {
        const int fd = ::open(bait().c_str(), O_RDONLY);
        Bytes b(4000);
        ASSERT_EQ(pread(fd, b.data(), b.size(), 0), 4000);
        ::close(fd);
        EXPECT_EQ(b, Bytes(4000, 0x3C)) << "the other object was written";
    }

    // Once the name is free again, or the object ours, the next call attaches.
    libc_shim.uid = -1;
    ASSERT_EQ(remove(path().c_str()), 0);
    EXPECT_TRUE(returned(link(kCall), true));
}

INSTANTIATE_TEST_SUITE_P(Objects, HostileObjectTest, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& i) { return std::string(i.param.name); });

// Anyone can create a name in /dev/shm; an object another user made under
// ours would let them read our position, so it is refused until it is ours.
TEST_F(ModuleTest, RefusesAnObjectAnotherUserOwns) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the object to another user";
    Bytes planted(10580, 0x5A);
    write_object(planted, 0666);
    ASSERT_EQ(chown(path().c_str(), 12345, 12345), 0);
    ASSERT_EQ(open_module(), 0);
    const int descriptors = open_descriptors();

    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(refused(link(kCall), {link_name() + " belongs to another user, not to you; not used"}));
    EXPECT_EQ(libc_shim.shm_opens, 2);
    EXPECT_EQ(libc_shim.ftruncates, 0);
    EXPECT_EQ(libc_shim.mmaps, 0);
    EXPECT_EQ(read_object(), planted);
    EXPECT_EQ(open_descriptors(), descriptors);

    ASSERT_EQ(chown(path().c_str(), getuid(), getgid()), 0);
    EXPECT_TRUE(returned(link(kCall), true));
}

// An object this user may not open: every call fails and tries again. The
// module runs in a child that has dropped root, against root's object.
TEST_F(ModuleTest, ObjectThatMayNotBeOpenedFailsEveryCall) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
    write_object(Bytes(10580, 0), 0600);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The module was loaded before the fork: the unprivileged child
        // need not be able to reach the build folder.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        LuaHost host;
        if (module_.gmod13_open(host.state()) != 0) _exit(11);
        const int descriptors = open_descriptors();
        for (int i = 0; i < 3; ++i)
            if (!refused(host.call_global("quillop", "Link", {LuaValue::Number(1), LuaValue::Number(2), LuaValue::Number(3),
                                                              LuaValue::Number(4), LuaValue::Number(5), LuaValue::Number(6),
                                                              LuaValue::String("c")}),
                         {"/MumbleLink.65534 belongs to another user, not to you; it cannot be opened"}))
                _exit(12);
        if (libc_shim.shm_opens != 3) _exit(13);
        if (open_descriptors() != descriptors) _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop root, 11: gmod13_open failed, "
                                         "12: a call did not return false and the object's owner, "
                                         "13: not retried, 14: a descriptor leaked";
    EXPECT_EQ(read_object(), Bytes(10580, 0));
}

TEST_F(ModuleTest, AttachesOnlyOnce) {
    ASSERT_EQ(open_module(), 0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(returned(link(kCall), true));
    EXPECT_EQ(libc_shim.shm_opens, 1);
    EXPECT_EQ(libc_shim.ftruncates, 1);
    EXPECT_EQ(libc_shim.fallocates, 1);
    EXPECT_EQ(libc_shim.mmaps, 1);
    EXPECT_EQ(libc_shim.fchmods, 0) << "a new object is private from the start";
    EXPECT_EQ(libc_shim.truncated_to, std::vector<long long>{10580});
    EXPECT_EQ(get_u32(read_object(), kLinuxRecord.uiTick), 5u);
}

struct UidName {
    long long uid;
    const char* name;
};

class ObjectNameTest : public ModuleTest, public ::testing::WithParamInterface<UidName> {};

// Mumble formats the real user id as a signed 32-bit number; so must we.
TEST_P(ObjectNameTest, NamesTheObjectAfterTheUserId) {
    libc_shim.uid = GetParam().uid;
    libc_shim.fail = Step::ShmOpen;
    ASSERT_EQ(open_module(), 0);
    EXPECT_TRUE(refused(link(kCall), {GetParam().name}));
    EXPECT_EQ(libc_shim.opened, std::vector<std::string>{GetParam().name});
}

INSTANTIATE_TEST_SUITE_P(Uids, ObjectNameTest,
                         ::testing::Values(UidName{0, "/MumbleLink.0"}, UidName{1000, "/MumbleLink.1000"},
                                           UidName{2147483647, "/MumbleLink.2147483647"},
                                           UidName{2147483648, "/MumbleLink.-2147483648"},
                                           UidName{4294967294, "/MumbleLink.-2"}),
                         [](const ::testing::TestParamInfo<UidName>& i) { return "Uid" + std::to_string(i.param.uid); });

}  // namespace
}  // namespace quillop_test
