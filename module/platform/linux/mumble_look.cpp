// Linux: looks at the player's Mumble for quillop.Mumble(), by the rules for
// a Linux Mumble (mumble/linux_mumble.h). The Mumble that answers on its own
// socket first: the peer's credentials name its process at once, whatever
// the number of processes, and the look sends it nothing. Only where no
// socket answers (a Flatpak's Mumble, whose socket lives in its sandbox)
// are the running programs looked through, a part at each look. Then its
// settings, read again only when the file changed, and whether the game
// itself runs in a sandbox. Cold: only quillop.Mumble() calls it. Only calls
// that glibc 2.17 exported (system.h).

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "mumble/linux_mumble.h"
#include "mumble/verdict.h"
#include "platform.h"
#include "platform/linux/system.h"

namespace quillop {

using mumble_look::Scratch;

// The block for one look, mapped for the call alone (about 1.2 MiB, most of
// it never touched).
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

mumble_look::FileStamp stamp_of(const struct stat64& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
            static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
            static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_ctim.tv_nsec)};
}

// What the one Linux file reader found.
enum class Read : std::uint8_t { Whole, Cut, Failed, Changed };

// The one Linux file reader: at most ROOM bytes of PATH into BUFFER, its
// length in LENGTH. Opened without blocking, so a FIFO planted at the name
// cannot hang the game, and only a regular file is read; Cut when there was
// more, Changed when the file's size or times moved while it was read (a
// Mumble saving its settings), Failed with the reason in WHY. STAMP, when
// given, gets the file's identity as read.
template <std::uint32_t N>
Read linux_file_read(const char* path, char* buffer, std::uint32_t room, std::uint32_t& length, mumble_look::Text<N>& why,
                     mumble_look::FileStamp* stamp = nullptr) {
    length = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        mumble_look::add(why, mumble_error_text(errno));
        return Read::Failed;
    }
    struct stat64 before, after;
    Read r = Read::Whole;
    if (sys_fstat(fd, &before) != 0) r = Read::Failed, mumble_look::add(why, mumble_error_text(errno));
    else if (!S_ISREG(before.st_mode)) r = Read::Failed, mumble_look::add(why, "it is no regular file");
    while (r == Read::Whole && length < room) {
        const ssize_t got = read(fd, buffer + length, room - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) r = Read::Failed, mumble_look::add(why, mumble_error_text(errno));
        if (got <= 0) break;
        length += static_cast<std::uint32_t>(got);
    }
    char more;
    if (r == Read::Whole && length == room && read(fd, &more, 1) == 1) r = Read::Cut;
    if (r == Read::Whole && stamp != nullptr) {
        if (sys_fstat(fd, &after) != 0 || !mumble_look::same_stamp(stamp_of(before), stamp_of(after))) r = Read::Changed;
        *stamp = stamp_of(before);
    }
    close(fd);
    return r;
}

// The settings as the last look parsed them, and where it found them.
mumble_look::SettingsMemo mumble_memo;

// The settings file at PATH (named for the player as SHOWN) into the look:
// the memo's when the file is the one it read, unchanged; else read and
// parsed, again if Mumble rewrote it meanwhile.
void mumble_take_settings(Scratch& s, const char* path, const char* shown, bool json, bool flatpak) {
    mumble_look::Look& l = s.look;
    struct stat64 st;
    if (mumble_memo.kept && sys_stat(path, &st) == 0 && mumble_look::same(mumble_memo.path.text, mumble_memo.path.length, path) &&
        mumble_look::same_stamp(mumble_memo.stamp, stamp_of(st))) {
        mumble_look::memo_restore(mumble_memo, l);
        return;
    }
    mumble_memo.kept = false;
    mumble_look::clear(l.path);
    mumble_look::add(l.path, shown);
    l.settings_path = l.path.text;
    l.flatpak_mumble = l.flatpak_mumble || flatpak;
    for (int tries = 0; tries < 3; ++tries) {
        std::uint32_t length = 0;
        mumble_look::FileStamp stamp{};
        mumble_look::clear(l.settings_why);
        const Read r = linux_file_read(path, s.file, mumble_look::kFileMax, length, l.settings_why, &stamp);
        if (r == Read::Changed) continue;
        if (r == Read::Cut) mumble_look::add(l.settings_why, "it is larger than 1 MiB, more than Mumble writes");
        mumble_look::take_settings_file(s, r == Read::Whole, length, json);
        if (r == Read::Whole) mumble_look::memo_keep(mumble_memo, l, path, stamp, flatpak);
        return;
    }
    mumble_look::add(l.settings_why, "it changed each time it was read (Mumble saving it?); ask again");
    mumble_look::take_settings_file(s, false, 0, json);
}

