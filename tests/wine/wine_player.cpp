/*
 * Sets up a user who is not root for the game to run as, and holds the kernel's protected_symlinks
 * setting at a chosen value while the test process lives. wine_player_open makes the users, gives
 * the process its own /dev/shm, copies the runner, game and module into the player's home and
 * fills in the WinePlayer from which later commands are built. set_protected_symlinks remembers
 * the first value it finds, and put_back writes that value again at exit or on a fatal signal.
 * Functions that can refuse return the reason as text, "" meaning success.
 */
#include "wine_player.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace quillop_test {
namespace {

constexpr const char* kPlayer = "quillop-player";
constexpr const char* kOther = "quillop-other";
constexpr const char* kSysctl = "/proc/sys/fs/protected_symlinks";

// The value found before this process first set it; 0 while untouched.
char found_value;
// Set before the write in put_back, so a signal that lands during the exit handler does not start
// a second restore.
volatile sig_atomic_t restored;

// Runs inside a signal handler too, so it keeps to open, write and close, which a handler may
// call.
void put_back() {
    if (found_value == 0 || restored) return;
    restored = 1;
    const int fd = ::open(kSysctl, O_WRONLY);
    if (fd < 0) return;
    const char text[2] = {found_value, '\n'};
    (void)!::write(fd, text, 2);
    ::close(fd);
}

// After the restore the signal is raised again with its default action, so the parent still sees a
// death by that signal.
void put_back_and_die(int sig) {
    put_back();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Returns the digit as a character, '0' or '1'; the value 0 is therefore free to mean that it
// could not be read.
char read_value() {
    char c = 0;
    const int fd = ::open(kSysctl, O_RDONLY);
    if (fd < 0) return 0;
    if (::read(fd, &c, 1) != 1) c = 0;
    ::close(fd);
    return c;
}

// Runs ARGV (a full path first) and returns its exit status, -1 if it did not run.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A program ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Made on first use; a second process making it at the same time is fine.
bool user(const char* name, bool with_home, uid_t& uid, gid_t& gid, std::string* home) {
    if (getpwnam(name) == nullptr) {
        if (with_home)
            run({"/usr/sbin/useradd", "--create-home", "--user-group", "--shell", "/bin/sh", name});
        else
            run({"/usr/sbin/useradd", "--no-create-home", "--home-dir", "/nonexistent", "--user-group", "--shell", "/usr/sbin/nologin", name});
    }
    // The exit status of useradd is not looked at: this second lookup decides, so losing the race
    // to another process still succeeds.
    const passwd* pw = getpwnam(name);
    if (pw == nullptr) return false;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    // Copied out because the next getpwnam may overwrite the entry it returned.
    if (home != nullptr) *home = pw->pw_dir;
    return true;
}

bool copy(const std::string& from, const std::string& to, mode_t mode, uid_t uid, gid_t gid) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    ::unlink(to.c_str());
    // With the old name unlinked, O_EXCL makes the open fail unless it creates the file itself, so
    // nothing is written through a link left there.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    bool ok = out >= 0;
    char buffer[65536];
    ssize_t n;
    while (ok && (n = ::read(in, buffer, sizeof buffer)) > 0) ok = ::write(out, buffer, n) == n;
    ::close(in);
    // The mode given to open is cut by the umask; fchmod sets it in full, so the runner ends as
    // 0755 under any umask.
    if (out >= 0) ok = ::fchown(out, uid, gid) == 0 && ::fchmod(out, mode) == 0 && ::close(out) == 0 && ok;
    return ok;
}

// Without a separator find_last_of gives npos, and npos + 1 is 0, so the whole name comes back.
std::string base_name(const std::string& path) { return path.substr(path.find_last_of("/\\") + 1); }

}  // namespace

std::string WinePlayer::record() const { return "/dev/shm/MumbleLink." + std::to_string(static_cast<int>(uid)); }

