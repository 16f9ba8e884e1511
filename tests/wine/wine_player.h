// A player and another local user, neither root, for the Wine tests in
// which another user's links must not reach the player's files: the game
// runs as the player (its own Wine prefix, its own copies of the game, the
// module and the runner), and the test, as root, plants what the other user
// would. The users are made on first use; /dev/shm is this process's own.
#pragma once

#include <sys/types.h>

#include <string>

namespace quillop_test {

struct WinePlayer {
    std::string name, home, prefix;
    uid_t uid = 0, other_uid = 0;
    gid_t gid = 0, other_gid = 0;
    // The player's copies: the runner (scripts/wine or wine32), the game and
    // the module, as paths and as Wine names the module.
    std::string runner, game, module;
    // /dev/shm/MumbleLink.<uid>, the player's record.
    std::string record() const;
};

// Makes the two users if missing, gives this process a /dev/shm of its own
// (a tmpfs, sticky and open to all like the real one), copies the game for
// the player and stops any Wine server of the player's that another process
// left (its /dev/shm is not this one). "" when ready, or why not.
std::string wine_player_open(WinePlayer& player);
// Stops the player's Wine server, for the next process.
void wine_player_close(const WinePlayer& player);

// fs.protected_symlinks, which the module under Wine needs at 1: set for
// this process, which puts back the value it found when it ends, fails or
// is stopped by a signal. "" once set, or why not.
std::string set_protected_symlinks(char value);
// The same, to 1, unless this process set it already.
std::string protected_symlinks_for_wine();

}  // namespace quillop_test