// The first settings file there is, in the places the rules give.
void mumble_settings(Scratch& s) {
    mumble_look::Look& l = s.look;
    mumble_look::SettingsPlaces places;
    if (!mumble_look::settings_places(getenv("HOME"), getenv("XDG_CONFIG_HOME"), l, places, l.settings.problem)) return;
    for (unsigned p = 0; p < places.count; ++p)
        for (int which = 0; which < 2; ++which) {
            mumble_look::LinuxPath path, shown;
            mumble_look::settings_file(places, p, which, path, shown);
            struct stat64 st;
            if (sys_lstat(path.text, &st) != 0 && errno == ENOENT) continue;
            mumble_take_settings(s, path.text, shown.text, which == 0, places.flatpak[p]);
            return;
        }
    mumble_look::no_settings(l, places);
}

// The look's budget when it must look through the running programs: what it
// costs the game's thread (its CPU time, which a busy machine's other
// programs do not add to), and a cap on the time it may take in all (a /proc
// file can keep a reader waiting). A look goes through a part of them and
// the next goes on from where it stopped; every look sees at least
// kLookLeast processes, so that looks in turn see them all however slow the
// listing itself is.
constexpr std::uint64_t kListingBudgetNs = 100000, kListingCapNs = 1000000;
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
    return mumble_clock_ns(CLOCK_THREAD_CPUTIME_ID) - started.cpu > kListingBudgetNs ||
           mumble_clock_ns(CLOCK_MONOTONIC) - started.wall > kListingCapNs;
}

// The Mumble the last look found, looked at first; and the place in /proc's
// listing where the last look stopped, for the next look to go on from.
// Never handed to Lua.
std::uint32_t mumble_last_pid;
std::int64_t mumble_resume_at;

// A file of /proc/PID (NAME: "comm", "maps") into BUFFER (ROOM bytes).
Read proc_read(std::uint32_t pid, const char* name, char* buffer, std::uint32_t room, std::uint32_t& length) {
    mumble_look::ProcPath p;
    mumble_look::proc_path(pid, name, p);
    mumble_look::Text<8> why;
    mumble_look::clear(why);
    return linux_file_read(p.text, buffer, room, length, why);
}

// Whether the process PID is Mumble: its comm; FLATPAK is set when it runs
// from Flatpak's /app.
bool mumble_is_mumble(std::uint32_t pid, bool& flatpak) {
    char comm[32];
    std::uint32_t n = 0;
    if (proc_read(pid, "comm", comm, sizeof comm, n) != Read::Whole || !mumble_look::is_mumble_comm(comm, n)) return false;
    mumble_look::ProcPath p;
    mumble_look::proc_path(pid, "exe", p);
    char exe[16];
    const ssize_t got = readlink(p.text, exe, sizeof exe);
    flatpak = got > 0 && mumble_look::is_flatpak_exe(exe, static_cast<std::size_t>(got));
    return true;
}

