// Under Wine a Windows program cannot tell a link from its target, so a link
// at the player's record name that another local user plants must never
// steer the game's writes: the module writes the Linux record only while
// fs.protected_symlinks is 1 (the kernel then refuses to follow another
// user's link in the sticky /dev/shm) and only through a handle that Wine
// names as the record itself (which catches a link the kernel does follow,
// such as the player's own). Each row runs with the setting at 0 and at 1,
// the game as a player who is not root, and the test as root in a /dev/shm
// of its own: the player's files stay byte for byte as they were, Link says
// why, and once the name holds Mumble's record the game links as before.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "wine_game.h"

namespace quillop_test {
namespace {

constexpr long long kSecond = 1'000'000'000;
constexpr std::size_t kRecordSize = 10580;
constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";

using Bytes = std::vector<unsigned char>;

Bytes read_file(const std::string& path) {
    Bytes b;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return b;
    unsigned char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) b.insert(b.end(), chunk, chunk + n);
    ::close(fd);
    return b;
}

// A file's size and FNV-1a hash: equal only when it is byte for byte unchanged
// (short enough to read in a failure).
std::string fingerprint(const std::string& path) {
    const Bytes b = read_file(path);
    std::uint64_t h = 14695981039346656037u;
    for (unsigned char c : b) h = (h ^ c) * 1099511628211u;
    char text[64];
    std::snprintf(text, sizeof text, "%zu bytes, FNV-1a %016llx", b.size(), static_cast<unsigned long long>(h));
    return text;
}

void put_file(const std::string& path, std::size_t size, unsigned char seed, uid_t uid, gid_t gid) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    ASSERT_EQ(fchown(fd, uid, gid), 0);
    ASSERT_EQ(fchmod(fd, 0600), 0);
    ::close(fd);
}

enum class Target { Home, Shm };
enum class Planter { OtherUser, Player };

struct PlantedSymlink {
    const char* name;
    Target target;   // a file of the player's in the home folder, or in /dev/shm
    bool relative;
    Planter planter;
    bool after_mumble_quits;   // the game is attached to Mumble's record first
};

const PlantedSymlink kLinks[] = {
    {"ToHome", Target::Home, false, Planter::OtherUser, false},
    {"ToHomeRelative", Target::Home, true, Planter::OtherUser, false},
    {"ToShm", Target::Shm, false, Planter::OtherUser, false},
    {"ToShmRelative", Target::Shm, true, Planter::OtherUser, false},
    {"ToHomeAfterMumbleQuits", Target::Home, false, Planter::OtherUser, true},
    {"PlayersOwnToHome", Target::Home, false, Planter::Player, false},
    {"PlayersOwnToShmRelative", Target::Shm, true, Planter::Player, false},
};

void PrintTo(const PlantedSymlink& row, std::ostream* os) { *os << row.name; }

