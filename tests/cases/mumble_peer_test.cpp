// Mumble's own link readers read back what quillop.Link wrote, whichever of
// the two starts first, again after Mumble restarts while the game keeps
// calling, and after Mumble has let go of a game that paused; each time it
// links it must name the game, since the name goes before the context that
// Mumble sends its server. One table for every reader, Linux and Windows,
// and for the Windows module under Wine beside a Linux Mumble: each suite's
// peer_platform.h says which Mumbles it drives, what the game is (Game) and
// how the link object looks from outside. Both sides use the real link object.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "game.h"
#include "mumble_peer.h"
#include "peer_platform.h"

namespace quillop {
// A failing test names the Mumble it drove (found by argument lookup, so in
// Peer's own namespace).
void PrintTo(const Peer& p, std::ostream* os) { *os << p.name; }
}  // namespace quillop

namespace quillop_test {
namespace {

// A test name's part for a peer: Mumble_1_5_735_link_plugin.
std::string name_part(const std::string& name) {
    std::string s = name;
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using Clock = std::chrono::steady_clock;

// How long a test on the real clock waits for what it expects before it
// fails: far beyond what any machine needs, so that a slow or busy one
// changes how long a test takes, never its verdict.
constexpr std::chrono::seconds kPatience{30};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One call of the game and what Mumble must hand on from it.
struct Sample {
    const char* name;
    double pos[3], front[3];
    std::string context;
};

// Mumble keeps at most 255 bytes of context, of the 256 the record carries.
const Sample kSamples[] = {
    {"plain", {1.5, 1.75, -3.25}, {0, 0, 1}, "server:a;team:red"},
    {"negative and fractional", {-8, 0.5, 4}, {0.6, 0, 0.8}, "server:a"},
    {"far and tiny", {16384.25, -1e-3, 3e-38}, {-1, 0, 0}, "x"},
    {"empty context", {0, 0, 0}, {0, 0, 1}, ""},
    {"context of 255 bytes", {1, 2, 3}, {0, 1, 0}, std::string(255, 'q')},
    {"context of 256 bytes", {3, 2, 1}, {0, -1, 0}, std::string(255, 'r') + 's'},
    {"context bytes above 127", {-1, -2, -3}, {0, 0, -1}, "caf\xc3\xa9;\xe2\x98\xba;\x80\xfe\xff\x7f\x01 end"},
};

class MumblePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::printf("driving %s\n", peer().name.c_str());
        RecordProperty("mumble", peer().name);
        if (link_object_exists())
            GTEST_SKIP() << kLinkObject << " already exists: is Mumble or a game running? Not touching it.";
        ASSERT_EQ(game_.open(), "");
    }

    // The game closes the module before Mumble quits, so that where the
    // suite is one process the next test finds no link object.
    void TearDown() override {
        real_game_clock();
        game_.close();
        mumble_.reset();
        if (!IsSkipped()) remove_link_object();
    }

    virtual const Peer& peer() const = 0;

    // A game that waits for Mumble's record gets it from Mumble's first
    // try to link, which Mumble makes within a second of starting (1.5
    // makes its record then, 1.3 when it starts).
    void start_mumble() {
        mumble_ = peer().start();
        ASSERT_EQ(mumble_->error(), "") << peer().name << " did not load";
        if (kGameWaitsForMumble) mumble_->link();
    }

    // Mumble's name for the game goes before the context it sends its
    // server, which places only players whose whole context is equal.
    void expect_mumble_names_the_game() {
        EXPECT_EQ(mumble_->game(), "Garry's Mod") << "Mumble sends its server another game's name";
        EXPECT_EQ(mumble_->game_description(), "Quillop proximity chat for Garry's Mod");
    }

    bool link(double x, double y, double z, double fx, double fy, double fz, const std::string& context) {
        const GameCall c = game_.link(x, y, z, fx, fy, fz, context);
        last_reason_ = c.reason;
        return c.ok;
    }