std::string set_protected_symlinks(char value) {
    const char now = read_value();
    if (now == 0) return std::string("cannot read ") + kSysctl;
    // Only the first call records the value, and it does so before any write: a later call would
    // find the test's own setting and restore that instead.
    if (found_value == 0) {
        found_value = now;
        std::atexit(put_back);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV, SIGBUS}) ::signal(sig, put_back_and_die);
    }
    // Nothing is written when the value already fits, so a process that is not root can pass here.
    if (now == value) return "";
    const int fd = ::open(kSysctl, O_WRONLY);
    const char text[2] = {value, '\n'};
    const bool ok = fd >= 0 && ::write(fd, text, 2) == 2;
    if (fd >= 0) ::close(fd);
    if (ok) return "";
    return std::string("fs.protected_symlinks is ") + now + ", the module under Wine needs " + value +
           ", and only root can set it (sysctl fs.protected_symlinks=" + value + ")";
}

// Once a test has picked a value through set_protected_symlinks, this leaves it alone; otherwise
// it asks for '1'.
std::string protected_symlinks_for_wine() { return found_value != 0 ? "" : set_protected_symlinks('1'); }

std::string wine_player_open(WinePlayer& p) {
    if (geteuid() != 0) return "needs root, to make the two users and a /dev/shm of the test's own";
    // In the 32-bit guest a second user's Wine does not start: its server
    // folder in the guest's /tmp is taken as another's ("not owned by you").
    // The player's rows run in the 64-bit suites.
    if (::access("/run/quillop-guest", F_OK) == 0)
        return "the guest's Wine does not start as a second user (its server folder is \"not owned by you\")";
    // The name is set only after the first two refusals; the attach test's TearDown closes the
    // player only when it is not empty.
    p.name = kPlayer;
    if (!user(kPlayer, true, p.uid, p.gid, &p.home) || !user(kOther, false, p.other_uid, p.other_gid, nullptr))
        return "cannot make the users quillop-player and quillop-other (useradd)";
    // Nothing the test does reaches the machine's own /dev/shm: a tmpfs of
    // this process's own, as the real one is mounted.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return std::string("cannot mount a /dev/shm of the test's own: ") + std::strerror(errno);
    p.prefix = p.home + "/.quillop-wineprefix";
    const std::string dir = p.home + "/quillop-test";
    ::mkdir(dir.c_str(), 0755);
    if (::chown(dir.c_str(), p.uid, p.gid) != 0) return "cannot give " + dir + " to the player";
    std::string runner = QUILLOP_WINE_RUN;
    // Only the runner's path is wanted for the copy. WineGame::open takes the options after the
    // first ';' from the same setting.
    runner = runner.substr(0, runner.find(';'));
    p.runner = dir + "/" + base_name(runner);
    p.game = dir + "/" + base_name(QUILLOP_WINE_GAME);
    // The copy needs the Linux path and Wine the drive letter: "Z:/b/m.dll" is read as "/b/m.dll"
    // and handed on as "Z:" with the path of the copy.
    const std::string module = std::string(QUILLOP_WINE_MODULE).substr(2);   // after "Z:"
    const std::string module_copy = dir + "/" + base_name(module);
    p.module = "Z:" + module_copy;
    if (!copy(runner, p.runner, 0755, p.uid, p.gid) || !copy(QUILLOP_WINE_GAME, p.game, 0644, p.uid, p.gid) ||
        !copy(module, module_copy, 0644, p.uid, p.gid))
        return "cannot copy the runner, the game and the module into " + dir;
    // A wineserver left from an earlier run would keep the mounts it was started with, not this
    // process's /dev/shm, so it is ended before the first game starts.
    wine_player_close(p);
    return "";
}

// First -k ends the server of this prefix, then -w waits until it is gone. Exit statuses are
// ignored, so having no server to end is no error.
void wine_player_close(const WinePlayer& p) {
    for (const char* how : {"-k", "-w"})
        run({"/usr/bin/setpriv", "--reuid=" + std::to_string(p.uid), "--regid=" + std::to_string(p.gid), "--clear-groups",
             "/usr/bin/env", "-i", "HOME=" + p.home, "WINEPREFIX=" + p.prefix, "/usr/lib/wine/wineserver", how});
}

}  // namespace quillop_test
