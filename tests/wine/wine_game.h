// The Windows game under Wine, seen from a Linux test: quillop-wine-game
// (tests/windows/wine_game.cpp) with the Windows module, started through
// scripts/wine (or wine32) from an argument vector, never a shell, and
// driven over its standard input and output.
#pragma once

#include <sys/types.h>

#include <string>

#include "game.h"
#include "wine_player.h"

namespace quillop_test {

// The module's clock in ns while the test runs it, -1 for the real one;
// sent with every call.
long long& wine_game_clock_ns();

class WineGame {
public:
    WineGame() = default;
    WineGame(const WineGame&) = delete;
    WineGame& operator=(const WineGame&) = delete;
    ~WineGame() { close(); }

    // The game runs as PLAYER, from the player's copies, instead of as this
    // process's user; set before open.
    void run_as(const WinePlayer& player) { player_ = &player; }
    // Starts the game and loads the module; "" once it is ready.
    std::string open();
    GameCall link(double x, double y, double z, double fx, double fy, double fz, const std::string& context);
    // quillop.record, the record the module says it writes.
    std::string record();
    // The game quits, closing the module first.
    void close();

private:
    std::string ask(const std::string& request);
    std::string line();

    const WinePlayer* player_ = nullptr;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

}  // namespace quillop_test
