// Windows: looks at the player's Mumble for quillop.Mumble(). Natively, a
// mumble.exe of the player's own session in the process list and its
// settings: mumble_settings.json in %APPDATA%\Mumble\Mumble (1.4 and later),
// else the registry's HKEY_CURRENT_USER\Software\Mumble\Mumble\audio (1.3).
// Under Wine with a way into the Linux file system (link_detect), the Linux Mumble as the Linux module sees it: its process in
// /proc, which Mumble it is, whether it maps the record, and its files in
// the player's Linux home. Cold: only quillop.Mumble() calls it, and a look
// stops at its time budget. advapi32's registry calls and kernel32's
// session lookup are found at run time, so the DLL imports KERNEL32.dll alone.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <initializer_list>

#include "mumble/linux_mumble.h"
#include "mumble/verdict.h"
#include "platform.h"
#include "platform/windows/system.h"
#include "platform/wine/linux_record.h"

namespace quillop {
namespace {

using mumble_look::Scratch;

}  // namespace

Scratch* mumble_scratch() {
    return static_cast<Scratch*>(VirtualAlloc(nullptr, sizeof(Scratch), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}
void mumble_scratch_release(Scratch* s) { VirtualFree(s, 0, MEM_RELEASE); }

namespace {

template <std::uint32_t N>
void mumble_add_error(mumble_look::Text<N>& t, DWORD error) {
    LinkReason why;
    explain(why, "");
    append_error(why, error);
    mumble_look::add(t, why.text);
}

// The look's budget: a look at the running programs stops once this long
// has passed since the look began and says it could not tell, so that it
// never costs the game a frame; the next look goes on from where this one
// stopped. Under Wine every file a look opens is a round trip to the Wine
// server, so the time in all is counted, and what follows the listing (the
// settings, the verdict) gets the rest of a 3 ms look. Every look that
// goes on with a listing sees at least kLookLeast processes, so that looks
// in turn see them all however slow the listing itself is.
constexpr std::uint32_t kWineLookBudgetUs = 1500;
constexpr std::uint32_t kLookLeast = 4;

// In the performance counter's ticks, subtracted and compared alone: a
// 64-bit division is a libgcc call on 32-bit builds.
std::uint64_t mumble_clock() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart);
}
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

// Reads at most kFileMax bytes of PATH into FILE; false with the reason in WHY.
template <std::uint32_t N>
bool mumble_read_file(const wchar_t* path, char* file, std::uint32_t& length, mumble_look::Text<N>& why) {
    length = 0;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        mumble_add_error(why, GetLastError());
        return false;
    }
    bool ok = true;
    LARGE_INTEGER size;
    if (GetFileType(h) != FILE_TYPE_DISK) ok = false, mumble_look::add(why, "it is no regular file");
    else if (!GetFileSizeEx(h, &size)) ok = false, mumble_add_error(why, GetLastError());
    else if (size.QuadPart > static_cast<LONGLONG>(mumble_look::kFileMax)) ok = false, mumble_look::add(why, "it is larger than 1 MiB, more than Mumble writes");
    while (ok && length < mumble_look::kFileMax) {
        DWORD got = 0;
        if (!ReadFile(h, file + length, mumble_look::kFileMax - length, &got, nullptr)) ok = false, mumble_add_error(why, GetLastError());
        if (got == 0) break;
        length += got;
    }
    CloseHandle(h);
    return ok;
}

// Reads the settings file at PATH (JSON or Qt's INI form) into the look,
// named for the player as SHOWN; false when there is no file.
bool mumble_read_settings_file(Scratch& s, const wchar_t* path, const char* shown, bool json) {
    mumble_look::Look& l = s.look;
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    }
    mumble_look::clear(l.path);
    mumble_look::add(l.path, shown);
    l.settings_path = l.path.text;
    std::uint32_t length = 0;
    mumble_look::clear(l.settings_why);
    const bool read = mumble_read_file(path, s.file, length, l.settings_why);
    mumble_look::take_settings_file(s, read, length, json);
    return true;
}

// A then B into DST (ROOM characters); false when they do not fit.
bool mumble_join(wchar_t* dst, std::size_t room, const wchar_t* a, const wchar_t* b) {
    std::size_t at = 0;
    for (const wchar_t* p : {a, b})
        for (; *p != 0; ++p) {
            if (at + 1 >= room) return false;
            dst[at++] = *p;
        }
    dst[at] = 0;
    return true;
}

