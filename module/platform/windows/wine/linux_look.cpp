// Under Wine with a way into the Linux file system (Proton with a Linux
// Mumble): the look at the player's Linux Mumble, by the rules for a Linux
// Mumble (mumble/linux_mumble.h) as the Linux module keeps them, through
// the one Linux file reader under Wine (linux_record.h). Wine cannot
// connect to a Unix socket or ask its peer, so the socket is found in the
// kernel's list of them; where none answers, a part of the Linux processes
// at each look. Compiled into the Windows builds only.
#include <windows.h>

#include <cstdint>

#include "mumble/linux_mumble.h"
#include "mumble/verdict.h"
#include "platform.h"
#include "platform/windows/system.h"
#include "platform/windows/wine/linux_look.h"
#include "platform/windows/wine/linux_record.h"

namespace quillop {

using mumble_look::Scratch;

namespace {

// The look's budget where no Linux Mumble answers on its socket: a look at
// the running programs stops once this long has passed since the look
// began, and the next goes on from where this one stopped. Under Wine every
// file a look opens is a round trip to the Wine server, so the time in all
// is counted. Every look that goes on with a listing sees at least
// kLookLeast processes, so that looks in turn see them all however slow
// the listing itself is.
constexpr std::uint32_t kWineLookBudgetUs = 1500;
constexpr std::uint32_t kLookLeast = 4;

}  // namespace

// In the performance counter's ticks, subtracted and compared alone: a
// 64-bit division is a libgcc call on 32-bit builds.
std::uint64_t look_clock() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart);
}

