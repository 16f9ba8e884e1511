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

#include "mumble/verdict.h"
#include "platform.h"
#include "system.h"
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

// Up to ROOM - 1 bytes of a Linux /proc file of PID (NAME: "comm", "status",
// "maps") into BUFFER; its length, or -1.
int wine_read_proc(std::uint32_t pid, const char* name, char* buffer, std::uint32_t room) {
    mumble_look::Text<48> p;
    mumble_look::clear(p);
    mumble_look::add(p, "/proc/");
    mumble_look::add_number(p, pid);
    mumble_look::add(p, "/");
    mumble_look::add(p, name);
    DWORD length = 0;
    if (read_linux_file(link_linux_root, p.text, buffer, room, length) != ERROR_SUCCESS) return -1;
    return static_cast<int>(length);
}

// Whether the Linux process PID is one of the player's (UID) named mumble:
// its comm, then the real uid on its status's "Uid:" line.
bool wine_mumble_process(Scratch& s, std::uint32_t pid, std::uint32_t uid) {
    char comm[32];
    if (wine_read_proc(pid, "comm", comm, sizeof comm) != 7 || !mumble_look::same(comm, 7, "mumble\n")) return false;
    const int n = wine_read_proc(pid, "status", s.file, 4096);
    std::uint32_t owner = 0;
    return n > 0 && linux_status_uid(s.file, static_cast<DWORD>(n), owner) && owner == uid;
}

// One of the player's Linux Mumble processes, PID, into the look: whether
// its map names the record's file (not a removed one: " <record>\n"), and
// which Mumble the names it maps tell; of several, one that maps the record.
void wine_take_process(Scratch& s, std::uint32_t pid) {
    mumble_look::Look& l = s.look;
    ++l.mumbles;
    l.running = mumble_look::Running::Yes;
    if (l.mapped == mumble_look::Flag::On) return;
    const int m = wine_read_proc(pid, "maps", s.file, mumble_look::kFileMax + 1);
    mumble_look::Flag mapped = m < 0 ? mumble_look::Flag::Absent : mumble_look::Flag::Off;
    mumble_look::VersionTell tell{};
    std::uint32_t need = 0;
    while (link_linux_name[need] != 0) ++need;
    for (int line = 0, i = 0; i < m; ++i) {
        if (s.file[i] != '\n') continue;
        const int n = i - line;
        const char* text = s.file + line;
        if (n > static_cast<int>(need) && text[n - need - 1] == ' ' && mumble_look::same(text + n - need, need, link_linux_name))
            mapped = mumble_look::Flag::On;
        mumble_look::tell_from_map_line(tell, text, static_cast<std::size_t>(n));
        line = i + 1;
    }
    if (l.mumbles == 1 || mapped == mumble_look::Flag::On) {
        mumble_last_pid = pid;
        l.mapped = mapped;
        l.version = mumble_look::told_version(tell);
        l.process_name = "mumble (Linux)";
    }
}

// A /proc entry's pid; 0 for an entry that is no process.
std::uint32_t wine_pid_of(const wchar_t* name) {
    if (name[0] < L'1' || name[0] > L'9') return 0;
    std::uint32_t pid = 0;
    for (const wchar_t* c = name; *c != 0; ++c) {
        if (*c < L'0' || *c > L'9' || pid >= 100000000u) return 0;
        pid = pid * 10 + static_cast<std::uint32_t>(*c - L'0');
    }
    return pid;
}

// Whether the Linux Mumble the last look found still runs and maps the
// record; then it is in the look. The usual case under Proton costs a few
// files, and neither Wine's process list nor its listing of /proc (which
// reads the whole of /proc, a few ms on a crowded machine).
bool wine_last_mumble(Scratch& s, std::uint32_t uid) {
    const std::uint32_t last = mumble_last_pid;
    if (last == 0 || !wine_mumble_process(s, last, uid)) return false;
    wine_take_process(s, last);
    return s.look.mapped == mumble_look::Flag::On;
}

// The player's Linux processes named mumble, through Wine's /proc, within
// the budget: the listing the last look ran out of time in, from the pid it
// stopped at (so that looks in turn see every process), or a new one.
void wine_linux_process(Scratch& s, std::uint32_t uid, std::uint64_t started) {
    mumble_look::Look& l = s.look;
    // The one found last, though it does not read the record (or the look
    // would have ended there): it may be all a kept listing has yet to show.
    const std::uint32_t last = mumble_last_pid;
    mumble_last_pid = 0;
    if (last != 0 && wine_mumble_process(s, last, uid)) wine_take_process(s, last);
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
            return;
        }
        from = 0;
    }
    if (l.running == mumble_look::Running::Unknown) l.running = mumble_look::Running::No;
    const std::uint64_t budget = mumble_budget_ticks();
    // Starting a listing may take the whole budget; the looks that go on
    // with it each see some processes, so that a pass always ends.
    const std::uint32_t least = from != 0 ? kLookLeast : 0;
    std::uint32_t seen = 0;
    // A kept listing goes on with the pid it stopped at, not yet looked at.
    for (bool more = true; more; more = FindNextFileW(find, &f) != 0) {
        const std::uint32_t pid = from != 0 ? from : wine_pid_of(f.cFileName);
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
    if (mumble_resume_pid != 0 && l.mapped != mumble_look::Flag::On) {
        mumble_listing = find;
        l.running = mumble_look::Running::Unknown;
        mumble_look::add(l.process_why, "looking through the running programs took longer than a frame allows; ask again");
        l.process_problem = l.process_why.text;
        return;
    }
    mumble_resume_pid = 0;
    FindClose(find);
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

}  // namespace