    // Where the game attaches only to Mumble's record, a call fails until
    // Mumble has made it, and says so.
    bool link_or_waiting(double x, double y, double z, double fx, double fy, double fz, const std::string& context) {
        if (link(x, y, z, fx, fy, fz, context)) return true;
        EXPECT_TRUE(kGameWaitsForMumble) << "Link failed: " << last_reason_;
        EXPECT_NE(last_reason_.find("Mumble has not created"), std::string::npos) << last_reason_;
        return false;
    }

    // The record in the game's first calls: private, and the player's.
    void expect_private_record() {
        const std::string facts = record_facts();
        std::printf("%s\n", facts.c_str());
        EXPECT_TRUE(record_is_private()) << facts;
    }

    bool link(const Sample& s) {
        return link(s.pos[0], s.pos[1], s.pos[2], s.front[0], s.front[1], s.front[2], s.context);
    }

    // What Mumble hears after the game's call: it links on its next try if
    // it has not yet, and reads.
    void expect_mumble_hears(const Sample& s) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(mumble_->link()) << "Mumble does not link to the game";
        PeerFetch f{};
        ASSERT_TRUE(mumble_->fetch(f)) << "Mumble lets go of a game that just wrote";
        const float top[3] = {0, 1, 0};
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(f.avatar_pos[k], static_cast<float>(s.pos[k]));
            EXPECT_EQ(f.camera_pos[k], static_cast<float>(s.pos[k]));
            EXPECT_EQ(f.avatar_front[k], static_cast<float>(s.front[k]));
            EXPECT_EQ(f.camera_front[k], static_cast<float>(s.front[k]));
            EXPECT_EQ(f.avatar_top[k], top[k]);
            EXPECT_EQ(f.camera_top[k], top[k]);
        }
        EXPECT_EQ(f.context, s.context.substr(0, 255));
        EXPECT_EQ(f.identity, "");
        expect_mumble_names_the_game();
    }

    // On Linux a Mumble that quits removes the name; on Windows the mapping
    // lives on through the game's handle.
    void expect_record_as_mumble_left_it() {
        if (kQuitRemovesTheName)
            ASSERT_FALSE(link_object_exists()) << "Mumble left the name behind when it quit";
        else
            ASSERT_TRUE(link_object_exists()) << "the record went with Mumble while the game holds it";
    }

    Game game_{make_game()};
    std::unique_ptr<MumblePeer> mumble_;
    std::string last_reason_;
};

class MumbleHearsTest : public MumblePeerTest, public ::testing::WithParamInterface<Peer> {
protected:
    const Peer& peer() const override { return GetParam(); }
};

TEST_P(MumbleHearsTest, MumbleStartedFirst) {
    ASSERT_NO_FATAL_FAILURE(start_mumble());
    EXPECT_FALSE(mumble_->link()) << "Mumble links with no game";
    for (const Sample& s : kSamples) {
        ASSERT_TRUE(link(s)) << s.name << ": " << last_reason_;
        if (&s == kSamples) expect_private_record();
        expect_mumble_hears(s);
    }
}

// A game that attaches only to Mumble's record waits for it, and attaches
// once Mumble has made it (Mumble 1.5 does at its first try). How soon is
// told on the game's own clock by wine_attach_tests; here the game calls
// fifty times a second on the real one until it attaches, for as long as a
// slow machine needs.
TEST_P(MumbleHearsTest, GameStartedFirst) {
    if (kGameWaitsForMumble) {
        EXPECT_FALSE(link_or_waiting(kSamples[0].pos[0], 0, 0, 0, 0, 1, "first"));
        ASSERT_NO_FATAL_FAILURE(start_mumble());
        EXPECT_FALSE(mumble_->link()) << "Mumble links with no game";
        const Clock::time_point deadline = Clock::now() + kPatience;
        bool attached = false;
        while (!attached && !HasFailure() && Clock::now() < deadline) {
            attached = link_or_waiting(kSamples[0].pos[0], 0, 0, 0, 0, 1, "first");
            if (!attached) sleep_ms(20);
        }
        ASSERT_TRUE(attached) << "the game did not attach Mumble's record within " << kPatience.count() << " s";
    } else {
        ASSERT_TRUE(link(kSamples[0])) << last_reason_;
        ASSERT_NO_FATAL_FAILURE(start_mumble());
    }
    expect_private_record();
    for (const Sample& s : kSamples) {
        ASSERT_TRUE(link(s)) << s.name << ": " << last_reason_;
        expect_mumble_hears(s);
    }
}

