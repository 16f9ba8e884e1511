// Mumble removes the link object's name when it quits cleanly, and the next
// Mumble creates a new object under it. The module must notice that its
// object has lost the name and attach again by name, soon enough for Mumble
// to link within its first two seconds, at any rate the game calls, while
// costing next to nothing per call. The shim's clock stands in for time.
#include <cmath>

#include "module_fixture.h"

namespace quillop_test {
namespace {

const LinkCall kCall{{1, 2, 3, 4, 5, 6}, "ctx"};
constexpr long long kSecond = 1'000'000'000;

class RelinkTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        libc_shim.clock_ns = 1000 * kSecond;
    }

    // One call, 1/rate seconds after the previous one.
    bool call_at(int rate) {
        libc_shim.clock_ns += kSecond / rate;
        return returned(link(kCall), true);
    }

    // Calls for this long; false as soon as one does not return true.
    bool calls_for(double seconds, int rate) {
        for (long i = 0, n = std::lround(seconds * rate); i < n; ++i)
            if (!call_at(rate)) return false;
        return true;
    }

    // Tick of whatever object the name leads to now; 0 when none.
    std::uint32_t tick_at_name() const {
        const Bytes b = read_object();
        return b.size() >= 8 ? get_u32(b, kLinuxRecord.uiTick) : 0;
    }
};

class RelinkRateTest : public RelinkTest, public ::testing::WithParamInterface<int> {};

// While the name leads to our object, the module keeps it and looks at it
// about twice a second whatever the rate: never a system call per call.
TEST_P(RelinkRateTest, KeepsItsObjectAndLooksAtItAboutTwiceASecond) {
    const int rate = GetParam();
    ASSERT_EQ(open_module(), 0);
    ASSERT_TRUE(call_at(rate));
    const int fstats = libc_shim.fstats;
    constexpr int kSeconds = 10;
    ASSERT_TRUE(calls_for(kSeconds, rate));

    EXPECT_EQ(libc_shim.shm_opens, 1);
    EXPECT_GE(libc_shim.fstats - fstats, kSeconds) << "looks less than once a second";
    EXPECT_LE(libc_shim.fstats - fstats, 2 * kSeconds + 1) << "looks more than twice a second";
    EXPECT_EQ(tick_at_name(), static_cast<std::uint32_t>(kSeconds * rate + 1));
}

// Mumble quits (the name goes) at several moments against the module's
// rhythm; the next Mumble comes at once, or the name stays free and the
// module makes the object itself. Either way the name's object carries the
// game's values within a second, and only one mapping and one descriptor
// are held, the old ones released.
TEST_P(RelinkRateTest, AttachesAgainWithinASecondOfTheNameGoing) {
    const int rate = GetParam();
    ASSERT_EQ(open_module(), 0);
    ASSERT_TRUE(call_at(rate));
    const int descriptors = open_descriptors();

    for (int restart = 0; restart < 8; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        ASSERT_TRUE(calls_for(1.0 + 0.11 * restart, rate));
        ASSERT_EQ(unlink(path().c_str()), 0);
        if (restart % 2 == 0) write_object(Bytes(10580, 0));   // the next Mumble's new, empty object

        const long long gone = libc_shim.clock_ns;
        while (tick_at_name() == 0 && libc_shim.clock_ns - gone <= 2 * kSecond) ASSERT_TRUE(call_at(rate));
        EXPECT_LE(libc_shim.clock_ns - gone, kSecond) << "at " << rate << " calls a second";

        EXPECT_EQ(libc_shim.shm_opens, restart + 2);
        EXPECT_EQ(libc_shim.mapped.size(), 1u);
        EXPECT_EQ(libc_shim.live.size(), 1u);
        EXPECT_EQ(open_descriptors(), descriptors);
        EXPECT_EQ(mappings_of(path()), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(CallsPerSecond, RelinkRateTest, ::testing::Values(20, 60, 300),
                         [](const ::testing::TestParamInfo<int>& i) { return "Rate" + std::to_string(i.param); });

struct Loss {
    const char* name;
    void (*lose)(const std::string& path);    // after the attach
    void (*mend)(const std::string& path);
    const char* says;                          // in the failed calls' reason
};

class LossTest : public RelinkTest, public ::testing::WithParamInterface<Loss> {};

// When the object is lost and attaching again fails, that call returns
// false, nothing is held any more, and later calls keep trying.
TEST_P(LossTest, FailedReattachReturnsFalseAndHoldsNothing) {
    const Loss& l = GetParam();
    ASSERT_EQ(open_module(), 0);
    ASSERT_TRUE(call_at(20));
    const int descriptors = open_descriptors();
    l.lose(path());

    int falses = 0;
    for (int i = 0; i < 40; ++i) {
        libc_shim.clock_ns += kSecond / 20;
        falses += refused(link(kCall), {l.says});
    }
    EXPECT_GE(falses, 20) << "the loss went unnoticed for over a second";
    EXPECT_TRUE(libc_shim.mapped.empty());
    EXPECT_TRUE(libc_shim.live.empty());
    EXPECT_EQ(open_descriptors(), descriptors - 1);

    l.mend(path());
    EXPECT_TRUE(call_at(20));
    EXPECT_EQ(libc_shim.mapped.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, LossTest,
    ::testing::Values(
        Loss{"FifoPlantedAtTheFreedName",
             [](const std::string& p) {
                 unlink(p.c_str());
                 mkfifo(p.c_str(), 0600);
             },
             [](const std::string& p) { unlink(p.c_str()); }, "is a FIFO, not a shared-memory record"},
        Loss{"DescriptorCannotBeExamined", [](const std::string&) { libc_shim.fail = Step::Fstat; },
             [](const std::string&) { libc_shim.fail = Step::None; }, "fstat /MumbleLink."}),
    [](const ::testing::TestParamInfo<Loss>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quillop_test
