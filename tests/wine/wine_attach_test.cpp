// The Windows module under Wine, with Wine's way into the Linux file
// system: it writes the player's Linux record only when Mumble has made it
// and it is a plain file of the player's own, with one name and room for
// the record. What another user, or a mistake, may have left at the name is
// refused with its reason and never written; once the name holds Mumble's
// record the game attaches. The table runs with the game as this process's
// user and as a player who is not root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "wine_game.h"

namespace quillop_test {
namespace {

constexpr long long kSecond = 1'000'000'000;
constexpr std::size_t kSize = 10580;

using Bytes = std::vector<unsigned char>;

// Whose record the table is about: the record's name, and who owns what the
// player would.
struct Scene {
    std::string record, bait;
    uid_t uid;
    gid_t gid;
    uid_t other;
};
Scene scene;

void put_file(const std::string& path, const Bytes& b, mode_t mode) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(fchown(fd, scene.uid, scene.gid), 0);
    ::close(fd);
}

Bytes read_file(const std::string& path) {
    Bytes b(20000);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return {};
    const ssize_t n = pread(fd, b.data(), b.size(), 0);
    ::close(fd);
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
}

// Mumble's record, as Mumble makes it: 0600, the record's size, zeros.
void put_mumble_record() { put_file(scene.record, Bytes(kSize, 0), 0600); }

struct Hostile {
    const char* name;
    void (*plant)();
    bool needs_root;
    const char* says;   // in the reason, after the record's name
};

const Bytes kPlanted(kSize, 0x5A);

const Hostile kHostile[] = {
    {"NotThereYet", [] {}, false, ""},
    {"AnotherUsersRecord",
     [] {
         put_file(scene.record, kPlanted, 0666);
         ASSERT_EQ(chown(scene.record.c_str(), scene.other, scene.other), 0);
     },
     true, " belongs to another user, not to you; not used"},
    {"TwoNames",
     [] {
         put_file(scene.bait, kPlanted, 0600);
         ASSERT_EQ(::link(scene.bait.c_str(), scene.record.c_str()), 0);
     },
     false, " has 2 names, so another user may have planted it; not used"},
    {"Directory",
     [] {
         ASSERT_EQ(mkdir(scene.record.c_str(), 0700), 0);
         ASSERT_EQ(chown(scene.record.c_str(), scene.uid, scene.gid), 0);
     },
     false, " is a directory, not a shared-memory record"},
    {"Fifo",
     [] {
         ASSERT_EQ(mkfifo(scene.record.c_str(), 0600), 0);
         ASSERT_EQ(chown(scene.record.c_str(), scene.uid, scene.gid), 0);
     },
     false, " is a FIFO, a socket or a device, not a shared-memory record"},
    {"TooSmall", [] { put_file(scene.record, Bytes(4096, 0x5A), 0600); }, false, " has 4096 bytes, fewer than the record's 10580; not used"},
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class WineAttachTest : public ::testing::Test {
protected:
    // The game as this process's user, or AS_PLAYER as a player who is not root.
    void open_scene(bool as_player) {
        if (as_player) {
            const std::string why = wine_player_open(player_);
            if (!why.empty()) GTEST_SKIP() << why;
            scene = {player_.record(), player_.record() + ".bait", player_.uid, player_.gid, player_.other_uid};
            game_.run_as(player_);
        } else {
            const std::string record = "/dev/shm/MumbleLink." + std::to_string(static_cast<int>(getuid()));
            scene = {record, record + ".bait", getuid(), getgid(), 12345};
        }
        if (::access(scene.record.c_str(), F_OK) == 0) {
            scene = {};
            GTEST_SKIP() << "/dev/shm already holds a record: is Mumble or a game running? Not touching it.";
        }
        wine_game_clock_ns() = 1000 * kSecond;
    }

    void TearDown() override {
        game_.close();
        wine_game_clock_ns() = -1;
        if (!player_.name.empty()) wine_player_close(player_);
        if (scene.record.empty()) return;
        unlink(scene.bait.c_str());
        if (unlink(scene.record.c_str()) != 0) rmdir(scene.record.c_str());
    }

    GameCall link_after(double seconds) {
        wine_game_clock_ns() += static_cast<long long>(seconds * kSecond);
        return game_.link(1, 2, 3, 0, 0, 1, "ctx");
    }

    WinePlayer player_;
    WineGame game_;
};

// Which table row, and whether the game runs as a player who is not root.
class WineHostileTest : public WineAttachTest, public ::testing::WithParamInterface<std::tuple<Hostile, bool>> {};

// Refused on every try, nothing written to it or to what it leads to; the
// next try after the name holds Mumble's record attaches and writes it.
TEST_P(WineHostileTest, IsRefusedWithItsReasonAndNeverWritten) {
    const Hostile& h = std::get<0>(GetParam());
    if (h.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root to give the record to another user";
    open_scene(std::get<1>(GetParam()));
    if (IsSkipped()) return;
    const std::string& name = scene.record;
    h.plant();
    if (HasFatalFailure()) return;
    const Bytes before = read_file(name), bait_before = read_file(scene.bait);
    ASSERT_EQ(game_.open(), "");
    EXPECT_EQ(game_.record(), "Linux record " + name + " (under Wine)");

    const std::string says = *h.says != 0 ? name + h.says : "Mumble has not created " + name + " yet";
    for (int i = 0; i < 3; ++i) {
        const GameCall c = link_after(1);
        EXPECT_FALSE(c.ok) << "try " << i;
        EXPECT_NE(c.reason.find(says), std::string::npos) << "the reason \"" << c.reason << "\" does not say \"" << says << "\"";
    }
    EXPECT_EQ(read_file(name), before) << "the refused object was written";
    EXPECT_EQ(read_file(scene.bait), bait_before) << "what the refused name leads to was written";

    unlink(scene.bait.c_str());
    if (::access(name.c_str(), F_OK) == 0 && unlink(name.c_str()) != 0) {
        ASSERT_EQ(rmdir(name.c_str()), 0);
    }
    put_mumble_record();
    const GameCall c = link_after(1);
    EXPECT_TRUE(c.ok) << c.reason;
    const Bytes record = read_file(name);
    ASSERT_EQ(record.size(), kSize);
    EXPECT_EQ(record[0], 2) << "uiVersion";
    EXPECT_EQ(record[44], 'G') << "the name, in 4-byte characters";
    EXPECT_EQ(record[48], 'a');
}

INSTANTIATE_TEST_SUITE_P(Objects, WineHostileTest, ::testing::Combine(::testing::ValuesIn(kHostile), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Hostile, bool>>& i) {
                             return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "AsPlayer" : "");
                         });

// While it waits for Mumble the game tries about twice a second, and the
// calls between get the last answer without asking Wine's server again.
TEST_F(WineAttachTest, WaitsForMumbleTryingTwiceASecond) {
    open_scene(false);
    if (IsSkipped()) return;
    ASSERT_EQ(game_.open(), "");
    EXPECT_FALSE(link_after(0).ok);
    put_mumble_record();
    EXPECT_FALSE(link_after(0.2).ok) << "tried again 0.2 s after the last try";
    EXPECT_FALSE(link_after(0.2).ok) << "tried again 0.4 s after the last try";
    const GameCall c = link_after(0.2);
    EXPECT_TRUE(c.ok) << "did not try again 0.6 s after the last try: " << c.reason;
}

}  // namespace
}  // namespace quillop_test