// On the real clock, since Mumble times the game's silence on its own: the
// game calls fifty times a second for a second, then stops; Mumble, reading
// as often, lets go after a while (about 5 s) and clears the record. The
// game comes back with one call, which Mumble must link to at its next try,
// and stops again at once; after the second clear its next call must again
// link at once. That one tests the tick: Mumble 1.5 remembers the last tick
// it saw across its clear, and here it saw the first one after the previous
// clear. Mumble must not drop a game for a short pause, and must not hold
// on to one that has gone.
TEST_P(MumbleHearsTest, LetsGoWhenTheGameStops) {
    ASSERT_NO_FATAL_FAILURE(start_mumble());
    PeerFetch f{};
    Clock::time_point stopped;
    int x = 0;
    for (int i = 1; i <= 50; ++i) {
        if (i > 1) sleep_ms(20);
        ASSERT_TRUE(link(++x, 0, 0, 0, 0, 1, "stop")) << last_reason_;
        ASSERT_TRUE(mumble_->link() && mumble_->fetch(f)) << "call " << i;
        // Mumble's count of the silence starts at its read of the new tick.
        stopped = Clock::now();
        EXPECT_EQ(f.avatar_pos[0], static_cast<float>(x));
    }
    for (int pause = 1; pause <= 2; ++pause) {
        SCOPED_TRACE(pause == 1 ? "after fifty calls" : "after the one call since Mumble last let go");
        while (mumble_->fetch(f) && seconds_since(stopped) < 2 * kPatience.count()) sleep_ms(20);
        const double held = seconds_since(stopped);
        std::printf("%s let go %.2f s after the game's last call\n", peer().name.c_str(), held);
        if (pause == 1) RecordProperty("lets_go_after_ms", static_cast<int>(held * 1000));
        EXPECT_GE(held, 3.0) << "Mumble drops a game that paused briefly";
        ASSERT_LE(held, static_cast<double>(kPatience.count())) << "Mumble holds on to a game that stopped";

        ASSERT_TRUE(link(++x, 0, 0, 0, 0, 1, "back")) << last_reason_;
        ASSERT_TRUE(mumble_->link()) << "Mumble does not link to the game when it is back; the record: " << record_state();
        ASSERT_TRUE(mumble_->fetch(f));
        stopped = Clock::now();
        EXPECT_EQ(f.avatar_pos[0], x);
        EXPECT_EQ(f.context, "back");
        expect_mumble_names_the_game();
    }
}

// The same on the real clock, once: 50 calls a second, Mumble restarted at
// once and looking ten times a second until it hears the game. How soon is
// told in simulated time below (MumbleRestartTest); here a slow machine may
// take as long as it needs.
TEST_P(MumbleHearsTest, RestartedMumbleHearsTheGameInRealTime) {
    ASSERT_NO_FATAL_FAILURE(start_mumble());
    int n = 0;
    auto call = [&] {
        sleep_ms(20);
        return link_or_waiting(++n, 0, 0, 0, 0, 1, "rt");
    };
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(call()) << last_reason_;
    ASSERT_TRUE(mumble_->link());

    mumble_.reset();
    ASSERT_NO_FATAL_FAILURE(expect_record_as_mumble_left_it());
    ASSERT_NO_FATAL_FAILURE(start_mumble());
    const Clock::time_point restarted = Clock::now();
    bool heard = false;
    for (int i = 0; !heard && !HasFailure() && seconds_since(restarted) < kPatience.count(); ++i) {
        const bool written = call();
        PeerFetch f{};
        heard = i % 5 == 4 && written && mumble_->link() && mumble_->fetch(f) && f.avatar_pos[0] == static_cast<float>(n);
    }
    std::printf("%s heard the game %.2f s after it restarted\n", peer().name.c_str(), seconds_since(restarted));
    EXPECT_TRUE(heard) << "the restarted Mumble did not hear the game within " << kPatience.count() << " s; the record: "
                       << record_state();
    expect_mumble_names_the_game();
}

