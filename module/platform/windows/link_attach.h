// Windows: the link record is the paging-file mapping "MumbleLink",
// 5460 bytes, the same one Mumble maps. Under Wine (Proton), where the
// player's Mumble is most likely a Linux one, it is instead the Linux
// record /dev/shm/MumbleLink.<uid>, 10580 bytes, reached through Wine's
// way into the Linux file system, with the Linux module's rules.
#pragma once

#include <windows.h>

#include <cstdint>

namespace {

// The attached mapping's handle, closed with the view when the module lets go.
HANDLE link_mapping;

// Which record this module writes: decided once, when the module is opened.
enum class LinkTarget : unsigned char { Unknown, Windows, Wine, Linux };
LinkTarget link_target;

// Under Wine with a way into the Linux file system: the Linux record as Wine
// names it, and as the player knows it.
wchar_t link_linux_path[64];
char link_linux_name[40];

// True when the record is the Linux one, in the Linux layout: under Wine
// with a way into the Linux file system.
bool link_writes_linux_record;
// The Linux record's file, kept so that link_lost can ask whether its name
// has gone; null while unattached.
HANDLE link_file;
// Calls left until the clock is read again, how many calls apart the reads
// are, and when (in ms) the clock was last read and the file looked at.
unsigned link_countdown;
unsigned link_stride;
std::uint32_t link_read_ms, link_looked_ms;

// While Mumble has not made its record, or it is refused, the next try
// waits this long and the calls between get the same answer: a failed open
// is a round trip to the Wine server.
constexpr std::uint32_t kRetryEveryMs = 500;
bool link_waiting;
std::uint32_t link_tried_ms;
LinkReason link_refusal;

// The same pace as the Linux module: about two looks a second at the file.
constexpr std::uint32_t kLookEveryMs = 500;
constexpr std::uint32_t kReadEveryMs = 250;
constexpr unsigned kStrideMin = 4, kStrideMax = 1024;

// What the owner check needs of advapi32, which the DLL does not import:
// Wine and Windows both load it into every process that runs a game.
using OpenProcessTokenFn = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
using GetTokenInformationFn = BOOL(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
using GetKernelObjectSecurityFn = BOOL(WINAPI*)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, LPDWORD);
using GetSecurityDescriptorOwnerFn = BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, PSID*, LPBOOL);
using EqualSidFn = BOOL(WINAPI*)(PSID, PSID);
GetKernelObjectSecurityFn link_get_security;
GetSecurityDescriptorOwnerFn link_get_owner;
EqualSidFn link_equal_sid;
// The player's own SID: Wine gives it as the owner of the player's files.
alignas(8) unsigned char link_user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];

