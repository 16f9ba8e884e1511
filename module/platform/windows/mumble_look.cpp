// Windows: looks at the player's Mumble for quillop.Mumble(). Natively, a
// mumble.exe of the player's own session in the process list and its
// settings: mumble_settings.json in %APPDATA%\Mumble\Mumble (1.4 and later),
// else the registry's HKEY_CURRENT_USER\Software\Mumble\Mumble\audio (1.3).
// Under Wine with a way into the Linux file system (link_detect), the Linux
// Mumble as the Linux module sees it (wine/linux_look.cpp). Cold: only
// quillop.Mumble() calls it. What it needs of advapi32 and ntdll is found at
// run time (imports.h), so the DLL imports KERNEL32.dll alone.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include "mumble/verdict.h"
#include "platform.h"
#include "platform/windows/imports.h"
#include "platform/windows/system.h"
#include "platform/windows/wine/linux_look.h"

namespace quillop {
namespace {

using mumble_look::Scratch;

}  // namespace

Scratch* mumble_scratch() {
    return static_cast<Scratch*>(VirtualAlloc(nullptr, sizeof(Scratch), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}
void mumble_scratch_release(Scratch* s) { VirtualFree(s, 0, MEM_RELEASE); }

namespace {

// Reads at most kFileMax bytes of PATH into FILE; false with the reason in WHY.
template <std::uint32_t N>
bool mumble_read_file(const wchar_t* path, char* file, std::uint32_t& length, mumble_look::Text<N>& why) {
    length = 0;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        add_error(why, GetLastError());
        return false;
    }
    bool ok = true;
    LARGE_INTEGER size;
    if (GetFileType(h) != FILE_TYPE_DISK) ok = false, mumble_look::add(why, "it is no regular file");
    else if (!GetFileSizeEx(h, &size)) ok = false, add_error(why, GetLastError());
    else if (size.QuadPart > static_cast<LONGLONG>(mumble_look::kFileMax)) ok = false, mumble_look::add(why, "it is larger than 1 MiB, more than Mumble writes");
    while (ok && length < mumble_look::kFileMax) {
        DWORD got = 0;
        if (!ReadFile(h, file + length, mumble_look::kFileMax - length, &got, nullptr)) ok = false, add_error(why, GetLastError());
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

// 1.3's settings in the registry: Qt keeps the group "audio" as a key, a
// bool as text, an int as a DWORD, a float as a QVariant's bytes (REG_BINARY).
bool mumble_read_registry(Scratch& s) {
    const RunTimeImports& run = imports();
    auto open = run.RegOpenKeyExW;
    auto query = run.RegQueryValueExW;
    auto close = run.RegCloseKey;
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
bool mumble_windows_list(Scratch& s, bool sessions, DWORD ours) {
    auto query = imports().NtQuerySystemInformation;
    if (query == nullptr) return false;
    // The entries hold 64-bit fields: the buffer starts on 8 bytes.
    char* const buffer = s.file + (8 - reinterpret_cast<std::uintptr_t>(s.file) % 8) % 8;
    const ULONG room = mumble_look::kFileMax - 8;
    ULONG got = 0;
    if (query(SystemProcessInformation, buffer, room, &got) != 0 || got > room) return false;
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
void mumble_windows_process(Scratch& s) {
    mumble_look::Look& l = s.look;
    auto session_of = imports().ProcessIdToSessionId;
    DWORD ours = 0;
    const bool sessions = session_of != nullptr && session_of(GetCurrentProcessId(), &ours);
    if (mumble_windows_list(s, sessions, ours)) {
        l.process_name = "mumble.exe";
        return;
    }
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) {
        mumble_look::add(l.process_why, "cannot list the running programs: ");
        add_error(l.process_why, GetLastError());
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

}  // namespace

void mumble_look_here(Scratch& s) {
    const std::uint64_t started = look_clock();
    mumble_look::Look& l = s.look;
    if (link_target == LinkTarget::Unknown) link_detect();
    const bool linux_side = link_target == LinkTarget::Linux;
    mumble_look::look_clear(l);

    // Under Wine with a way into Linux, the Linux Mumble found last or
    // listening on its socket (wine/linux_look.cpp); else a Windows Mumble
    // (native, or in this Wine prefix), whose list costs more than all the
    // rest under Wine; else a part of the Linux processes at each look.
    const bool linux_mumble = linux_side && wine_linux_mumble(s);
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
        wine_linux_look(s, linux_mumble, started);
        return;
    }
    wchar_t appdata[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH);
    wchar_t path[MAX_PATH + 64];
    if (n > 0 && n < MAX_PATH && join_wide(path, MAX_PATH + 64, appdata, L"\\Mumble\\Mumble\\mumble_settings.json") &&
        mumble_read_settings_file(s, path, "%APPDATA%\\Mumble\\Mumble\\mumble_settings.json", true))
        return;
    if (mumble_read_registry(s)) return;
    l.settings.problem = n == 0 || n >= MAX_PATH ? "APPDATA is not set, and the registry holds no Mumble settings"
                                                 : "no mumble_settings.json in %APPDATA%\\Mumble\\Mumble, and no Mumble key in the registry";
}

void mumble_look_release() { wine_look_release(); }

}  // namespace quillop