namespace {

std::uint64_t mumble_budget_ticks() {
    LARGE_INTEGER rate;
    QueryPerformanceFrequency(&rate);
    // Windows and Wine count at 10 MHz; a rate past 32 bits is taken as 4 GHz.
    const std::uint32_t per_ms = rate.QuadPart > 0xFFFFFFFFll ? 4000000u : static_cast<std::uint32_t>(rate.QuadPart) / 1000u;
    // In 32 bits: per_ms is at most 4000000, and under 1000 only for a slow counter.
    return per_ms >= 1000u ? static_cast<std::uint64_t>(per_ms / 1000u * kWineLookBudgetUs) : per_ms * kWineLookBudgetUs / 1000u;
}

// The Linux Mumble the last look found, looked at first; and the listing of
// /proc that a look ran out of time in, with the pid it stopped at, for the
// next look to go on with (Wine reads the whole of /proc when a listing
// starts, a few ms on a crowded machine, so a pass is listed once). Never
// handed to Lua.
std::uint32_t mumble_last_pid;
HANDLE mumble_listing = INVALID_HANDLE_VALUE;
std::uint32_t mumble_resume_pid;

// Whether a Linux path is one the look can hand Wine, byte for character:
// ASCII with no control bytes, backslashes or characters Windows names refuse.
bool wine_plain_path(const char* path) {
    for (const char* p = path; *p != 0; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7f || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') return false;
    }
    return true;
}

// The Linux player's HOME: as Wine hands it on, else from
// /proc/self/environ through Wine.
bool wine_linux_home(Scratch& s, mumble_look::Text<320>& home) {
    mumble_look::clear(home);
    char told[260];
    if (wine_home(told)) {
        mumble_look::add(home, told);
        return home.length < sizeof home.text - 1;
    }
    DWORD n = 0;
    if (read_linux_file(wine_linux_root, "/proc/self/environ", s.file, 1u << 18, n) != ERROR_SUCCESS) return false;
    for (DWORD i = 0; i + 5 < n; ++i) {
        if (!((i == 0 || s.file[i - 1] == 0) && mumble_look::same(s.file + i, 5, "HOME="))) continue;
        // The entry ends at its NUL (the reader ends the file with one).
        if (!wine_plain_path(s.file + i + 5)) return false;
        mumble_look::add(home, s.file + i + 5);
        return home.length < sizeof home.text - 1 && home.text[0] == '/';
    }
    return false;
}

// Up to ROOM - 1 bytes of a Linux /proc file of PID (NAME: "comm", "status",
// "maps") into BUFFER; its length, or -1 (-2 when there was more).
int wine_read_proc(std::uint32_t pid, const char* name, char* buffer, std::uint32_t room) {
    mumble_look::ProcPath p;
    mumble_look::proc_path(pid, name, p);
    DWORD length = 0;
    const DWORD error = read_linux_file(wine_linux_root, p.text, buffer, room, length);
    if (error == ERROR_MORE_DATA) return -2;
    return error == ERROR_SUCCESS ? static_cast<int>(length) : -1;
}

// Whether the Linux process PID is one of the player's (UID) Mumbles, by the
// rules for a Linux Mumble: its comm, then the real uid on its status's
// "Uid:" line (Wine cannot ask a socket's peer, nor the owner of a /proc
// entry).
bool wine_mumble_process(Scratch& s, std::uint32_t pid, std::uint32_t uid) {
    char comm[32];
    const int c = wine_read_proc(pid, "comm", comm, sizeof comm);
    if (c < 0 || !mumble_look::is_mumble_comm(comm, static_cast<std::size_t>(c))) return false;
    const int n = wine_read_proc(pid, "status", s.file, 4096);
    std::uint32_t owner = 0;
    return n > 0 && mumble_look::status_uid(s.file, static_cast<std::size_t>(n), owner) && owner == uid;
}

// One of the player's Linux Mumble processes, PID, into the look: whether
// its map names the record (by its path: Wine gives no device number), and
// which Mumble the names it maps tell; of several, one that maps the record.
void wine_take_process(Scratch& s, std::uint32_t pid) {
    mumble_look::Look& l = s.look;
    ++l.mumbles;
    l.running = mumble_look::Running::Yes;
    l.process_name = "mumble (Linux)";
    if (l.mapped == mumble_look::Flag::On) return;
    const int m = wine_read_proc(pid, "maps", s.file, mumble_look::kFileMax + 1);
    mumble_look::RecordId record{};
    record.path = link_linux_name;
    // A map past 1 MiB (ten times a Mumble's), like one that cannot be read, tells nothing.
    mumble_look::VersionTell tell{};
    const mumble_look::Flag mapped =
        m < 0 ? mumble_look::Flag::Absent : mumble_look::scan_map(s.file, static_cast<std::size_t>(m), record, tell);
    if (l.mumbles == 1 || mapped == mumble_look::Flag::On) {
        mumble_last_pid = pid;
        l.mapped = mapped;
        l.version = mumble_look::told_version(tell);
    }
}

// Whether the Linux Mumble the last look found still runs; then it is in
// the look. The usual case under Proton costs a few files, and neither
// Wine's process list nor its listing of /proc (which reads the whole of
// /proc, a few ms on a crowded machine).
bool wine_last_mumble(Scratch& s, std::uint32_t uid) {
    const std::uint32_t last = mumble_last_pid;
    if (last == 0 || !wine_mumble_process(s, last, uid)) return false;
    wine_take_process(s, last);
    return true;
}

// Whether the player's Linux Mumble listens on its own socket, by the rules
// for a Linux Mumble: Wine cannot connect to a Unix socket, so the Linux
// kernel's list of them (/proc/net/unix) tells a listening socket at the
// place from a stale file. What the place held goes into the look.
bool wine_socket(Scratch& s, const char* home) {
    mumble_look::Look& l = s.look;
    char runtime[260];
    const DWORD rn = GetEnvironmentVariableA("XDG_RUNTIME_DIR", runtime, sizeof runtime);
    const bool has_runtime = rn > 0 && rn < sizeof runtime && wine_plain_path(runtime);
    mumble_look::SocketPlace places[mumble_look::kSocketPlaces];
    const unsigned n = mumble_look::socket_places(has_runtime ? runtime : nullptr, home, places);
    if (n == 0) return false;
    DWORD length = 0;
    const DWORD error = read_linux_file(wine_linux_root, "/proc/net/unix", s.file, mumble_look::kFileMax + 1, length);
    if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) return false;
    for (unsigned i = 0; i < n; ++i) {
        mumble_look::Text<192> found;
        mumble_look::clear(found);
        mumble_look::add(found, places[i].shown);
        if (mumble_look::unix_listener(s.file, length, places[i].path.text)) {
            // The folder it lies in, the socket's path up to its last '/'.
            mumble_look::LinuxPath folder;
            mumble_look::clear(folder);
            std::uint32_t end = places[i].path.length;
            while (end > 1 && places[i].path.text[end - 1] != '/') --end;
            mumble_look::add(folder, places[i].path.text, end > 1 ? end - 1 : 1);
            if (linux_folder_is_players(folder.text)) return true;
            mumble_look::add(found, " lies in a folder that is not yours; not used");
            mumble_look::tell_socket(l, found.text, i == 0);
            continue;
        }
        wchar_t path[480];
        std::size_t at = 0;
        append_wide(path, at, wine_linux_root);
        for (const char* c = places[i].path.text; *c != 0 && at + 1 < 480; ++c) path[at++] = *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
        path[at] = 0;
        // Wine does not stat a socket, but lists it with its folder.
        WIN32_FIND_DATAW entry;
        HANDLE listed = FindFirstFileW(path, &entry);
        if (listed != INVALID_HANDLE_VALUE) FindClose(listed);
        mumble_look::add(found, listed == INVALID_HANDLE_VALUE ? " is not there" : " is stale: no program listens on it");
        mumble_look::tell_socket(l, found.text, i == 0);
    }
    return false;
}