// The system's text for an error, in English where it has one.
void append_error(LinkReason& why, DWORD error) {
    append(why, "error ");
    append(why, static_cast<std::uint32_t>(error));
    constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    char text[160];
    DWORD n = FormatMessageA(kFlags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text, nullptr);
    if (n == 0) n = FormatMessageA(kFlags, nullptr, error, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '.' || text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
    if (n > 0) {
        text[n] = 0;
        append(why, ", ");
        append(why, text);
    }
}

// The failed step, the system's error code and its text, and what a player
// can do where the cause is known.
void explain_error(LinkReason& why, const char* step, DWORD error) {
    explain(why, step, " MumbleLink failed: ");
    append_error(why, error);
    // An elevated process's object is closed to a process that is not.
    if (error == ERROR_ACCESS_DENIED) append(why, "; Mumble and the game must both run as administrator, or both not");
}

void explain_linux_error(LinkReason& why, const char* step, DWORD error) {
    explain(why, step, " ", link_linux_name, " failed: ");
    append_error(why, error);
}

void append_wide(wchar_t* dst, std::size_t& at, const wchar_t* text) {
    while (*text != 0) dst[at++] = *text++;
    dst[at] = 0;
}

// The Linux user id of this process, from /proc/self/status through Wine's
// name PREFIX for the Linux root; false when that way is closed.
bool wine_linux_uid(const wchar_t* prefix, std::uint32_t& uid) {
    wchar_t path[64];
    std::size_t at = 0;
    append_wide(path, at, prefix);
    append_wide(path, at, L"\\proc\\self\\status");
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char text[2048];
    DWORD length = 0, got = 0;
    while (length < sizeof text - 1 && ReadFile(file, text + length, sizeof text - 1 - length, &got, nullptr) && got > 0)
        length += got;
    CloseHandle(file);
    text[length] = 0;
    // "Uid:" then the real, effective, saved and file-system ids; Mumble
    // names its record after the real one.
    for (DWORD i = 0; i + 5 < length; ++i) {
        if (!(text[i] == '\n' && text[i + 1] == 'U' && text[i + 2] == 'i' && text[i + 3] == 'd' && text[i + 4] == ':')) continue;
        DWORD k = i + 5;
        while (text[k] == ' ' || text[k] == '\t') ++k;
        if (text[k] < '0' || text[k] > '9') return false;
        std::uint32_t n = 0;
        for (; text[k] >= '0' && text[k] <= '9'; ++k) n = n * 10 + static_cast<std::uint32_t>(text[k] - '0');
        uid = n;
        return true;
    }
    return false;
}

// The owner check's functions and the player's SID; false when any is missing.
bool wine_owner_check() {
    HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
    if (advapi == nullptr) advapi = LoadLibraryW(L"advapi32.dll");
    if (advapi == nullptr) return false;
    auto open_token = reinterpret_cast<OpenProcessTokenFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "OpenProcessToken")));
    auto token_info = reinterpret_cast<GetTokenInformationFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "GetTokenInformation")));
    link_get_security = reinterpret_cast<GetKernelObjectSecurityFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "GetKernelObjectSecurity")));
    link_get_owner = reinterpret_cast<GetSecurityDescriptorOwnerFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "GetSecurityDescriptorOwner")));
    link_equal_sid = reinterpret_cast<EqualSidFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "EqualSid")));
    if (!open_token || !token_info || !link_get_security || !link_get_owner || !link_equal_sid) return false;
    HANDLE token = nullptr;
    if (!open_token(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    const BOOL ok = token_info(token, TokenUser, link_user, sizeof link_user, &size);
    CloseHandle(token);
    return ok != 0;
}

// Native Windows, or Wine without a way into the Linux file system: the
// mapping "MumbleLink". Wine with one: the player's Linux record. Wine's
// \\?\unix names the Linux root whatever its drives; Z: is its usual drive for it.
__attribute__((noinline, cold)) void link_detect() {
    link_target = LinkTarget::Windows;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return;
    link_target = LinkTarget::Wine;
    const wchar_t* const prefixes[] = {L"\\\\?\\unix", L"Z:"};
    for (const wchar_t* prefix : prefixes) {
        std::uint32_t uid = 0;
        if (!wine_linux_uid(prefix, uid)) continue;
        if (!wine_owner_check()) return;
        // Mumble formats the user id as a signed number.
        const bool negative = static_cast<std::int32_t>(uid) < 0;
        LinkReason name;
        explain(name, "/dev/shm/MumbleLink.", negative ? "-" : "", negative ? 0u - uid : uid);
        for (std::uint32_t i = 0; i <= name.length; ++i) link_linux_name[i] = name.text[i];
        std::size_t at = 0;
        append_wide(link_linux_path, at, prefix);
        for (std::uint32_t i = 0; i < name.length; ++i)
            link_linux_path[at++] = name.text[i] == '/' ? L'\\' : static_cast<wchar_t>(name.text[i]);
        link_linux_path[at] = 0;
        link_target = LinkTarget::Linux;
        link_writes_linux_record = true;
        return;
    }
}

// Which record Link writes, for quillop_status.
void link_describe(LinkReason& what) {
    if (link_target == LinkTarget::Unknown) link_detect();
    if (link_target == LinkTarget::Linux)
        explain(what, "Linux record ", link_linux_name, " (under Wine)");
    else if (link_target == LinkTarget::Wine)
        explain(what, "Windows mapping MumbleLink (under Wine, without a way into the Linux file system)");
    else
        explain(what, "Windows mapping MumbleLink");
}

// The tick count is read from memory the system keeps up to date: no call
// into the kernel or the Wine server.
std::uint32_t tick_ms() { return static_cast<std::uint32_t>(GetTickCount()); }

// Only a plain file of the player's own, with one name and room for the
// record, is the record Mumble reads: anything else may be another user's.
bool linux_record_is_private(HANDLE file, LinkReason& why) {
    if (GetFileType(file) != FILE_TYPE_DISK)
        return explain(why, link_linux_name, " is a FIFO, a socket or a device, not a shared-memory record"), false;
    FILE_STANDARD_INFO info;
    if (!GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info))
        return explain_linux_error(why, "GetFileInformationByHandleEx", GetLastError()), false;
    if (info.Directory) return explain(why, link_linux_name, " is a directory, not a shared-memory record"), false;
    if (info.NumberOfLinks != 1)
        return explain(why, link_linux_name, " has ", static_cast<std::uint32_t>(info.NumberOfLinks),
                       " names, so another user may have planted it; not used"),
               false;
    alignas(8) unsigned char security[512];
    DWORD needed = 0;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!link_get_security(file, OWNER_SECURITY_INFORMATION, security, sizeof security, &needed) ||
        !link_get_owner(security, &owner, &defaulted) || owner == nullptr)
        return explain_linux_error(why, "GetKernelObjectSecurity", GetLastError()), false;
    if (!link_equal_sid(owner, reinterpret_cast<TOKEN_USER*>(link_user)->User.Sid))
        return explain(why, link_linux_name, " belongs to another user, not to you; not used"), false;
    if (info.EndOfFile.QuadPart < static_cast<LONGLONG>(sizeof(LinuxLinkedMem)))
        return explain(why, link_linux_name, " has ", static_cast<std::uint32_t>(info.EndOfFile.LowPart), " bytes, fewer than the record's ",
                       static_cast<std::uint32_t>(sizeof(LinuxLinkedMem)), "; not used"),
               false;
    return true;
}

