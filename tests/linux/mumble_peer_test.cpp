// Mumble's own link reader reads back what quillop.Link wrote, whichever
// of the two comes first, and again after Mumble restarts while the game
// keeps calling. Both use the user's real link object.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "libc_shim.h"
#include "lua_host.h"
#include "module_loader.h"
#include "mumble_reader.h"

namespace quillop_test {
namespace {

class MumblePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat st;
        if (stat(object_.c_str(), &st) == 0)
            GTEST_SKIP() << object_ << " already exists: is Mumble or a game running? Not touching it.";
        module_ = load_module(QUILLOP_MODULE_PATH);
        ASSERT_EQ(module_.error, "");
        ASSERT_EQ(module_.gmod13_open(host_.state()), 0);
    }

    void TearDown() override {
        libc_shim.clock_ns = -1;
        reader_.reset();
        unload_module(module_);
        if (!IsSkipped()) unlink(object_.c_str());
    }

    void start_reader() {
        reader_ = std::make_unique<MumbleReader>(mumble_reader_path());
        ASSERT_EQ(reader_->error(), "");
    }

    bool link(double x, double y, double z, double fx, double fy, double fz, const std::string& context) {
        const CallResult r = host_.call_global("quillop", "Link",
            {LuaValue::Number(x), LuaValue::Number(y), LuaValue::Number(z), LuaValue::Number(fx), LuaValue::Number(fy),
             LuaValue::Number(fz), LuaValue::String(context)});
        return r.ok && r.results.size() == 1 && r.results[0].boolean;
    }

    // What Mumble hears: the reader's view after one look.
    void expect_reader_sees(float x, float y, float z, float fx, float fy, float fz, const std::string& context) {
        ASSERT_EQ(reader_->trylock(), 1) << "the reader sees no linked game";
        MumbleFetch f{};
        ASSERT_EQ(reader_->fetch(f), 1);
        const float pos[3] = {x, y, z}, front[3] = {fx, fy, fz}, top[3] = {0, 1, 0};
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(f.avatar_pos[k], pos[k]);
            EXPECT_EQ(f.camera_pos[k], pos[k]);
            EXPECT_EQ(f.avatar_front[k], front[k]);
            EXPECT_EQ(f.camera_front[k], front[k]);
            EXPECT_EQ(f.avatar_top[k], top[k]);
            EXPECT_EQ(f.camera_top[k], top[k]);
        }
        EXPECT_EQ(f.context, context);
        EXPECT_EQ(f.identity, L"");
        EXPECT_EQ(reader_->shortname(), L"Garry's Mod");
        EXPECT_EQ(reader_->longdesc(), L"Quillop proximity chat for Garry's Mod");
    }

    bool object_exists() const {
        struct stat st;
        return stat(object_.c_str(), &st) == 0;
    }

    const std::string object_ = "/dev/shm/MumbleLink." + std::to_string(static_cast<int>(getuid()));
    LuaHost host_;
    LoadedModule module_;
    std::unique_ptr<MumbleReader> reader_;
};

TEST_F(MumblePeerTest, ReaderStartedFirst) {
    ASSERT_NO_FATAL_FAILURE(start_reader());
    ASSERT_TRUE(link(1.5, 1.75, -3.25, 0, 0, 1, "server:a;team:red"));
    expect_reader_sees(1.5f, 1.75f, -3.25f, 0, 0, 1, "server:a;team:red");

    EXPECT_EQ(reader_->trylock(), 0) << "no new tick, nothing new to read";
    ASSERT_TRUE(link(2, 0, 2, 1, 0, 0, "b"));
    expect_reader_sees(2, 0, 2, 1, 0, 0, "b");
}

TEST_F(MumblePeerTest, ModuleStartedFirst) {
    ASSERT_TRUE(link(-8, 0.5, 4, 0.6, 0, 0.8, "server:a"));
    ASSERT_NO_FATAL_FAILURE(start_reader());
    expect_reader_sees(-8, 0.5f, 4, 0.6f, 0, 0.8f, "server:a");

    // The reader keeps 255 context bytes of the 256 the record can carry.
    const std::string longest(256, 'q');
    ASSERT_TRUE(link(1, 2, 3, 0, 0, 1, longest));
    expect_reader_sees(1, 2, 3, 0, 0, 1, longest.substr(0, 255));
}