// Whether the /proc entry NAME (in the open /proc, PROC) is a process of
// the player's: its owner, one call, so another user's process costs no more.
bool mumble_players(int proc, const char* name, uid_t uid) {
    struct stat64 st;
    return __fxstatat64(kStat64Layout, proc, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == uid;
}

// One of the player's Mumble processes, PID, into the look: which record it
// maps and which Mumble it is, from its map; of several, one that maps the
// record.
void mumble_take_process(Scratch& s, std::uint32_t pid, bool flatpak, const mumble_look::RecordId& record) {
    mumble_look::Look& l = s.look;
    ++l.mumbles;
    l.running = mumble_look::Running::Yes;
    if (l.mapped == mumble_look::Flag::On) return;
    // A map past 1 MiB (ten times a Mumble's) that names no record tells nothing.
    mumble_look::VersionTell tell{};
    std::uint32_t n = 0;
    const Read r = proc_read(pid, "maps", s.file, mumble_look::kFileMax, n);
    const mumble_look::Flag found = r == Read::Failed ? mumble_look::Flag::Absent : mumble_look::scan_map(s.file, n, record, tell);
    const mumble_look::Flag mapped = r == Read::Cut && found != mumble_look::Flag::On ? mumble_look::Flag::Absent : found;
    if (l.mumbles == 1 || mapped == mumble_look::Flag::On) {
        mumble_last_pid = pid;
        l.mapped = mapped;
        l.flatpak_mumble = flatpak;
        l.version = mumble_look::told_version(tell);
    }
}

// The process listening on the player's Mumble socket at PLACE, if it is a
// Mumble of the player's: its pid, or 0 with what was found in WHY. Only a
// socket of the player's own is connected to, and only a peer of the
// player's own uid is taken: nothing is sent, and closing is all Mumble sees.
std::uint32_t mumble_socket_peer(const mumble_look::SocketPlace& place, uid_t uid, bool& flatpak, mumble_look::Text<192>& why) {
    mumble_look::clear(why);
    mumble_look::add(why, place.shown);
    struct stat64 st;
    if (sys_lstat(place.path.text, &st) != 0) {
        mumble_look::add(why, errno == ENOENT || errno == ENOTDIR ? " is not there" : " cannot be looked at");
        return 0;
    }
    if (S_ISLNK(st.st_mode)) return mumble_look::add(why, " is a symbolic link, not Mumble's socket; not used"), 0;
    if (!S_ISSOCK(st.st_mode)) return mumble_look::add(why, " is no socket; not used"), 0;
    if (st.st_uid != uid) return mumble_look::add(why, " belongs to another user; not used"), 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (place.path.length >= sizeof address.sun_path) return mumble_look::add(why, " is too long a path for a socket"), 0;
    for (std::uint32_t i = 0; i <= place.path.length; ++i) address.sun_path[i] = place.path.text[i];
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return mumble_look::add(why, " could not be tried: no socket"), 0;
    int connected;
    do connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (connected != 0 && errno == EINTR);
    ucred peer{};
    socklen_t size = sizeof peer;
    const int error = connected == 0 ? 0 : errno;
    const bool told = connected == 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer;
    close(fd);
    if (connected != 0) {
        mumble_look::add(why, error == ECONNREFUSED ? " is stale: no program listens on it" : " does not answer");
        return 0;
    }
    if (!told || peer.pid <= 0) return mumble_look::add(why, " does not say who listens"), 0;
    if (peer.uid != uid) return mumble_look::add(why, " is held by another user's program; not used"), 0;
    const auto pid = static_cast<std::uint32_t>(peer.pid);
    if (!mumble_is_mumble(pid, flatpak)) return mumble_look::add(why, " is held by a program that is not Mumble; not used"), 0;
    mumble_look::clear(why);
    return pid;
}

// The player's processes named mumble, within the budget, from where the
// last look stopped (so that looks in turn see every process) or from the
// start. /proc is read a few entries at a time from the place the last
// look reached: listing it whole costs about half a microsecond a process
// before any is looked at. Whether a whole pass ended.
bool mumble_list(Scratch& s, const mumble_look::RecordId& record, uid_t uid, std::uint32_t skip, const LookClock& started) {
    mumble_look::Look& l = s.look;
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0 || (mumble_resume_at != 0 && lseek64(proc, mumble_resume_at, SEEK_SET) < 0)) {
        mumble_look::add(l.process_why, "cannot list /proc: ");
        mumble_look::add(l.process_why, mumble_error_text(errno));
        l.process_problem = l.process_why.text;
        if (proc >= 0) close(proc);
        mumble_resume_at = 0;
        return false;
    }
    std::uint32_t seen = 0;
    bool flatpak = false, more = true;
    // Entries as the kernel gives them: a 64-bit inode and position, the
    // record's length, the type, the name.
    alignas(8) char entries[2048];
    while (more) {
        const long got = syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (got <= 0) {
            more = false;
            break;
        }
        for (long at = 0; at < got;) {
            const char* e = entries + at;
            std::int64_t next;
            std::uint16_t length;
            __builtin_memcpy(&next, e + 8, 8);
            __builtin_memcpy(&length, e + 16, 2);
            if (length < 20 || at + length > got) {
                more = false;
                break;
            }
            at += length;
            const char* name = e + 19;
            const std::uint32_t pid = mumble_look::pid_of(name);
            if (pid != 0 && pid != skip && mumble_players(proc, name, uid) && mumble_is_mumble(pid, flatpak))
                mumble_take_process(s, pid, flatpak, record);
            mumble_resume_at = next;
            if (pid != 0 && ++seen > kLookLeast && mumble_over_budget(started)) {
                close(proc);
                return false;
            }
        }
    }
    close(proc);
    mumble_resume_at = 0;
    return true;
}