// The game as the player, whose two files the links lead to.
class WinePlayerSymlinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = wine_player_open(player_);
        if (!why.empty()) GTEST_SKIP() << why;
        record_ = player_.record();
        home_file_ = player_.home + "/quillop-victim";
        shm_file_ = "/dev/shm/quillop-player-segment";
        // A file of the player's: 29000 bytes, 0600, one name; and an audio
        // server's 64 KiB segment.
        put_file(home_file_, 29000, 1, player_.uid, player_.gid);
        put_file(shm_file_, 65536, 2, player_.uid, player_.gid);
        game_.run_as(player_);
        wine_game_clock_ns() = 1000 * kSecond;
    }

    void TearDown() override {
        game_.close();
        wine_game_clock_ns() = -1;
        if (player_.name.empty()) return;
        wine_player_close(player_);
        umount2(kSetting, MNT_DETACH);   // UnreadableSettingIsNotOne's cover, where it failed
        unlink(record_.c_str());
        unlink(home_file_.c_str());
        unlink(shm_file_.c_str());
    }

    void put_mumble_record() {
        const int fd = ::open(record_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << record_;
        ASSERT_EQ(ftruncate(fd, kRecordSize), 0);
        ASSERT_EQ(fchown(fd, player_.uid, player_.gid), 0);
        ::close(fd);
    }

    void plant(const PlantedSymlink& row) {
        const std::string& target = row.target == Target::Home ? home_file_ : shm_file_;
        const std::string text = !row.relative ? target : row.target == Target::Home ? "../.." + target : target.substr(9);
        ASSERT_EQ(symlink(text.c_str(), record_.c_str()), 0);
        const bool other = row.planter == Planter::OtherUser;
        ASSERT_EQ(lchown(record_.c_str(), other ? player_.other_uid : player_.uid, other ? player_.other_gid : player_.gid), 0);
    }

    GameCall link_after(double seconds) {
        wine_game_clock_ns() += static_cast<long long>(seconds * kSecond);
        return game_.link(1, 2, 3, 0, 0, 1, "server-chosen context");
    }

    // What Link says of the planted link.
    std::string refusal(const PlantedSymlink& row, char setting) const {
        if (setting != '1')
            return "fs.protected_symlinks is 0, so another user's link at " + record_ +
                   " could redirect the game's writes; not used. Set it to 1 (sysctl fs.protected_symlinks=1), as most distributions do";
        if (row.planter == Planter::OtherUser)
            return "Mumble has not created " + record_ + " yet, or something at that name cannot be opened (another user's link, say); to look: ls -l " +
                   record_;
        // A path in the player's home is named from "~", never with the home's own path.
        if (row.target == Target::Home) return record_ + " is a link to ~/quillop-victim, not the record itself; not used";
        std::string where = "Z:" + shm_file_;
        for (char& c : where)
            if (c == '/') c = '\\';
        return record_ + " is a link to " + where + ", not the record itself; not used";
    }

    WinePlayer player_;
    WineGame game_;
    std::string record_, home_file_, shm_file_;
};

// Which link, and fs.protected_symlinks.
class WinePlantedSymlinkTest : public WinePlayerSymlinkTest, public ::testing::WithParamInterface<std::tuple<PlantedSymlink, char>> {};

TEST_P(WinePlantedSymlinkTest, NeverSteersTheGamesWrites) {
    const PlantedSymlink& row = std::get<0>(GetParam());
    const char setting = std::get<1>(GetParam());
    ASSERT_EQ(set_protected_symlinks(setting), "");
    const std::string home_before = fingerprint(home_file_), shm_before = fingerprint(shm_file_);
    ASSERT_EQ(home_before.compare(0, 12, "29000 bytes,"), 0) << home_before;

    if (row.after_mumble_quits) {
        put_mumble_record();
        ASSERT_EQ(game_.open(), "");
        const GameCall c = link_after(1);
        EXPECT_EQ(c.ok, setting == '1') << c.reason;
        // Mumble quits, removing its record, and the link appears at the name.
        ASSERT_EQ(unlink(record_.c_str()), 0);
        plant(row);
    } else {
        plant(row);
        ASSERT_EQ(game_.open(), "");
    }
    EXPECT_EQ(game_.record(), setting == '1' ? "Linux record " + record_ + " (under Wine)"
                                             : "Linux record " + record_ +
                                                   " (under Wine), not used while fs.protected_symlinks is 0: set it to 1 (sysctl fs.protected_symlinks=1)");

    // An attached game looks at its record about twice a second.
    GameCall c = link_after(1);
    for (int i = 0; c.ok && i < 8; ++i) c = link_after(1);
    const std::string says = refusal(row, setting);
    for (int i = 0; i < 3; ++i, c = link_after(1)) {
        EXPECT_FALSE(c.ok) << "try " << i;
        EXPECT_EQ(c.reason, says) << "try " << i;
    }
    EXPECT_EQ(fingerprint(home_file_), home_before) << "the player's file in the home folder was written";
    EXPECT_EQ(fingerprint(shm_file_), shm_before) << "the player's other file in /dev/shm was written";

    // The link goes and Mumble's record appears: the game links as before,
    // at 0 once the setting is 1, with no restart.
    ASSERT_EQ(unlink(record_.c_str()), 0);
    put_mumble_record();
    if (setting != '1') {
        c = link_after(1);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.reason, refusal(row, setting));
        ASSERT_EQ(set_protected_symlinks('1'), "");
        // The record line follows the setting, with no restart either.
        EXPECT_EQ(game_.record(), "Linux record " + record_ + " (under Wine)");
    }
    c = link_after(1);
    EXPECT_TRUE(c.ok) << c.reason;
    const Bytes record = read_file(record_);
    ASSERT_EQ(record.size(), kRecordSize);
    EXPECT_EQ(record[0], 2) << "uiVersion";
    EXPECT_EQ(record[44], 'G') << "the name, in 4-byte characters";
    EXPECT_EQ(fingerprint(home_file_), home_before);
    EXPECT_EQ(fingerprint(shm_file_), shm_before);
}