// The player's Linux processes named mumble, through Wine's /proc, within
// the budget: the listing the last look ran out of time in, from the pid it
// stopped at (so that looks in turn see every process), or a new one.
void wine_linux_process(Scratch& s, std::uint32_t uid, std::uint64_t started) {
    mumble_look::Look& l = s.look;
    const std::uint32_t last = mumble_last_pid;
    WIN32_FIND_DATAW f;
    HANDLE find = mumble_listing;
    mumble_listing = INVALID_HANDLE_VALUE;
    std::uint32_t from = mumble_resume_pid;
    mumble_resume_pid = 0;
    if (find == INVALID_HANDLE_VALUE) {
        wchar_t pattern[64];
        if (!join_wide(pattern, 64, wine_linux_root, L"\\proc\\*")) return;
        find = FindFirstFileW(pattern, &f);
        if (find == INVALID_HANDLE_VALUE) {
            mumble_look::add(l.process_why, "cannot list the Linux /proc through Wine: ");
            add_error(l.process_why, GetLastError());
            l.process_problem = l.process_why.text;
            l.running = mumble_look::Running::Unknown;
            return;
        }
        from = 0;
    }
    const std::uint64_t budget = mumble_budget_ticks();
    // Starting a listing may take the whole budget; the looks that go on
    // with it each see some processes, so that a pass always ends.
    const std::uint32_t least = from != 0 ? kLookLeast : 0;
    std::uint32_t seen = 0;
    // A kept listing goes on with the pid it stopped at, not yet looked at.
    for (bool more = true; more; more = FindNextFileW(find, &f) != 0) {
        char name[16];
        std::size_t k = 0;
        for (; k + 1 < sizeof name && f.cFileName[k] != 0 && f.cFileName[k] < 0x80; ++k) name[k] = static_cast<char>(f.cFileName[k]);
        name[k] = 0;
        const std::uint32_t pid = from != 0 ? from : f.cFileName[k] == 0 ? mumble_look::pid_of(name) : 0;
        from = 0;
        if (pid == 0 || pid == last) continue;
        if (++seen > least && look_clock() - started > budget) {
            mumble_resume_pid = pid;
            break;
        }
        if (wine_mumble_process(s, pid, uid)) wine_take_process(s, pid);
    }
    // Out of time before every process was seen: a Mumble not yet seen may
    // be the one, and the next look goes on with this listing.
    if (mumble_resume_pid != 0) {
        mumble_listing = find;
        l.listing_done = false;
        return;
    }
    FindClose(find);
}

// The Linux Mumble's settings under Wine, in the places the rules for a
// Linux Mumble give, read again only when the file changed.
mumble_look::SettingsMemo mumble_memo;