// 1.3's settings in the registry: Qt keeps the group "audio" as a key, a
// bool as text, an int as a DWORD, a float as a QVariant's bytes (REG_BINARY).
using RegOpenKeyExWFn = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
using RegQueryValueExWFn = LONG(WINAPI*)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
using RegCloseKeyFn = LONG(WINAPI*)(HKEY);

bool mumble_read_registry(Scratch& s) {
    HMODULE advapi = advapi32();
    if (advapi == nullptr) return false;
    auto open = reinterpret_cast<RegOpenKeyExWFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "RegOpenKeyExW")));
    auto query = reinterpret_cast<RegQueryValueExWFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "RegQueryValueExW")));
    auto close = reinterpret_cast<RegCloseKeyFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "RegCloseKey")));
    if (!open || !query || !close) return false;
    HKEY key;
    if (open(HKEY_CURRENT_USER, L"Software\\Mumble\\Mumble", 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    close(key);
    mumble_look::Look& l = s.look;
    mumble_look::settings_clear(l.settings, mumble_look::Form::Registry);
    l.settings_path = "HKEY_CURRENT_USER\\Software\\Mumble\\Mumble";
    if (open(HKEY_CURRENT_USER, L"Software\\Mumble\\Mumble\\audio", 0, KEY_READ, &key) != ERROR_SUCCESS) return true;
    const wchar_t* const names[] = {L"positional", L"postransmit", L"headphone", L"mindistance", L"maxdistance", L"maxdistancevolume"};
    for (const wchar_t* name : names) {
        wchar_t data[64];
        DWORD type = 0, size = sizeof data - sizeof(wchar_t);
        if (query(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS) continue;
        char text[64];
        std::size_t n = 0;
        if (type == REG_SZ) {
            for (DWORD i = 0; i < size / sizeof(wchar_t) && data[i] != 0 && n < sizeof text - 1; ++i)
                text[n++] = data[i] < 0x80 ? static_cast<char>(data[i]) : '?';
        } else if (type == REG_DWORD && size == 4) {
            mumble_look::Text<16> number;
            mumble_look::clear(number);
            DWORD v;
            __builtin_memcpy(&v, data, 4);
            mumble_look::add_number(number, v);
            for (; n < number.length; ++n) text[n] = number.text[n];
        } else if (type != REG_BINARY) {
            continue;
        }
        char key_name[24];
        std::size_t kn = 0;
        for (; name[kn] != 0 && kn < sizeof key_name; ++kn) key_name[kn] = static_cast<char>(name[kn]);
        if (type == REG_BINARY)
            mumble_look::read_registry_binary(l.settings, key_name, kn, reinterpret_cast<const unsigned char*>(data), size);
        else
            mumble_look::read_registry_value(l.settings, key_name, kn, text, n);
    }
    close(key);
    return true;
}

// Whether the N characters at NAME are "mumble.exe", in any case.
bool mumble_exe_name(const wchar_t* name, std::size_t n) {
    const wchar_t want[] = L"mumble.exe";
    if (n != sizeof want / sizeof want[0] - 1) return false;
    for (std::size_t i = 0; i < n; ++i) {
        wchar_t c = name[i];
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != want[i]) return false;
    }
    return true;
}

// The process list in one call, names and sessions included, where ntdll
// gives it (a quarter of what Toolhelp costs under Wine), into the look's
// file buffer; false when it cannot, and Toolhelp lists them instead.
using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemProcessInformation = 5;

bool mumble_windows_list(Scratch& s, bool sessions, DWORD ours) {
    auto query = reinterpret_cast<NtQuerySystemInformationFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return false;
    // The entries hold 64-bit fields: the buffer starts on 8 bytes.
    char* const buffer = s.file + (8 - reinterpret_cast<std::uintptr_t>(s.file) % 8) % 8;
    const ULONG room = mumble_look::kFileMax - 8;
    ULONG got = 0;
    if (query(kSystemProcessInformation, buffer, room, &got) != 0 || got > room) return false;
    mumble_look::Look& l = s.look;
    l.running = mumble_look::Running::No;
    for (ULONG at = 0; at + sizeof(SYSTEM_PROCESS_INFORMATION) <= got;) {
        const auto* e = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer + at);
        const char* name = reinterpret_cast<const char*>(e->ImageName.Buffer);
        const std::size_t bytes = e->ImageName.Length;
        const bool inside = name != nullptr && name >= buffer && bytes <= got && name <= buffer + got - bytes;
        if (inside && mumble_exe_name(e->ImageName.Buffer, bytes / sizeof(wchar_t)) && (!sessions || e->SessionId == ours)) {
            ++l.mumbles;
            l.running = mumble_look::Running::Yes;
        }
        if (e->NextEntryOffset == 0 || e->NextEntryOffset > got - at) break;
        at += e->NextEntryOffset;
    }
    return true;
}

