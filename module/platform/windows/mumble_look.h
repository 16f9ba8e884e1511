// Windows: looks at the player's Mumble for quillop.Mumble(). Natively, a
// mumble.exe in the process list and its settings: mumble_settings.json in
// %APPDATA%\Mumble\Mumble (1.4 and later), else the registry's
// HKEY_CURRENT_USER\Software\Mumble\Mumble\audio (1.3). Under Wine with a
// way into the Linux file system (link_attach.h's link_detect), the Linux
// Mumble as the Linux module sees it: its process in /proc, whether it maps
// the record, and its files in the player's Linux home. Cold: only
// quillop.Mumble() calls it. advapi32's registry calls are looked up at run
// time, as the owner check does, so the DLL still imports KERNEL32.dll alone.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <initializer_list>

#include "mumble_settings.h"

namespace {

using mumble_look::Scratch;

Scratch* mumble_scratch() {
    return static_cast<Scratch*>(VirtualAlloc(nullptr, sizeof(Scratch), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}
void mumble_scratch_release(Scratch* s) { VirtualFree(s, 0, MEM_RELEASE); }

// A wide path in UTF-8 for the player's eyes.
template <std::uint32_t N>
void mumble_add_wide(mumble_look::Text<N>& t, const wchar_t* w) {
    char utf8[520];
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (n > 0) mumble_look::add(t, utf8);
}

template <std::uint32_t N>
void mumble_add_error(mumble_look::Text<N>& t, DWORD error) {
    LinkReason why;
    explain(why, "");
    append_error(why, error);
    mumble_look::add(t, why.text);
}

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

// Reads the settings file at PATH (JSON or Qt's INI form) into the look;
// false when there is no file.
bool mumble_read_settings_file(Scratch& s, const wchar_t* path, bool json) {
    mumble_look::Look& l = s.look;
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    }
    mumble_look::clear(l.path);
    mumble_add_wide(l.path, path);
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
    HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
    if (advapi == nullptr) advapi = LoadLibraryW(L"advapi32.dll");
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

// The Windows process list: a mumble.exe of this session, and how many.
void mumble_windows_process(mumble_look::Look& l) {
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
        const wchar_t want[] = L"mumble.exe";
        std::size_t i = 0;
        for (; want[i] != 0; ++i) {
            wchar_t c = e.szExeFile[i];
            if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
            if (c != want[i]) break;
        }
        if (want[i] != 0 || e.szExeFile[i] != 0) continue;
        ++l.mumbles;
        if (l.pid == 0) l.pid = e.th32ProcessID;
        l.running = mumble_look::Running::Yes;
    }
    CloseHandle(snap);
    l.process_name = "mumble.exe";
}

// Under Wine: the Linux root as Wine names it (the start of the record's
// path), and a Linux path under it in Windows form.
std::size_t wine_root_length() {
    std::size_t n = 0, m = 0;
    while (link_linux_path[n] != 0) ++n;
    while (link_linux_name[m] != 0) ++m;
    return n - m;
}

bool wine_path(wchar_t* dst, std::size_t room, const char* linux_path) {
    const std::size_t root = wine_root_length();
    if (root + 1 >= room) return false;
    for (std::size_t i = 0; i < root; ++i) dst[i] = link_linux_path[i];
    std::size_t at = root;
    for (const char* p = linux_path; *p != 0; ++p) {
        if (at + 1 >= room) return false;
        dst[at++] = *p == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(*p));
    }
    dst[at] = 0;
    return true;
}

// Reads a small Linux file (a /proc one) through Wine; its length, or -1.
int wine_read_small(const char* linux_path, char* buffer, std::uint32_t room) {
    wchar_t path[96];
    if (!wine_path(path, 96, linux_path)) return -1;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    std::uint32_t length = 0;
    DWORD got = 0;
    while (length < room && ReadFile(h, buffer + length, room - length, &got, nullptr) && got > 0) length += got;
    CloseHandle(h);
    return static_cast<int>(length);
}

// The player's Linux processes named mumble, through Wine's /proc; and
// whether the one seen maps the record (its map names the record's file,
// not a removed one).
void wine_linux_process(Scratch& s, std::uint32_t uid) {
    mumble_look::Look& l = s.look;
    wchar_t pattern[64];
    if (!wine_path(pattern, 64, "/proc/*")) return;
    WIN32_FIND_DATAW f;
    HANDLE find = FindFirstFileW(pattern, &f);
    if (find == INVALID_HANDLE_VALUE) {
        mumble_look::add(l.process_why, "cannot list the Linux /proc through Wine: ");
        mumble_add_error(l.process_why, GetLastError());
        l.process_problem = l.process_why.text;
        return;
    }
    if (l.running == mumble_look::Running::Unknown) l.running = mumble_look::Running::No;
    std::uint32_t scanned = 0;
    do {
        if (f.cFileName[0] < L'1' || f.cFileName[0] > L'9') continue;
        if (++scanned > 65536) break;
        mumble_look::Text<40> p;
        mumble_look::clear(p);
        mumble_look::add(p, "/proc/");
        std::uint32_t pid = 0;
        for (const wchar_t* c = f.cFileName; *c >= L'0' && *c <= L'9' && pid < 100000000u; ++c) pid = pid * 10 + static_cast<std::uint32_t>(*c - L'0');
        mumble_look::add_number(p, pid);
        const std::uint32_t base = p.length;
        mumble_look::add(p, "/comm");
        char comm[32];
        if (wine_read_small(p.text, comm, sizeof comm) != 7 || !mumble_look::same(comm, 7, "mumble\n")) continue;
        // The owner: the real uid on status's "Uid:" line.
        p.length = base;
        p.text[base] = 0;
        mumble_look::add(p, "/status");
        const int n = wine_read_small(p.text, s.file, 4096);
        std::uint32_t owner = 0xffffffffu;
        for (int i = 0; i + 5 < n; ++i) {
            if (!(s.file[i] == '\n' && mumble_look::same(s.file + i + 1, 4, "Uid:"))) continue;
            int k = i + 5;
            while (k < n && (s.file[k] == ' ' || s.file[k] == '\t')) ++k;
            owner = 0;
            for (; k < n && s.file[k] >= '0' && s.file[k] <= '9'; ++k) owner = owner * 10 + static_cast<std::uint32_t>(s.file[k] - '0');
            break;
        }
        if (owner != uid) continue;
        ++l.mumbles;
        l.running = mumble_look::Running::Yes;
        if (l.mapped == mumble_look::Flag::On) continue;
        p.length = base;
        p.text[base] = 0;
        mumble_look::add(p, "/maps");
        const int m = wine_read_small(p.text, s.file, mumble_look::kFileMax);
        mumble_look::Flag mapped = m < 0 ? mumble_look::Flag::Absent : mumble_look::Flag::Off;
        std::uint32_t need = 0;
        while (link_linux_name[need] != 0) ++need;
        // " <record>\n": a line naming the record's file itself.
        for (int i = 1; m > 0 && i + static_cast<int>(need) < m && mapped != mumble_look::Flag::On; ++i)
            if (s.file[i - 1] == ' ' && s.file[i + need] == '\n' && mumble_look::same(s.file + i, need, link_linux_name))
                mapped = mumble_look::Flag::On;
        if (l.pid == 0 || mapped == mumble_look::Flag::On) {
            l.pid = pid;
            l.mapped = mapped;
            l.process_name = "mumble (Linux)";
        }
    } while (FindNextFileW(find, &f));
    FindClose(find);
}

// The Linux player's HOME, from /proc/self/environ through Wine.
bool wine_linux_home(Scratch& s, mumble_look::Text<320>& home) {
    const int n = wine_read_small("/proc/self/environ", s.file, 1u << 18);
    for (int i = 0; i + 5 < n; ++i) {
        if (!((i == 0 || s.file[i - 1] == 0) && mumble_look::same(s.file + i, 5, "HOME="))) continue;
        mumble_look::clear(home);
        int k = i + 5;
        for (; k < n && s.file[k] != 0; ++k) {
            const char c = s.file[k];
            // Wine's names take no control bytes, backslashes or the like.
            if (c < 0x20 || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') return false;
        }
        mumble_look::add(home, s.file + i + 5, static_cast<std::size_t>(k - i - 5));
        return home.length < sizeof home.text - 1 && home.text[0] == '/';
    }
    return false;
}

void mumble_look_here(Scratch& s) {
    mumble_look::Look& l = s.look;
    if (link_target == LinkTarget::Unknown) link_detect();
    const bool linux_side = link_target == LinkTarget::Linux;
    mumble_look::look_clear(l, linux_side || link_target == LinkTarget::Wine ? mumble_look::Platform::Wine : mumble_look::Platform::Windows);

    // A Windows Mumble (native, or in this Wine prefix); under Wine with a
    // way into Linux, a Linux one too, which is the usual one there.
    mumble_windows_process(l);
    const bool windows_mumble = l.running == mumble_look::Running::Yes;
    std::uint32_t uid = 0;
    if (linux_side && (wine_linux_uid(L"\\\\?\\unix", uid) || wine_linux_uid(L"Z:", uid))) {
        mumble_look::add(l.record_name, link_linux_name);
        l.record = l.record_name.text;
        if (!windows_mumble) wine_linux_process(s, uid);
    }

    // Settings: the Linux Mumble's under Wine unless a Windows Mumble runs.
    if (linux_side && !windows_mumble) {
        mumble_look::Text<320> home;
        if (!wine_linux_home(s, home)) {
            l.settings.problem = "the Linux HOME could not be read through Wine, so Mumble's settings cannot be found";
            return;
        }
        const char* const places[] = {"/.config/Mumble/Mumble/mumble_settings.json", "/.config/Mumble/Mumble.conf",
                                      "/.var/app/info.mumble.Mumble/config/Mumble/Mumble/mumble_settings.json",
                                      "/.var/app/info.mumble.Mumble/config/Mumble/Mumble.conf"};
        for (int i = 0; i < 4; ++i) {
            mumble_look::Text<400> linux_path;
            mumble_look::clear(linux_path);
            mumble_look::add(linux_path, home.text);
            mumble_look::add(linux_path, places[i]);
            wchar_t path[480];
            if (!wine_path(path, 480, linux_path.text)) continue;
            if (mumble_read_settings_file(s, path, i % 2 == 0)) {
                // The player knows the Linux path.
                mumble_look::clear(l.path);
                mumble_look::add(l.path, linux_path.text);
                l.flatpak_mumble = i >= 2;
                return;
            }
        }
        mumble_look::add(l.settings_why, "no Mumble.conf or mumble_settings.json in ");
        mumble_look::add(l.settings_why, home.text);
        mumble_look::add(l.settings_why, "/.config/Mumble");
        l.settings.problem = l.settings_why.text;
        return;
    }
    wchar_t appdata[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH);
    wchar_t path[MAX_PATH + 64];
    if (n > 0 && n < MAX_PATH && mumble_join(path, MAX_PATH + 64, appdata, L"\\Mumble\\Mumble\\mumble_settings.json") &&
        mumble_read_settings_file(s, path, true))
        return;
    if (mumble_read_registry(s)) return;
    l.settings.problem = n == 0 || n >= MAX_PATH ? "APPDATA is not set, and the registry holds no Mumble settings"
                                                 : "no mumble_settings.json in %APPDATA%\\Mumble\\Mumble, and no Mumble key in the registry";
}

}  // namespace