struct Restart {
    const char* name;
    bool reader_first;
    int rate;   // the game's calls a second
};

class MumbleRestartTest : public MumblePeerTest, public ::testing::WithParamInterface<Restart> {
protected:
    static constexpr long long kSecond = 1'000'000'000;

    // One game call, 1/rate seconds after the last, with the call's number as x.
    void call() {
        libc_shim.clock_ns += kSecond / GetParam().rate;
        ++calls_;
        ASSERT_TRUE(link(calls_, 2, 3, 0, 0, 1, "ctx")) << "call " << calls_;
    }

    void calls_for(double seconds) {
        for (long i = 0, n = std::lround(seconds * GetParam().rate); i < n && !HasFatalFailure(); ++i) call();
    }

    // The game keeps calling while the reader looks twice a second, as Mumble
    // does at most; seconds from now until it sees the latest call, or -1.
    double seconds_until_linked(double limit) {
        const long long start = libc_shim.clock_ns;
        for (;;) {
            if (reader_->trylock() == 1) {
                MumbleFetch f{};
                if (reader_->fetch(f) == 1 && f.avatar_pos[0] == static_cast<float>(calls_))
                    return static_cast<double>(libc_shim.clock_ns - start) / kSecond;
            }
            if (libc_shim.clock_ns - start >= limit * kSecond) return -1;
            calls_for(0.5);
            if (HasFatalFailure()) return -1;
        }
    }

    long calls_ = 0;
};

// Mumble quits cleanly, which removes the name, and starts again at once or
// after a while; the new Mumble must see the game within two seconds.
TEST_P(MumbleRestartTest, NewReaderLinksWithinTwoSeconds) {
    libc_shim.clock_ns = 1000 * kSecond;
    if (GetParam().reader_first) {
        ASSERT_NO_FATAL_FAILURE(start_reader());
    }
    call();
    if (!GetParam().reader_first) {
        ASSERT_NO_FATAL_FAILURE(start_reader());
    }
    const double first = seconds_until_linked(2);
    EXPECT_GE(first, 0) << "the first reader never linked";

    for (double gap : {0.0, 1.5}) {
        SCOPED_TRACE("restart after " + std::to_string(gap) + " s");
        calls_for(1.3);
        reader_.reset();
        ASSERT_FALSE(object_exists()) << "the reader left the name behind when unloaded";
        calls_for(gap);
        ASSERT_NO_FATAL_FAILURE(start_reader());
        ASSERT_FALSE(HasFatalFailure());
        const double linked = seconds_until_linked(3);
        EXPECT_GE(linked, 0) << "the new reader never saw the game";
        EXPECT_LE(linked, 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, MumbleRestartTest,
                         ::testing::Values(Restart{"ReaderFirst20PerSecond", true, 20}, Restart{"ReaderFirst300PerSecond", true, 300},
                                           Restart{"ModuleFirst20PerSecond", false, 20},
                                           Restart{"ModuleFirst300PerSecond", false, 300}),
                         [](const ::testing::TestParamInfo<Restart>& i) { return std::string(i.param.name); });

// The same on the real clock, once: 50 calls a second, Mumble restarted at once.
TEST_F(MumblePeerTest, RestartedReaderLinksWithinTwoSecondsInRealTime) {
    ASSERT_NO_FATAL_FAILURE(start_reader());
    int n = 0;
    auto call = [&] {
        usleep(20000);
        return link(++n, 0, 0, 0, 0, 1, "rt");
    };
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(call());
    ASSERT_EQ(reader_->trylock(), 1);

    reader_.reset();
    ASSERT_FALSE(object_exists());
    ASSERT_NO_FATAL_FAILURE(start_reader());
    bool linked = false;
    for (int i = 0; i < 100 && !linked; ++i) {   // two seconds of calls
        ASSERT_TRUE(call());
        MumbleFetch f{};
        linked = i % 5 == 4 && reader_->trylock() == 1 && reader_->fetch(f) == 1 && f.avatar_pos[0] == static_cast<float>(n);
    }
    EXPECT_TRUE(linked) << "the restarted reader did not see the game within two seconds";
}

}  // namespace
}  // namespace quillop_test