// The Windows process list: a mumble.exe of this session, and how many.
// Another session's (another user's, over remote desktop or fast user
// switching) is not the player's.
using ProcessIdToSessionIdFn = BOOL(WINAPI*)(DWORD, DWORD*);

void mumble_windows_process(Scratch& s) {
    mumble_look::Look& l = s.look;
    auto session_of = reinterpret_cast<ProcessIdToSessionIdFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "ProcessIdToSessionId")));
    DWORD ours = 0;
    const bool sessions = session_of != nullptr && session_of(GetCurrentProcessId(), &ours);
    if (mumble_windows_list(s, sessions, ours)) {
        l.process_name = "mumble.exe";
        return;
    }
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) {
        mumble_look::add(l.process_why, "cannot list the running programs: ");
        mumble_add_error(l.process_why, GetLastError());
        l.process_problem = l.process_why.text;
        return;
    }
    l.running = mumble_look::Running::No;
    PROCESSENTRY32W e;
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
        std::size_t n = 0;
        while (n < MAX_PATH && e.szExeFile[n] != 0) ++n;
        if (!mumble_exe_name(e.szExeFile, n)) continue;
        DWORD theirs = 0;
        if (sessions && (!session_of(e.th32ProcessID, &theirs) || theirs != ours)) continue;
        ++l.mumbles;
        l.running = mumble_look::Running::Yes;
    }
    CloseHandle(snap);
    l.process_name = "mumble.exe";
}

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
    if (read_linux_file(link_linux_root, "/proc/self/environ", s.file, 1u << 18, n) != ERROR_SUCCESS) return false;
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
    mumble_look::Text<48> p;
    mumble_look::clear(p);
    mumble_look::add(p, "/proc/");
    mumble_look::add_number(p, pid);
    mumble_look::add(p, "/");
    mumble_look::add(p, name);
    DWORD length = 0;
    const DWORD error = read_linux_file(link_linux_root, p.text, buffer, room, length);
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
    mumble_look::MapScan scan;
    mumble_look::map_scan_start(scan, record);
    if (m > 0) mumble_look::map_scan_feed(scan, s.file, static_cast<std::size_t>(m));
    const mumble_look::Flag mapped = m < 0 ? mumble_look::Flag::Absent : scan.mapped;
    if (l.mumbles == 1 || mapped == mumble_look::Flag::On) {
        mumble_last_pid = pid;
        l.mapped = mapped;
        l.version = mumble_look::told_version(scan.tell);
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
    const DWORD error = read_linux_file(link_linux_root, "/proc/net/unix", s.file, mumble_look::kFileMax + 1, length);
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
        append_wide(path, at, link_linux_root);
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
        if (!mumble_join(pattern, 64, link_linux_root, L"\\proc\\*")) return;
        find = FindFirstFileW(pattern, &f);
        if (find == INVALID_HANDLE_VALUE) {
            mumble_look::add(l.process_why, "cannot list the Linux /proc through Wine: ");
            mumble_add_error(l.process_why, GetLastError());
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
        if (++seen > least && mumble_clock() - started > budget) {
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

}  // namespace

namespace {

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
            mumble_look::clear(path);
            mumble_look::add(path, places.folder[p].text);
            mumble_look::add(path, mumble_look::kSettingsFiles[which]);
            mumble_look::FileStamp stamp{};
            if (!linux_file_stamp(link_linux_root, path.text, stamp)) {
                const DWORD error = GetLastError();
                if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) continue;
            } else if (mumble_memo.kept && mumble_look::same(mumble_memo.path.text, mumble_memo.path.length, path.text) &&
                       mumble_look::same_stamp(mumble_memo.stamp, stamp)) {
                mumble_look::memo_restore(mumble_memo, l);
                return;
            }
            mumble_memo.kept = false;
            mumble_look::clear(shown);
            mumble_look::add(shown, places.shown[p].text);
            mumble_look::add(shown, mumble_look::kSettingsFiles[which]);
            mumble_look::clear(l.path);
            mumble_look::add(l.path, shown.text);
            l.settings_path = l.path.text;
            l.flatpak_mumble = l.flatpak_mumble || places.flatpak[p];
            DWORD error = ERROR_RETRY;
            DWORD length = 0;
            for (int tries = 0; tries < 3 && error == ERROR_RETRY; ++tries)
                error = read_linux_file(link_linux_root, path.text, s.file, mumble_look::kFileMax + 1, length, &stamp);
            mumble_look::clear(l.settings_why);
            if (error == ERROR_BAD_FILE_TYPE) mumble_look::add(l.settings_why, "it is no regular file");
            else if (error == ERROR_MORE_DATA) mumble_look::add(l.settings_why, "it is larger than 1 MiB, more than Mumble writes");
            else if (error == ERROR_RETRY) mumble_look::add(l.settings_why, "it changed each time it was read (Mumble saving it?); ask again");
            else if (error != ERROR_SUCCESS) mumble_add_error(l.settings_why, error);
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
    if (!linux_file_stamp(link_linux_root, "/.flatpak-info", *reinterpret_cast<mumble_look::FileStamp*>(s.file)))
        return mumble_look::sandbox_of(sn > 0, false, nullptr, 0);
    const DWORD error = read_linux_file(link_linux_root, "/.flatpak-info", s.file, 65536, n);
    return mumble_look::sandbox_of(sn > 0, true, error == ERROR_SUCCESS ? s.file : nullptr, n);
}

}  // namespace