// Attaches only to the record that Mumble made, mode 0600: a file that Wine
// creates is open to every user's reading (0644), whatever its DACL says.
LinuxLinkedMem* linux_record_attach(LinkReason& why) {
    HANDLE file = CreateFileW(link_linux_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(link_linux_path);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            explain(why, "Mumble has not created ", link_linux_name, " yet");
        else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            explain(why, link_linux_name, " is a directory, not a shared-memory record");
        else
            explain_linux_error(why, "CreateFileW", error);
        return nullptr;
    }
    if (!linux_record_is_private(file, why)) {
        CloseHandle(file);
        return nullptr;
    }
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, sizeof(LinuxLinkedMem), nullptr);
    void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LinuxLinkedMem)) : nullptr;
    if (view == nullptr) {
        explain_linux_error(why, mapping == nullptr ? "CreateFileMappingW" : "MapViewOfFile", GetLastError());
        if (mapping != nullptr) CloseHandle(mapping);
        CloseHandle(file);
        return nullptr;
    }
    link_file = file;
    link_mapping = mapping;
    link_stride = link_countdown = kStrideMin;
    link_read_ms = link_looked_ms = tick_ms();
    auto* record = static_cast<LinuxLinkedMem*>(view);
    link_take(record);
    return record;
}

LinkedMem* link_attach(LinkReason& why) {
    if (link_target == LinkTarget::Unknown) link_detect();
    if (link_target == LinkTarget::Linux) {
        const std::uint32_t now = tick_ms();
        if (link_waiting && now - link_tried_ms < kRetryEveryMs) {
            append(why, link_refusal.text);
            return nullptr;
        }
        if (LinuxLinkedMem* record = linux_record_attach(why)) {
            link_waiting = false;
            link = reinterpret_cast<LinkedMem*>(record);
            return link;
        }
        link_waiting = true;
        link_tried_ms = now;
        explain(link_refusal, why.text);
        return nullptr;
    }

    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LinkedMem), L"MumbleLink");
    if (mapping == nullptr) {
        const DWORD error = GetLastError();
        explain_error(why, "CreateFileMappingW", error);
        if (error == ERROR_INVALID_HANDLE) append(why, "; another kind of object (not a file mapping) holds that name");
        return nullptr;
    }

    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LinkedMem));
    if (view == nullptr) {
        explain_error(why, "MapViewOfFile", GetLastError());
        // Without this a handle would pile up per call while Mumble is absent.
        CloseHandle(mapping);
        return nullptr;
    }

    link = static_cast<LinkedMem*>(view);
    link_mapping = mapping;
    link_take(link);
    return link;
}

// Lets go of the view and the handles; a Mumble that has the object open
// keeps it, and a later attach opens it again.
void link_release() {
    if (link != nullptr) UnmapViewOfFile(link);
    if (link_mapping != nullptr) CloseHandle(link_mapping);
    if (link_file != nullptr) CloseHandle(link_file);
    link = nullptr;
    link_mapping = nullptr;
    link_file = nullptr;
    link_waiting = false;
}

// A Linux Mumble removes the record's name when it quits cleanly, and the
// next Mumble makes a new one; ours then has no name left. Asking costs a
// few microseconds, so only about two calls a second ask.
__attribute__((noinline, cold)) bool link_unlinked() {
    const std::uint32_t now = tick_ms();
    const std::uint32_t since = now - link_read_ms;
    std::uint32_t stride = since == 0 ? kStrideMax : link_stride * kReadEveryMs / since;
    link_stride = stride < kStrideMin ? kStrideMin : stride > kStrideMax ? kStrideMax : stride;
    link_countdown = link_stride;
    link_read_ms = now;

    if (now - link_looked_ms < kLookEveryMs) return false;
    link_looked_ms = now;
    FILE_STANDARD_INFO info;
    return !GetFileInformationByHandleEx(link_file, FileStandardInfo, &info, sizeof info) || info.NumberOfLinks == 0 ||
           info.DeletePending;
}

// The Windows mapping lives on through our own handle, so a restarted
// Mumble finds the very one we write into: nothing is ever lost there.
inline bool link_lost() { return link_writes_linux_record && --link_countdown == 0 && link_unlinked(); }

}  // namespace