INSTANTIATE_TEST_SUITE_P(Peers, MumbleHearsTest, ::testing::ValuesIn(peers()),
                         [](const ::testing::TestParamInfo<Peer>& i) { return name_part(i.param.name); });

struct Restart {
    const char* name;
    bool mumble_first;
    int rate;   // the game's calls a second
};

void PrintTo(const Restart& r, std::ostream* os) { *os << r.name; }

class MumbleRestartTest : public MumblePeerTest, public ::testing::WithParamInterface<std::tuple<Restart, Peer>> {
protected:
    static constexpr long long kSecond = 1'000'000'000;

    const Peer& peer() const override { return std::get<1>(GetParam()); }
    const Restart& restart() const { return std::get<0>(GetParam()); }

    // One game call, 1/rate seconds after the last, with the call's number as x.
    // Between a Mumble's quit and the next one's record a game that waits
    // for Mumble's record may fail, saying why.
    void call() {
        game_clock_ns() += kSecond / restart().rate;
        ++calls_;
        written_ = link_or_waiting(calls_, 2, 3, 0, 0, 1, "ctx");
        ASSERT_FALSE(HasFailure()) << "call " << calls_;
    }

    void calls_for(double seconds) {
        for (long i = 0, n = std::lround(seconds * restart().rate); i < n && !HasFatalFailure(); ++i) call();
    }

    // The game keeps calling while Mumble looks twice a second (linking if
    // it has not); seconds from now until it hears the latest call, or -1.
    double seconds_until_heard(double limit) {
        const long long start = game_clock_ns();
        for (;;) {
            PeerFetch f{};
            if (written_ && mumble_->link() && mumble_->fetch(f) && f.avatar_pos[0] == static_cast<float>(calls_))
                return static_cast<double>(game_clock_ns() - start) / kSecond;
            if (game_clock_ns() - start >= limit * kSecond) return -1;
            calls_for(0.5);
            if (HasFatalFailure()) return -1;
        }
    }

    long calls_ = 0;
    bool written_ = false;
};

// Mumble quits cleanly, clearing the record as it lets go (and on Linux
// removing the name), and starts again at once or after a while; the new
// Mumble must hear the game within two seconds and name it. The game's clock
// is simulated, so any call rate runs in simulated time; Mumble's own clock
// runs on, which matters only once the game goes quiet.
TEST_P(MumbleRestartTest, NewMumbleHearsAndNamesTheGameWithinTwoSeconds) {
    game_clock_ns() = 1000 * kSecond;
    if (restart().mumble_first) {
        ASSERT_NO_FATAL_FAILURE(start_mumble());
    }
    call();
    if (!restart().mumble_first) {
        ASSERT_NO_FATAL_FAILURE(start_mumble());
    }
    const double first = seconds_until_heard(2);
    EXPECT_GE(first, 0) << "the first Mumble never heard the game";

    for (double gap : {0.0, 1.5}) {
        SCOPED_TRACE("restart after " + std::to_string(gap) + " s");
        calls_for(1.3);
        mumble_.reset();
        ASSERT_NO_FATAL_FAILURE(expect_record_as_mumble_left_it());
        calls_for(gap);
        ASSERT_NO_FATAL_FAILURE(start_mumble());
        ASSERT_FALSE(HasFatalFailure());
        const double heard = seconds_until_heard(3);
        EXPECT_GE(heard, 0) << "the new Mumble never heard the game";
        EXPECT_LE(heard, 2.0);
        expect_mumble_names_the_game();
    }
}

const Restart kRestarts[] = {{"MumbleFirst20PerSecond", true, 20}, {"MumbleFirst300PerSecond", true, 300},
                             {"GameFirst20PerSecond", false, 20}, {"GameFirst300PerSecond", false, 300}};

INSTANTIATE_TEST_SUITE_P(Peers, MumbleRestartTest, ::testing::Combine(::testing::ValuesIn(kRestarts), ::testing::ValuesIn(peers())),
                         [](const ::testing::TestParamInfo<std::tuple<Restart, Peer>>& i) {
                             return std::string(std::get<0>(i.param).name) + "_" + name_part(std::get<1>(i.param).name);
                         });

}  // namespace
}  // namespace quillop_test
