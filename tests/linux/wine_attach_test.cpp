// The Windows module under Wine, with Wine's way into the Linux file
// system: it writes the player's Linux record only when Mumble has made it
// and it is a plain file of the player's own, with one name and room for
// the record. What another user, or a mistake, may have left at the name is
// refused with its reason and never written; once the name holds Mumble's
// record the game attaches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wine_game.h"

namespace quillop_test {
namespace {

const std::string kRecord = "/dev/shm/MumbleLink." + std::to_string(static_cast<int>(getuid()));
const std::string kBait = kRecord + ".bait";
constexpr long long kSecond = 1'000'000'000;
constexpr std::size_t kSize = 10580;

using Bytes = std::vector<unsigned char>;

void put_file(const std::string& path, const Bytes& b, mode_t mode) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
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
void put_mumble_record() { put_file(kRecord, Bytes(kSize, 0), 0600); }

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
         put_file(kRecord, kPlanted, 0666);
         ASSERT_EQ(chown(kRecord.c_str(), 12345, 12345), 0);
     },
     true, " belongs to another user, not to you; not used"},
    {"TwoNames",
     [] {
         put_file(kBait, kPlanted, 0600);
         ASSERT_EQ(::link(kBait.c_str(), kRecord.c_str()), 0);
     },
     false, " has 2 names, so another user may have planted it; not used"},
    {"Directory", [] { ASSERT_EQ(mkdir(kRecord.c_str(), 0700), 0); }, false, " is a directory, not a shared-memory record"},
    {"Fifo", [] { ASSERT_EQ(mkfifo(kRecord.c_str(), 0600), 0); }, false, " is a FIFO, a socket or a device, not a shared-memory record"},
    {"TooSmall", [] { put_file(kRecord, Bytes(4096, 0x5A), 0600); }, false, " has 4096 bytes, fewer than the record's 10580; not used"},
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class WineAttachTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kRecord.c_str(), F_OK) == 0)
            GTEST_SKIP() << kRecord << " already exists: is Mumble or a game running? Not touching it.";
        wine_game_clock_ns() = 1000 * kSecond;
    }

    void TearDown() override {
        game_.close();
        wine_game_clock_ns() = -1;
        if (IsSkipped()) return;
        unlink(kBait.c_str());
        if (unlink(kRecord.c_str()) != 0) rmdir(kRecord.c_str());
    }

    GameCall link_after(double seconds) {
        wine_game_clock_ns() += static_cast<long long>(seconds * kSecond);
        return game_.link(1, 2, 3, 0, 0, 1, "ctx");
    }

    WineGame game_;
};

class WineHostileTest : public WineAttachTest, public ::testing::WithParamInterface<Hostile> {};

// Refused on every try, nothing written to it or to what it leads to; the
// next try after the name holds Mumble's record attaches and writes it.
TEST_P(WineHostileTest, IsRefusedWithItsReasonAndNeverWritten) {
    const Hostile& h = GetParam();
    if (h.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root to give the record to another user";
    h.plant();
    if (HasFatalFailure()) return;
    const Bytes before = read_file(kRecord), bait_before = read_file(kBait);
    ASSERT_EQ(game_.open(), "");
    EXPECT_EQ(game_.record(), "Linux record " + kRecord + " (under Wine)");

    const std::string says = *h.says != 0 ? kRecord + h.says : "Mumble has not created " + kRecord + " yet";
    for (int i = 0; i < 3; ++i) {
        const GameCall c = link_after(1);
        EXPECT_FALSE(c.ok) << "try " << i;
        EXPECT_NE(c.reason.find(says), std::string::npos) << "the reason \"" << c.reason << "\" does not say \"" << says << "\"";
    }
    EXPECT_EQ(read_file(kRecord), before) << "the refused object was written";
    EXPECT_EQ(read_file(kBait), bait_before) << "what the refused name leads to was written";

    unlink(kBait.c_str());
    if (::access(kRecord.c_str(), F_OK) == 0 && unlink(kRecord.c_str()) != 0) {
        ASSERT_EQ(rmdir(kRecord.c_str()), 0);
    }
    put_mumble_record();
    const GameCall c = link_after(1);
    EXPECT_TRUE(c.ok) << c.reason;
    const Bytes record = read_file(kRecord);
    ASSERT_EQ(record.size(), kSize);
    EXPECT_EQ(record[0], 2) << "uiVersion";
    EXPECT_EQ(record[44], 'G') << "the name, in 4-byte characters";
    EXPECT_EQ(record[48], 'a');
}

INSTANTIATE_TEST_SUITE_P(Objects, WineHostileTest, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& i) { return std::string(i.param.name); });

// While it waits for Mumble the game tries about twice a second, and the
// calls between get the last answer without asking Wine's server again.
TEST_F(WineAttachTest, WaitsForMumbleTryingTwiceASecond) {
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