// Which of the player's processes is Mumble: the one answering on its
// socket; else the one found last, if it still runs; else a part of the
// running programs, and the rest at the next looks. A look that has not yet
// seen them all says so beside "not running", which stands until a Mumble
// is found: a Mumble that runs answers on its socket.
void mumble_find(Scratch& s, const mumble_look::RecordId& record, const LookClock& started) {
    mumble_look::Look& l = s.look;
    const uid_t uid = getuid();
    l.process_name = "mumble";
    mumble_look::SocketPlace places[mumble_look::kSocketPlaces];
    const unsigned n = mumble_look::socket_places(getenv("XDG_RUNTIME_DIR"), getenv("HOME"), places);
    bool flatpak = false;
    for (unsigned i = 0; i < n; ++i) {
        mumble_look::Text<192> found;
        const std::uint32_t pid = mumble_socket_peer(places[i], uid, flatpak, found);
        if (pid != 0) {
            mumble_take_process(s, pid, flatpak, record);
            return;
        }
        mumble_look::tell_socket(l, found.text, i == 0);
    }
    const std::uint32_t last = mumble_last_pid;
    mumble_last_pid = 0;
    if (last != 0 && mumble_is_mumble(last, flatpak)) {
        mumble_take_process(s, last, flatpak, record);
        if (l.mapped == mumble_look::Flag::On) return;
    }
    // A Mumble found last that does not map the record is told unless the
    // running programs show one that does.
    if (l.running != mumble_look::Running::Yes) l.running = mumble_look::Running::No;
    l.listing_done = mumble_list(s, record, uid, last, started);
    if (l.process_problem != nullptr && l.running != mumble_look::Running::Yes) l.running = mumble_look::Running::Unknown;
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

    // The game's own sandbox.
    struct stat64 st;
    const bool flatpak = sys_lstat("/.flatpak-info", &st) == 0;
    std::uint32_t n = 0;
    mumble_look::Text<8> why;
    mumble_look::clear(why);
    const bool info = flatpak && linux_file_read("/.flatpak-info", s.file, 65536, n, why) != Read::Failed;
    l.sandbox = mumble_look::sandbox_of(getenv("SNAP") != nullptr, flatpak, info ? s.file : nullptr, n);

    // The record's numbers, which a Mumble's map names when it maps it.
    struct stat64 record;
    const mumble_look::RecordId id = sys_lstat(l.record, &record) == 0 ? mumble_look::record_by_numbers(record.st_dev, record.st_ino)
                                                                        : mumble_look::record_by_numbers(0, 0);
    mumble_find(s, id, started);
    mumble_settings(s);
}

// A Linux look keeps two pids and the settings it parsed last.
void mumble_look_release() {
    mumble_memo.kept = false;
    mumble_last_pid = 0;
    mumble_resume_at = 0;
}

}  // namespace quillop
