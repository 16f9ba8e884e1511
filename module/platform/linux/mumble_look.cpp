// Linux: looks at the player's Mumble for quillop.Mumble(). Which of the
// player's own processes is Mumble (its comm), which Mumble it is and
// whether it maps the player's record (/proc/<pid>/maps), its settings as
// it last saved them (Qt's INI form or mumble_settings.json, Flatpak's
// under ~/.var/app), and whether the game itself runs in a sandbox. Cold:
// only quillop.Mumble() calls it, and a look stops at its time budget. Only
// calls that glibc 2.17 exported (system.h).

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "mumble/verdict.h"
#include "platform.h"
#include "system.h"

namespace quillop {
namespace {

using mumble_look::Scratch;

// The block for one look, mapped for the call alone (about 1.2 MiB, most of
// it never touched).
}  // namespace

Scratch* mumble_scratch() {
    void* p = mmap(nullptr, sizeof(Scratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<Scratch*>(p);
}
void mumble_scratch_release(Scratch* s) { munmap(s, sizeof(Scratch)); }

namespace {

const char* mumble_error_text(int error) {
    const char* text = error_text(error);
    return text != nullptr ? text : "an error";
}

// Reads at most kFileMax bytes of PATH into FILE; false with the reason in
// WHY. Opened without blocking, so a FIFO planted at the name cannot hang
// the game, and only a regular file is read.
template <std::uint32_t N>
bool mumble_read_file(const char* path, char* file, std::uint32_t& length, mumble_look::Text<N>& why) {
    length = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        mumble_look::add(why, mumble_error_text(errno));
        return false;
    }
    struct stat64 st;
    bool ok = link_fstat(fd, &st) == 0;
    if (!ok) mumble_look::add(why, mumble_error_text(errno));
    else if (!S_ISREG(st.st_mode)) ok = false, mumble_look::add(why, "it is no regular file");
    else if (st.st_size > static_cast<off64_t>(mumble_look::kFileMax)) ok = false, mumble_look::add(why, "it is larger than 1 MiB, more than Mumble writes");
    while (ok && length < mumble_look::kFileMax) {
        const ssize_t got = read(fd, file + length, mumble_look::kFileMax - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false, mumble_look::add(why, mumble_error_text(errno));
        if (got <= 0) break;
        length += static_cast<std::uint32_t>(got);
    }
    // A file that grew past the bound while read is refused as well.
    char more;
    if (ok && length == mumble_look::kFileMax && read(fd, &more, 1) == 1)
        ok = false, mumble_look::add(why, "it is larger than 1 MiB, more than Mumble writes");
    close(fd);
    return ok;
}

// The settings file that Mumble reads, from CONFIG (Qt's config folder),
// named for the player as SHOWN: mumble_settings.json (1.4 and later)
// before the Qt INI file (1.3, and what 1.4 and later take over once).
// Returns false when neither is there.
bool mumble_read_settings(Scratch& s, const char* config, const char* shown) {
    mumble_look::Look& l = s.look;
    const char* const names[] = {"/Mumble/Mumble/mumble_settings.json", "/Mumble/Mumble.conf"};
    for (int which = 0; which < 2; ++which) {
        mumble_look::Text<512> path;
        mumble_look::clear(path);
        mumble_look::add(path, config);
        mumble_look::add(path, names[which]);
        if (path.length >= sizeof path.text - 1) {
            l.settings.problem = "the path of Mumble's settings is too long";
            return true;
        }
        struct stat64 st;
        if (link_lstat(path.text, &st) != 0 && errno == ENOENT) continue;
        mumble_look::clear(l.path);
        mumble_look::add(l.path, shown);
        mumble_look::add(l.path, names[which]);
        l.settings_path = l.path.text;
        std::uint32_t length = 0;
        mumble_look::clear(l.settings_why);
        const bool read = mumble_read_file(path.text, s.file, length, l.settings_why);
        mumble_look::take_settings_file(s, read, length, which == 0);
        return true;
    }
    return false;
}

// Whether one line of a memory map (start-end perms offset major:minor
// inode name) maps the file DEV/INO. The numbers, not the name, are
// compared: a Mumble in a chroot or another mount namespace sees the same
// object under another path, and a removed record keeps its numbers.
bool maps_line_is(const char* line, std::uint32_t n, std::uint32_t major, std::uint32_t minor, std::uint64_t ino) {
    std::uint32_t i = 0;
    for (int field = 0; field < 3; ++field) {
        while (i < n && line[i] != ' ') ++i;
        while (i < n && line[i] == ' ') ++i;
    }
    auto hex = [&](std::uint32_t& v) {
        v = 0;
        const std::uint32_t from = i;
        for (; i < n && i - from < 8; ++i) {
            const char c = line[i];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) break;
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return i > from;
    };
    std::uint32_t ma, mi;
    if (!hex(ma) || i >= n || line[i++] != ':' || !hex(mi) || i >= n || line[i++] != ' ') return false;
    std::uint64_t node = 0;
    const std::uint32_t from = i;
    for (; i < n && line[i] >= '0' && line[i] <= '9' && i - from < 20; ++i) node = node * 10 + static_cast<std::uint64_t>(line[i] - '0');
    return i > from && ma == major && mi == minor && node == ino;
}

// Whether PID's memory map holds the record, the file whose numbers are
// in RECORD (st_ino 0: there is none); Absent when the map cannot be read.
// The names it maps tell its version into TELL. BUFFER holds ROOM bytes of
// it at a time.
mumble_look::Flag mumble_maps_record(std::uint32_t pid, const struct stat64& record, mumble_look::VersionTell& tell, char* buffer,
                                     std::uint32_t room) {
    const std::uint64_t dev = record.st_dev;
    const auto major = static_cast<std::uint32_t>(((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfffull));
    const auto minor = static_cast<std::uint32_t>((dev & 0xff) | ((dev >> 12) & ~0xffull));
    mumble_look::Text<48> p;
    mumble_look::clear(p);
    mumble_look::add(p, "/proc/");
    mumble_look::add_number(p, pid);
    mumble_look::add(p, "/maps");
    const int fd = open(p.text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return mumble_look::Flag::Absent;
    // Whole lines are looked at; a line cut by a read waits for its end.
    std::uint32_t kept = 0, total = 0;
    mumble_look::Flag found = mumble_look::Flag::Off;
    for (;;) {
        if (kept == room) kept = 0;   // a line longer than the room: passed over
        const ssize_t got = read(fd, buffer + kept, room - kept);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const std::uint32_t end = kept + static_cast<std::uint32_t>(got);
        total += static_cast<std::uint32_t>(got);
        std::uint32_t line = 0;
        for (std::uint32_t i = 0; i < end; ++i) {
            if (buffer[i] != '\n') continue;
            if (record.st_ino != 0 && maps_line_is(buffer + line, i - line, major, minor, record.st_ino)) found = mumble_look::Flag::On;
            mumble_look::tell_from_map_line(tell, buffer + line, i - line);
            line = i + 1;
        }
        // Once both are known the rest tells nothing more.
        if ((found == mumble_look::Flag::On && tell.poco) || total > (64u << 20)) break;
        kept = end - line;
        for (std::uint32_t i = 0; i < kept; ++i) buffer[i] = buffer[line + i];
    }
    close(fd);
    return found;
}

// The game's own sandbox: Flatpak names what it shares in /.flatpak-info
// ("devices=" in [Context]; only "shm" shares the host's /dev/shm), and
// Snap sets SNAP.
mumble_look::Sandbox mumble_sandbox(char* buffer) {
    if (getenv("SNAP") != nullptr) return mumble_look::Sandbox::Snap;
    struct stat64 st;
    if (link_lstat("/.flatpak-info", &st) != 0) return mumble_look::Sandbox::None;
    mumble_look::Text<8> why;
    mumble_look::clear(why);
    std::uint32_t n = 0;
    if (!mumble_read_file("/.flatpak-info", buffer, n, why)) return mumble_look::Sandbox::Flatpak;
    for (std::uint32_t i = 0; i + 8 < n; ++i) {
        if (!(i == 0 || buffer[i - 1] == '\n') || !mumble_look::same(buffer + i, 8, "devices=")) continue;
        for (std::uint32_t k = i + 8; k < n && buffer[k] != '\n';) {
            std::uint32_t e = k;
            while (e < n && buffer[e] != ';' && buffer[e] != '\n') ++e;
            if (mumble_look::same(buffer + k, e - k, "shm")) return mumble_look::Sandbox::FlatpakShm;
            k = e < n && buffer[e] == ';' ? e + 1 : e;
        }
    }
    return mumble_look::Sandbox::Flatpak;
}

// The look's budget: what it costs the game's thread (its CPU time, which a
// busy machine's other programs do not add to), and a cap on the time it
// may take in all (a /proc file can keep a reader waiting). A look that
// runs over either stops and says it could not tell, so that it never
// costs the game a frame; the next look goes on from where this one
// stopped. Every look sees at least kLookLeast processes, so that looks in
// turn see them all however slow the listing itself is.
// What follows the listing (the settings, the verdict) gets the rest of a
// 1 ms look.
constexpr std::uint64_t kLookBudgetNs = 850000, kLookCapNs = 10000000;
constexpr std::uint32_t kLookLeast = 16;

struct LookClock {
    std::uint64_t cpu, wall;
};

std::uint64_t mumble_clock_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

LookClock mumble_clock() { return {mumble_clock_ns(CLOCK_THREAD_CPUTIME_ID), mumble_clock_ns(CLOCK_MONOTONIC)}; }

bool mumble_over_budget(const LookClock& started) {
    return mumble_clock_ns(CLOCK_THREAD_CPUTIME_ID) - started.cpu > kLookBudgetNs ||
           mumble_clock_ns(CLOCK_MONOTONIC) - started.wall > kLookCapNs;
}

// The Mumble the last look found, looked at first; and where a look that
// ran out of time stopped, for the next to go on from. Never handed to Lua.
std::uint32_t mumble_last_pid;
std::uint32_t mumble_resume_pid;

// Whether the process PID (its /proc entry NAME in the open /proc, PROC)
// is one of the player's Mumble processes; FLATPAK is set when it runs from
// Flatpak's /app. The entry's owner first, so another user's process costs
// one call; its comm only for the player's own.
bool mumble_process(int proc, const char* name, uid_t uid, bool& flatpak) {
    struct stat64 st;
    if (__fxstatat64(kStat64Layout, proc, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != uid) return false;
    mumble_look::Text<48> p;
    mumble_look::clear(p);
    mumble_look::add(p, name);
    const std::uint32_t base = p.length;
    mumble_look::add(p, "/comm");
    const int fd = openat(proc, p.text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;   // gone since the listing
    char comm[32];
    const ssize_t got = read(fd, comm, sizeof comm);
    close(fd);
    if (!(got == 7 && mumble_look::same(comm, 7, "mumble\n"))) return false;
    p.length = base;
    p.text[base] = 0;
    mumble_look::add(p, "/exe");
    char exe[16];
    const ssize_t n = readlinkat(proc, p.text, exe, sizeof exe);
    flatpak = n >= 5 && mumble_look::same(exe, 5, "/app/");
    return true;
}

// A /proc entry's pid; 0 for an entry that is no process.
std::uint32_t mumble_pid_of(const char* name) {
    if (name[0] < '1' || name[0] > '9') return 0;
    std::uint32_t pid = 0;
    for (const char* c = name; *c != 0; ++c) {
        if (*c < '0' || *c > '9' || pid >= 100000000u) return 0;
        pid = pid * 10 + static_cast<std::uint32_t>(*c - '0');
    }
    return pid;
}

// One of the player's Mumble processes, PID, into the look: of several, one
// that maps the record.
void mumble_take_process(Scratch& s, std::uint32_t pid, bool flatpak, const struct stat64& record) {
    mumble_look::Look& l = s.look;
    ++l.mumbles;
    l.running = mumble_look::Running::Yes;
    if (l.mapped == mumble_look::Flag::On) return;
    mumble_look::VersionTell tell{};
    const mumble_look::Flag mapped = mumble_maps_record(pid, record, tell, s.file, 65536);
    if (l.mumbles == 1 || mapped == mumble_look::Flag::On) {
        mumble_last_pid = pid;
        l.mapped = mapped;
        l.flatpak_mumble = flatpak;
        l.version = mumble_look::told_version(tell);
    }
}

// The player's processes named mumble, within the budget: the one found
// last, then the listing from where the last look ran out of time (so that
// looks in turn see every process), or from the start.
void mumble_find(Scratch& s, const struct stat64& record, const LookClock& started) {
    mumble_look::Look& l = s.look;
    const uid_t uid = getuid();
    l.process_name = "mumble";
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        mumble_look::add(l.process_why, "cannot list /proc: ");
        mumble_look::add(l.process_why, mumble_error_text(errno));
        l.process_problem = l.process_why.text;
        return;
    }
    l.running = mumble_look::Running::No;
    bool flatpak = false;
    // The usual case, a Mumble that still runs and maps the record, costs
    // a handful of calls.
    const std::uint32_t last = mumble_last_pid;
    mumble_last_pid = 0;
    if (last != 0) {
        mumble_look::Text<16> name;
        mumble_look::clear(name);
        mumble_look::add_number(name, last);
        if (mumble_process(dirfd(proc), name.text, uid, flatpak)) mumble_take_process(s, last, flatpak, record);
    }
    if (l.mapped != mumble_look::Flag::On) {
        // From where the last look stopped: the pids before it were seen then.
        const std::uint32_t from = mumble_resume_pid;
        mumble_resume_pid = 0;
        std::uint32_t seen = 0;
        while (const struct dirent64* e = readdir64(proc)) {
            const std::uint32_t pid = mumble_pid_of(e->d_name);
            if (pid == 0 || pid == last || pid < from) continue;
            if (++seen > kLookLeast && mumble_over_budget(started)) {
                mumble_resume_pid = pid;
                break;
            }
            if (mumble_process(dirfd(proc), e->d_name, uid, flatpak)) mumble_take_process(s, pid, flatpak, record);
        }
        // Out of time before every process was seen: a Mumble not yet
        // seen may be the one.
        if (mumble_resume_pid != 0 && l.mapped != mumble_look::Flag::On) {
            l.running = mumble_look::Running::Unknown;
            mumble_look::add(l.process_why, "looking through the running programs took longer than a frame allows; ask again");
            l.process_problem = l.process_why.text;
        }
    }
    closedir(proc);
}

// The player's home as "~" in PATH: the rest of PATH under HOME, or null
// when PATH is not under it.
const char* mumble_under_home(const char* path, const char* home) {
    std::size_t n = 0;
    while (home[n] != 0) ++n;
    while (n > 0 && home[n - 1] == '/') --n;   // "/home/x/" is "/home/x"
    if (n == 0) return nullptr;                 // a home of "/" hides no name
    for (std::size_t i = 0; i < n; ++i)
        if (path[i] != home[i]) return nullptr;
    return path[n] == 0 || path[n] == '/' ? path + n : nullptr;
}

}  // namespace

// Everything for the verdict; never fails, leaving what it cannot tell unknown.
void mumble_look_here(Scratch& s) {
    const LookClock started = mumble_clock();
    mumble_look::Look& l = s.look;
    mumble_look::look_clear(l);
    LinkReason name;
    explain(name, "");
    link_describe(name);
    mumble_look::add(l.record_name, name.text);
    l.record = l.record_name.text;
    l.sandbox = mumble_sandbox(s.file);

    // The record's numbers, which a Mumble's map names when it maps it.
    struct stat64 record;
    if (link_lstat(l.record, &record) != 0) record.st_ino = 0;
    mumble_find(s, record, started);

    // Qt's config folder: XDG_CONFIG_HOME, else ~/.config; Flatpak's Mumble
    // has its own under ~/.var/app. Only an absolute HOME is used. Named for
    // the player without the home's own path.
    const char* home = getenv("HOME");
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (home == nullptr || home[0] != '/') {
        l.settings.problem = home == nullptr ? "HOME is not set, so Mumble's settings cannot be found"
                                             : "HOME is not an absolute path, so Mumble's settings cannot be found";
        return;
    }
    mumble_look::Text<320> config, shown;
    mumble_look::clear(config);
    mumble_look::clear(shown);
    if (l.flatpak_mumble) {
        mumble_look::add(config, home);
        mumble_look::add(config, "/.var/app/info.mumble.Mumble/config");
        mumble_look::add(shown, "~/.var/app/info.mumble.Mumble/config");
    } else if (xdg != nullptr && xdg[0] == '/') {
        mumble_look::add(config, xdg);
        const char* rest = mumble_under_home(xdg, home);
        mumble_look::add(shown, rest != nullptr ? "~" : "$XDG_CONFIG_HOME");
        if (rest != nullptr) mumble_look::add(shown, rest);
    } else {
        mumble_look::add(config, home);
        mumble_look::add(config, "/.config");
        mumble_look::add(shown, "~/.config");
    }
    if (config.length >= sizeof config.text - 1) {
        l.settings.problem = "HOME is too long a path";
        return;
    }
    if (!mumble_read_settings(s, config.text, shown.text)) {
        mumble_look::add(l.settings_why, "no Mumble.conf or mumble_settings.json in ");
        mumble_look::add(l.settings_why, shown.text);
        mumble_look::add(l.settings_why, "/Mumble");
        l.settings.problem = l.settings_why.text;
    }
}

// A Linux look keeps nothing but two pids.
void mumble_look_release() {}

}  // namespace quillop
