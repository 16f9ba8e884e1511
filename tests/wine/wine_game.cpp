/*
 * Runs the game under Wine as a child process and turns each call into one request line on its
 * standard input and one answer line from its standard output. open builds the argument vector,
 * spawns it and waits for "ready"; link and record go through ask, which writes the request and
 * reads the reply with line; close asks the game to quit and reaps it. Requests and answers are
 * paired only by their order, so each answer must be read before the next request is sent.
 */
#include "wine_game.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "line_protocol.h"

extern char** environ;

namespace quillop_test {

using quillop::hex;
using quillop::unhex;

long long& wine_game_clock_ns() {
    static long long ns = -1;
    return ns;
}

std::string WineGame::open() {
    // A game that died must fail the test, not end it.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string guarded = protected_symlinks_for_wine();
    if (!guarded.empty()) return guarded;
    int in[2], out[2];
    // Without O_CLOEXEC the child would inherit the write end of its own input and never see it
    // close. The dup2 copies at 0 and 1 do not carry the flag and stay open in the game.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // QUILLOP_WINE_RUN: the runner and its options, split at ';' as CMake lists are.
    std::vector<std::string> words;
    std::string runner = QUILLOP_WINE_RUN;
    // "run;-a" gives "run", then "-a": at the last word end is npos, and the huge count makes
    // substr take the rest.
    for (std::size_t at = 0;;) {
        const std::size_t end = runner.find(';', at);
        words.push_back(runner.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (player_ != nullptr) {
        const WinePlayer& p = *player_;
        // The runner is swapped while it is still word 0; the words inserted before it then switch
        // user and, after env -i, leave only the variables named here. The runner's own options
        // keep their place behind it.
        words[0] = p.runner;
        const std::vector<std::string> as = {"/usr/bin/setpriv", "--reuid=" + std::to_string(p.uid), "--regid=" + std::to_string(p.gid),
                                             "--clear-groups", "/usr/bin/env", "-i", "HOME=" + p.home, "USER=" + p.name,
                                             "LOGNAME=" + p.name, "PATH=/usr/bin:/bin", "QUILLOP_WINEPREFIX=" + p.prefix};
        words.insert(words.begin(), as.begin(), as.end());
    }
    words.push_back("--stdin");
    words.push_back(player_ != nullptr ? player_->game : QUILLOP_WINE_GAME);
    words.push_back(player_ != nullptr ? player_->module : QUILLOP_WINE_MODULE);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (error != 0) {
        pid_ = -1;
        return std::string("starting ") + argv[0] + " failed";
    }
    const std::string hello = line();
    return hello == "ready" ? "" : "the game under Wine did not start: " + (hello.empty() ? "no answer" : hello);
}

GameCall WineGame::link(double x, double y, double z, double fx, double fy, double fz, const std::string& context) {
    char numbers[200];
    const long long ns = wine_game_clock_ns();
    // The tick count is 32 bits of milliseconds, so the mask wraps it as Windows does: 1000 s is
    // sent as 1000000, and 4294967296 ms as 0.
    const std::string clock = ns < 0 ? "-" : std::to_string(static_cast<unsigned long>((ns / 1000000) & 0xFFFFFFFFu));
    // 17 significant digits bring a double back unchanged after the trip through text.
    std::snprintf(numbers, sizeof numbers, "%.17g %.17g %.17g %.17g %.17g %.17g", x, y, z, fx, fy, fz);
    const std::string answer = ask("link " + clock + " " + numbers + " " + hex(context));
    GameCall c;
    c.ok = answer == "1";
    // A refusal comes as "0 " and the reason in hex. An empty answer, from a game that has gone,
    // falls to the last case and is quoted as it is.
    if (answer.compare(0, 2, "0 ") == 0)
        c.reason = unhex(answer.substr(2));
    else if (!c.ok)
        c.reason = answer.compare(0, 6, "error ") == 0 ? "raised: " + unhex(answer.substr(6)) : "the game answered \"" + answer + "\"";
    return c;
}

std::string WineGame::record() { return unhex(ask("record")); }

void WineGame::close() {
    if (pid_ > 0) {
        ask("quit");
        ::close(to_);
        // Up to 20 s for a clean quit, as the Windows peer allows.
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(100000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        ::close(from_);
    }
    pid_ = -1;
    to_ = from_ = -1;
}

std::string WineGame::ask(const std::string& request) {
    const std::string text = request + "\n";
    // With SIGPIPE ignored in open, writing to a dead game returns -1 and ends here as "".
    if (to_ < 0 || write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    return line();
}

// One line of the game's answer; "" once it has gone or after 60 s of silence.
std::string WineGame::line() {
    std::string s;
    for (;;) {
        pollfd p{from_, POLLIN, 0};
        // The 60 s start anew at each byte, and text already received is returned when they run
        // out.
        if (poll(&p, 1, 60000) != 1) return s;
        char c;
        if (read(from_, &c, 1) != 1) return s;
        if (c == '\n') return s;
        if (c != '\r') s += c;
    }
}

}  // namespace quillop_test