void mumble_look_here(Scratch& s) {
    const std::uint64_t started = mumble_clock();
    mumble_look::Look& l = s.look;
    if (link_target == LinkTarget::Unknown) link_detect();
    const bool linux_side = link_target == LinkTarget::Linux;
    mumble_look::look_clear(l);

    // Under Wine with a way into Linux, the Linux Mumble found last, if it
    // still reads the game's record; else a Windows Mumble (native, or in
    // this Wine prefix), and failing that any Linux one, the usual one there.
    const bool linux_mumble = linux_side && wine_last_mumble(s, link_linux_user);
    if (!linux_mumble) {
        mumble_look::look_clear(l);
        mumble_windows_process(s);
    }
    const bool windows_mumble = !linux_mumble && l.running == mumble_look::Running::Yes;
    if (linux_side) {
        mumble_look::add(l.record_name, link_linux_name);
        l.record = l.record_name.text;
        if (!linux_mumble && !windows_mumble) wine_linux_process(s, link_linux_user, started);
        // Cut short, the answer is "could not tell" whatever the settings say.
        if (mumble_listing != INVALID_HANDLE_VALUE) {
            l.settings.problem = "not read, as the look ran out of time first";
            return;
        }
    }

    // Settings: the Linux Mumble's under Wine unless a Windows Mumble runs,
    // named from the home as "~".
    if (linux_side && !windows_mumble) {
        mumble_look::Text<320> home;
        if (!wine_linux_home(s, home)) {
            l.settings.problem = "the Linux HOME could not be read through Wine, so Mumble's settings cannot be found";
            return;
        }
        // Qt's config folder, as the Linux module finds it: XDG_CONFIG_HOME
        // (which Wine hands on from Linux) when absolute, else ~/.config;
        // then Flatpak's Mumble's own under ~/.var/app.
        mumble_look::Text<320> config, shown_config;
        mumble_look::clear(config);
        mumble_look::clear(shown_config);
        char xdg[260];
        const DWORD xn = GetEnvironmentVariableA("XDG_CONFIG_HOME", xdg, sizeof xdg);
        if (xn > 0 && xn < sizeof xdg && xdg[0] == '/' && wine_plain_path(xdg)) {
            mumble_look::add(config, xdg);
            // Under the home (its trailing '/' aside), it is named from "~".
            std::uint32_t h = home.length;
            while (h > 1 && home.text[h - 1] == '/') --h;
            std::uint32_t i = 0;
            while (i < h && xdg[i] == home.text[i]) ++i;
            const bool under = h > 1 && i == h && (xdg[h] == 0 || xdg[h] == '/');
            mumble_look::add(shown_config, under ? "~" : "$XDG_CONFIG_HOME");
            if (under) mumble_look::add(shown_config, xdg + h);
        } else {
            mumble_look::add(config, home.text);
            mumble_look::add(config, "/.config");
            mumble_look::add(shown_config, "~/.config");
        }
        mumble_look::Text<320> flatpak;
        mumble_look::clear(flatpak);
        mumble_look::add(flatpak, home.text);
        mumble_look::add(flatpak, "/.var/app/info.mumble.Mumble/config");
        struct Place {
            const char* folder;
            const char* shown;
            const char* file;
        };
        const Place places[] = {{config.text, shown_config.text, "/Mumble/Mumble/mumble_settings.json"},
                                {config.text, shown_config.text, "/Mumble/Mumble.conf"},
                                {flatpak.text, "~/.var/app/info.mumble.Mumble/config", "/Mumble/Mumble/mumble_settings.json"},
                                {flatpak.text, "~/.var/app/info.mumble.Mumble/config", "/Mumble/Mumble.conf"}};
        for (int i = 0; i < 4; ++i) {
            mumble_look::Text<400> shown;
            mumble_look::clear(shown);
            mumble_look::add(shown, places[i].shown);
            mumble_look::add(shown, places[i].file);
            wchar_t path[480];
            std::size_t at = 0;
            append_wide(path, at, link_linux_root);
            const char* const parts[] = {places[i].folder, places[i].file};
            for (const char* part : parts)
                for (const char* c = part; *c != 0 && at + 1 < 480; ++c) path[at++] = *c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(*c));
            path[at] = 0;
            if (mumble_read_settings_file(s, path, shown.text, i % 2 == 0)) {
                l.flatpak_mumble = i >= 2;
                return;
            }
        }
        mumble_look::clear(l.settings_why);
        mumble_look::add(l.settings_why, "no Mumble.conf or mumble_settings.json in ");
        mumble_look::add(l.settings_why, shown_config.text);
        mumble_look::add(l.settings_why, "/Mumble");
        l.settings.problem = l.settings_why.text;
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
    if (mumble_listing != INVALID_HANDLE_VALUE) FindClose(mumble_listing);
    mumble_listing = INVALID_HANDLE_VALUE;
    mumble_resume_pid = 0;
}

}  // namespace quillop