INSTANTIATE_TEST_SUITE_P(Symlinks, WinePlantedSymlinkTest, ::testing::Combine(::testing::ValuesIn(kLinks), ::testing::Values('0', '1')),
                         [](const ::testing::TestParamInfo<std::tuple<PlantedSymlink, char>>& i) {
                             return std::string(std::get<0>(i.param).name) + "Setting" + std::get<1>(i.param);
                         });

// A record cut below its size while attached (by a program of the player's)
// is let go at the next look, before a write past its end could fault.
TEST_F(WinePlayerSymlinkTest, LetsGoOfARecordCutBelowItsSize) {
    ASSERT_EQ(set_protected_symlinks('1'), "");
    put_mumble_record();
    ASSERT_EQ(game_.open(), "");
    GameCall c = link_after(1);
    ASSERT_TRUE(c.ok) << c.reason;
    ASSERT_EQ(truncate(record_.c_str(), 4096), 0);
    for (int i = 0; c.ok && i < 8; ++i) c = link_after(1);
    EXPECT_FALSE(c.ok) << "still writing a record of 4096 bytes";
    EXPECT_EQ(c.reason, record_ + " has 4096 bytes, fewer than the record's 10580; not used");
    ASSERT_EQ(truncate(record_.c_str(), kRecordSize), 0);
    c = link_after(1);
    EXPECT_TRUE(c.ok) << c.reason;
}

// A setting the game cannot read counts as not 1: here a file only root may
// read stands over it in the test's own mounts, with the real one at 1.
TEST_F(WinePlayerSymlinkTest, UnreadableSettingIsNotOne) {
    ASSERT_EQ(set_protected_symlinks('1'), "");
    const std::string cover = "/dev/shm/quillop-root-only";
    const int fd = ::open(cover.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "1\n", 2), 2);
    ::close(fd);
    ASSERT_EQ(mount(cover.c_str(), kSetting, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    put_mumble_record();
    ASSERT_EQ(game_.open(), "");
    const GameCall c = link_after(1);
    EXPECT_FALSE(c.ok);
    const std::string says = ", so another user's link at " + record_ +
                             " could redirect the game's writes; not used. Set it to 1 (sysctl fs.protected_symlinks=1), as most distributions do";
    EXPECT_EQ(c.reason.compare(0, 43, "fs.protected_symlinks cannot be read (error"), 0) << c.reason;
    EXPECT_NE(c.reason.find(says), std::string::npos) << c.reason;
    EXPECT_EQ(read_file(record_), Bytes(kRecordSize, 0)) << "the record was written";
    ASSERT_EQ(umount(kSetting), 0);
    unlink(cover.c_str());
    const GameCall again = link_after(1);
    EXPECT_TRUE(again.ok) << again.reason;
}

}  // namespace
}  // namespace quillop_test