void mumble_look_here(Scratch& s) {
    const std::uint64_t started = mumble_clock();
    mumble_look::Look& l = s.look;
    if (link_target == LinkTarget::Unknown) link_detect();
    const bool linux_side = link_target == LinkTarget::Linux;
    mumble_look::look_clear(l);

    // Under Wine with a way into Linux, the Linux Mumble found last, if it
    // still runs; else a Windows Mumble (native, or in this Wine prefix);
    // else the Linux Mumble that listens on its socket, and failing that a
    // part of the Linux processes at each look.
    // Wine's process list costs more than all the rest (a few hundred
    // microseconds), so it is asked only where no Linux Mumble answers.
    mumble_look::Text<320> home;
    const bool has_home = linux_side && wine_linux_home(s, home);
    bool linux_mumble = linux_side && wine_last_mumble(s, link_linux_user);
    if (linux_side && !linux_mumble && wine_socket(s, has_home ? home.text : nullptr)) {
        linux_mumble = true;
        l.running = mumble_look::Running::Yes;
        l.mumbles = 1;
        l.process_name = "mumble (Linux)";
    }
    if (!linux_mumble) {
        mumble_look::Text<192> socket;
        mumble_look::clear(socket);
        mumble_look::add(socket, l.socket_why.text);
        mumble_look::look_clear(l);
        mumble_look::add(l.socket_why, socket.text);
        mumble_windows_process(s);
    }
    const bool windows_mumble = !linux_mumble && l.running == mumble_look::Running::Yes;
    if (linux_side && !windows_mumble) {
        mumble_look::add(l.record_name, link_linux_name);
        l.record = l.record_name.text;
        l.sandbox = wine_sandbox(s);
        if (!linux_mumble) {
            l.running = mumble_look::Running::No;
            l.mumbles = 0;
            wine_linux_process(s, link_linux_user, started);
        }
        if (!has_home) {
            l.settings.problem = "the Linux HOME could not be read through Wine, so Mumble's settings cannot be found";
            return;
        }
        wine_settings(s, home.text);
        return;
    }
    wchar_t appdata[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH);
    wchar_t path[MAX_PATH + 64];
    if (n > 0 && n < MAX_PATH && mumble_join(path, MAX_PATH + 64, appdata, L"\\Mumble\\Mumble\\mumble_settings.json") &&
        mumble_read_settings_file(s, path, "%APPDATA%\\Mumble\\Mumble\\mumble_settings.json", true))
        return;
    if (mumble_read_registry(s)) return;
    l.settings.problem = n == 0 || n >= MAX_PATH ? "APPDATA is not set, and the registry holds no Mumble settings"
                                                 : "no mumble_settings.json in %APPDATA%\\Mumble\\Mumble, and no Mumble key in the registry";
}

void mumble_look_release() {
    mumble_memo.kept = false;
    mumble_last_pid = 0;
    if (mumble_listing != INVALID_HANDLE_VALUE) FindClose(mumble_listing);
    mumble_listing = INVALID_HANDLE_VALUE;
    mumble_resume_pid = 0;
}

}  // namespace quillop