void wine_settings(Scratch& s, const char* home) {
    mumble_look::Look& l = s.look;
    char xdg[260];
    const DWORD xn = GetEnvironmentVariableA("XDG_CONFIG_HOME", xdg, sizeof xdg);
    const bool has_xdg = xn > 0 && xn < sizeof xdg && wine_plain_path(xdg);
    mumble_look::SettingsPlaces places;
    if (!mumble_look::settings_places(home, has_xdg ? xdg : nullptr, l, places, l.settings.problem)) return;
    for (unsigned p = 0; p < places.count; ++p)
        for (int which = 0; which < 2; ++which) {
            mumble_look::LinuxPath path, shown;
            mumble_look::settings_file(places, p, which, path, shown);
            mumble_look::FileStamp stamp{};
            if (!linux_file_stamp(wine_linux_root, path.text, stamp)) {
                const DWORD error = GetLastError();
                if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) continue;
            } else if (mumble_memo.kept && mumble_look::same(mumble_memo.path.text, mumble_memo.path.length, path.text) &&
                       mumble_look::same_stamp(mumble_memo.stamp, stamp)) {
                mumble_look::memo_restore(mumble_memo, l);
                return;
            }
            mumble_memo.kept = false;
            mumble_look::clear(l.path);
            mumble_look::add(l.path, shown.text);
            l.settings_path = l.path.text;
            l.flatpak_mumble = l.flatpak_mumble || places.flatpak[p];
            DWORD error = ERROR_RETRY;
            DWORD length = 0;
            for (int tries = 0; tries < 3 && error == ERROR_RETRY; ++tries)
                error = read_linux_file(wine_linux_root, path.text, s.file, mumble_look::kFileMax + 1, length, &stamp);
            mumble_look::clear(l.settings_why);
            if (error == ERROR_BAD_FILE_TYPE) mumble_look::add(l.settings_why, "it is no regular file");
            else if (error == ERROR_MORE_DATA) mumble_look::add(l.settings_why, "it is larger than 1 MiB, more than Mumble writes");
            else if (error == ERROR_RETRY) mumble_look::add(l.settings_why, "it changed each time it was read (Mumble saving it?); ask again");
            else if (error != ERROR_SUCCESS) add_error(l.settings_why, error);
            mumble_look::take_settings_file(s, error == ERROR_SUCCESS, length, which == 0);
            if (error == ERROR_SUCCESS) mumble_look::memo_keep(mumble_memo, l, path.text, stamp, places.flatpak[p]);
            return;
        }
    mumble_look::no_settings(l, places);
}

// The game's own sandbox, by the rules for a Linux Mumble.
mumble_look::Sandbox wine_sandbox(Scratch& s) {
    char snap[8];
    const DWORD sn = GetEnvironmentVariableA("SNAP", snap, sizeof snap);
    DWORD n = 0;
    if (!linux_file_stamp(wine_linux_root, "/.flatpak-info", *reinterpret_cast<mumble_look::FileStamp*>(s.file)))
        return mumble_look::sandbox_of(sn > 0, false, nullptr, 0);
    const DWORD error = read_linux_file(wine_linux_root, "/.flatpak-info", s.file, 65536, n);
    return mumble_look::sandbox_of(sn > 0, true, error == ERROR_SUCCESS ? s.file : nullptr, n);
}

}  // namespace

bool wine_linux_mumble(Scratch& s) {
    mumble_look::Look& l = s.look;
    if (wine_last_mumble(s, wine_linux_user)) return true;
    mumble_look::Text<320> home;
    const bool has_home = wine_linux_home(s, home);
    if (!wine_socket(s, has_home ? home.text : nullptr)) return false;
    l.running = mumble_look::Running::Yes;
    l.mumbles = 1;
    l.process_name = "mumble (Linux)";
    return true;
}

void wine_linux_look(Scratch& s, bool found, std::uint64_t started) {
    mumble_look::Look& l = s.look;
    mumble_look::add(l.record_name, link_linux_name);
    l.record = l.record_name.text;
    l.sandbox = wine_sandbox(s);
    if (!found) {
        l.running = mumble_look::Running::No;
        l.mumbles = 0;
        wine_linux_process(s, wine_linux_user, started);
    }
    mumble_look::Text<320> home;
    if (!wine_linux_home(s, home)) {
        l.settings.problem = "the Linux HOME could not be read through Wine, so Mumble's settings cannot be found";
        return;
    }
    wine_settings(s, home.text);
}

void wine_look_release() {
    mumble_memo.kept = false;
    mumble_last_pid = 0;
    if (mumble_listing != INVALID_HANDLE_VALUE) FindClose(mumble_listing);
    mumble_listing = INVALID_HANDLE_VALUE;
    mumble_resume_pid = 0;
}

}  // namespace quillop
