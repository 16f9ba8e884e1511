// Under Wine (Proton), where the player's Mumble is most likely a Linux one,
// the record is the Linux one, /dev/shm/MumbleLink.<uid>, 10580 bytes,
// reached through Wine's way into the Linux file system, with the Linux
// module's rules; and the one way the module reads a Linux file. Compiled
// into the Windows builds only.

#include <windows.h>

#include <cstdint>

#include "mumble/linux_mumble.h"
#include "platform.h"
#include "platform/windows/imports.h"
#include "platform/windows/system.h"
#include "platform/windows/wine/linux_record.h"

namespace quillop {

const wchar_t* wine_linux_root;
std::uint32_t wine_linux_user;
char link_linux_name[40];

namespace {

wchar_t link_linux_path[64];
// The name Wine gives a handle on the record itself, from /dev/shm's own
// handle: a handle that a link steered elsewhere has another one.
wchar_t link_record_final[160];

// The Linux record's file, kept so that link_lost can ask whether its name
// has gone; null while unattached.
HANDLE link_file;


// The player's own SID: Wine gives it as the owner of the player's files.
alignas(8) unsigned char link_user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];


void explain_linux_error(LinkReason& why, const char* step, DWORD error) {
    explain(why, step, " ", link_linux_name, " failed: ");
    append_error(why, error);
}

}  // namespace

namespace {

// What Wine tells of a file without opening it, which a handle tells alike:
// its size and times (no identity: that needs an open, a round trip to
// Wine's server).
void stamp_from(mumble_look::FileStamp& stamp, DWORD high, DWORD low, const FILETIME& written, const FILETIME& created) {
    stamp.device = 0;
    stamp.inode = 0;
    stamp.size = static_cast<std::uint64_t>(high) << 32 | low;
    stamp.modified = static_cast<std::uint64_t>(written.dwHighDateTime) << 32 | written.dwLowDateTime;
    stamp.changed = static_cast<std::uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

bool stamp_of(HANDLE file, mumble_look::FileStamp& stamp) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return false;
    stamp_from(stamp, info.nFileSizeHigh, info.nFileSizeLow, info.ftLastWriteTime, info.ftCreationTime);
    return true;
}

// The Linux path in Wine's name for it, through PREFIX; false when it does not fit.
bool wine_path(const wchar_t* prefix, const char* linux_path, wchar_t (&path)[600]) {
    std::size_t at = 0;
    append_wide(path, at, prefix);
    for (const char* p = linux_path; *p != 0; ++p) {
        if (at + 1 >= sizeof path / sizeof path[0]) return false;
        path[at++] = *p == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(*p));
    }
    path[at] = 0;
    return true;
}

}  // namespace

DWORD read_linux_file(const wchar_t* prefix, const char* linux_path, char* text, DWORD size, DWORD& length, mumble_look::FileStamp* stamp) {
    wchar_t path[600];
    length = 0;
    text[0] = 0;
    if (!wine_path(prefix, linux_path, path)) return ERROR_FILENAME_EXCED_RANGE;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD result = ERROR_SUCCESS;
    mumble_look::FileStamp before{}, after{};
    if (GetFileType(file) != FILE_TYPE_DISK) result = ERROR_BAD_FILE_TYPE;
    else if (stamp != nullptr && !stamp_of(file, before)) result = GetLastError();
    // In pieces of 64 KiB: Wine readies the whole of what a read may fill,
    // which costs more for a 1 MiB room than the read itself.
    DWORD got = 0;
    while (result == ERROR_SUCCESS && length < size - 1 &&
           ReadFile(file, text + length, size - 1 - length < 65536 ? size - 1 - length : 65536, &got, nullptr) && got > 0)
        length += got;
    char more;
    if (result == ERROR_SUCCESS && length == size - 1 && ReadFile(file, &more, 1, &got, nullptr) && got == 1) result = ERROR_MORE_DATA;
    if (result == ERROR_SUCCESS && stamp != nullptr) {
        if (!stamp_of(file, after) || !mumble_look::same_stamp(before, after)) result = ERROR_RETRY;
        *stamp = before;
    }
    CloseHandle(file);
    text[length] = 0;
    return result;
}

bool linux_file_stamp(const wchar_t* prefix, const char* linux_path, mumble_look::FileStamp& stamp) {
    wchar_t path[600];
    if (!wine_path(prefix, linux_path, path)) return SetLastError(ERROR_FILENAME_EXCED_RANGE), false;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return false;
    stamp_from(stamp, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime, data.ftCreationTime);
    return true;
}

namespace {

// The Linux user id of this process, through Wine's name PREFIX for the
// Linux root; false when that way is closed.
bool wine_linux_uid(const wchar_t* prefix, std::uint32_t& uid) {
    char text[2048];
    DWORD length = 0;
    if (read_linux_file(prefix, "/proc/self/status", text, sizeof text, length) != ERROR_SUCCESS) return false;
    return mumble_look::status_uid(text, length, uid);
}

// The owner check's functions and the player's SID; false when any is missing.
bool wine_owner_check() {
    const RunTimeImports& run = imports();
    if (!run.OpenProcessToken || !run.GetTokenInformation || !run.GetKernelObjectSecurity || !run.GetSecurityDescriptorOwner || !run.EqualSid)
        return false;
    HANDLE token = nullptr;
    if (!run.OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    const BOOL ok = run.GetTokenInformation(token, TokenUser, link_user, sizeof link_user, &size);
    CloseHandle(token);
    return ok != 0;
}

// Whether the object FILE is the player's own, by the owner Wine gives it,
// into OURS; false when Wine gives none.
bool owner_is_player(HANDLE file, bool& ours) {
    const RunTimeImports& run = imports();
    alignas(8) unsigned char security[512];
    DWORD needed = 0;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!run.GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION, security, sizeof security, &needed) ||
        !run.GetSecurityDescriptorOwner(security, &owner, &defaulted) || owner == nullptr)
        return false;
    ours = run.EqualSid(owner, reinterpret_cast<TOKEN_USER*>(link_user)->User.Sid) != 0;
    return true;
}

}  // namespace

// Under Wine: whether a way into the Linux file system leads to the
// player's Linux record, and if so, its names and the owner check's
// functions, set up once. Wine's \\?\unix names the Linux root whatever
// its drives; Z: is its usual drive for it.
bool wine_linux_detect() {
    const wchar_t* const prefixes[] = {L"\\\\?\\unix", L"Z:"};
    for (const wchar_t* prefix : prefixes) {
        std::uint32_t uid = 0;
        if (!wine_linux_uid(prefix, uid)) continue;
        if (!wine_owner_check()) return false;
        if (imports().GetFinalPathNameByHandleW == nullptr) return false;
        wine_linux_root = prefix;
        wine_linux_user = uid;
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
        return true;
    }
    return false;
}

bool linux_folder_is_players(const char* linux_path) {
    wchar_t path[600];
    if (!wine_path(wine_linux_root, linux_path, path)) return false;
    HANDLE folder = CreateFileW(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    bool ours = false;
    if (!owner_is_player(folder, ours)) ours = false;
    CloseHandle(folder);
    return ours;
}

// How fs.protected_symlinks reads through the way into the Linux file
// system, for a reason: "is 0", or why it cannot be read; true only when it
// is exactly 1.
bool linux_symlinks_guarded(LinkReason& state) {
    char text[16];
    DWORD length = 0;
    const DWORD error = read_linux_file(wine_linux_root, "/proc/sys/fs/protected_symlinks", text, sizeof text, length);
    if (error != ERROR_SUCCESS) {
        explain(state, "cannot be read (error ", static_cast<std::uint32_t>(error), ")");
        return false;
    }
    DWORD digits = 0;
    while (digits < length && digits < 9 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || (digits < length && text[digits] != '\n')) return explain(state, "cannot be read (it holds no number)"), false;
    text[digits] = 0;
    explain(state, "is ", text);
    return digits == 1 && text[0] == '1';
}

namespace {

// In the sticky, world-writable /dev/shm the kernel follows another user's
// link only while fs.protected_symlinks is 0, and Wine cannot tell a link
// from its target: anything else would let that user steer the game's
// writes into any file of the player's. Read at every try, so a player who
// sets it needs no restart.
bool linux_record_guarded(LinkReason& why) {
    LinkReason state;
    if (linux_symlinks_guarded(state)) return true;
    explain(why, "fs.protected_symlinks ", state.text, ", so another user's link at ", link_linux_name,
            " could redirect the game's writes; not used. Set it to 1 (sysctl fs.protected_symlinks=1), as most distributions do");
    return false;
}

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
    bool ours = false;
    if (!owner_is_player(file, ours)) return explain_linux_error(why, "GetKernelObjectSecurity", GetLastError()), false;
    if (!ours) return explain(why, link_linux_name, " belongs to another user, not to you; not used"), false;
    if (info.EndOfFile.QuadPart < static_cast<LONGLONG>(sizeof(LinuxLinkedMem)))
        return explain(why, link_linux_name, " has ", static_cast<std::uint32_t>(info.EndOfFile.LowPart), " bytes, fewer than the record's ",
                       static_cast<std::uint32_t>(sizeof(LinuxLinkedMem)), "; not used"),
               false;
    return true;
}

// The name Wine gives FILE (the path it really leads to, worked out when it
// was opened) into NAME; false when there is none or it does not fit.
bool final_name(HANDLE file, wchar_t (&name)[160]) {
    const DWORD n = imports().GetFinalPathNameByHandleW(file, name, 160, 0);
    return n > 0 && n < 160;
}

// What a handle on the record itself is named: /dev/shm's own name (wherever
// Wine's drives put it) and the record's; empty when Wine names no folder.
void linux_record_final_name() {
    link_record_final[0] = 0;
    wchar_t path[64];
    std::size_t at = 0;
    append_wide(path, at, wine_linux_root);
    append_wide(path, at, L"\\dev\\shm");
    HANDLE folder = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return;
    const bool named = final_name(folder, link_record_final);
    CloseHandle(folder);
    std::size_t end = 0;
    while (named && link_record_final[end] != 0) ++end;
    // A drive whose root is /dev/shm itself ends in a separator already.
    const char* leaf = link_linux_name + sizeof "/dev/shm" - 1;
    if (end > 0 && link_record_final[end - 1] == L'\\') ++leaf;
    std::size_t length = 0;
    while (leaf[length] != 0) ++length;
    if (!named || end + length >= sizeof link_record_final / sizeof link_record_final[0]) {
        link_record_final[0] = 0;
        return;
    }
    for (std::size_t i = 0; i <= length; ++i) link_record_final[end + i] = leaf[i] == '/' ? L'\\' : static_cast<wchar_t>(leaf[i]);
}

bool is_record_final_name(const wchar_t* name) {
    std::size_t i = 0;
    while (name[i] != 0 && name[i] == link_record_final[i]) ++i;
    return name[i] == link_record_final[i];
}

}  // namespace

// The player's Linux HOME into HOME, as Wine hands it to its programs:
// WINEHOMEDIR, \??\unix\home\x or \??\Z:\home\x (Wine's drive for the
// Linux root). False when it does not say.
bool wine_home(char (&home)[260]) {
    wchar_t dir[260];
    const DWORD n = GetEnvironmentVariableW(L"WINEHOMEDIR", dir, 260);
    if (n < 6 || n >= 260 || !(dir[0] == L'\\' && dir[1] == L'?' && dir[2] == L'?' && dir[3] == L'\\')) return false;
    const wchar_t* p = dir + 4;
    if (p[0] == L'u' && p[1] == L'n' && p[2] == L'i' && p[3] == L'x' && p[4] == L'\\') p += 4;
    else if ((p[0] == L'Z' || p[0] == L'z') && p[1] == L':' && p[2] == L'\\') p += 2;
    else return false;
    std::size_t i = 0;
    for (; p[i] != 0; ++i) {
        if (p[i] < 0x20 || p[i] >= 0x7F) return false;   // plain names only
        home[i] = p[i] == L'\\' ? '/' : static_cast<char>(p[i]);
    }
    while (i > 1 && home[i - 1] == '/') --i;
    home[i] = 0;
    return i > 1;
}

namespace {

// How many characters of PATH (a Linux path with Windows separators) are
// the player's Linux HOME, followed by a separator or the end; 0 when PATH
// is not in it.
std::size_t linux_home_length(const wchar_t* path) {
    char home[260];
    if (!wine_home(home)) return 0;
    std::size_t h = 0;
    for (; home[h] != 0; ++h)
        if (path[h] != (home[h] == '/' ? L'\\' : static_cast<wchar_t>(home[h]))) return 0;
    return path[h] == 0 || path[h] == L'\\' ? h : 0;
}

// The handle must lead to the record itself: a link at its name, the
// player's own or another user's where the kernel follows it, leads
// elsewhere. Wine works the name out just after the open, so this narrows,
// and fs.protected_symlinks closes, the way for another user's link.
bool linux_record_is_itself(HANDLE file, LinkReason& why) {
    wchar_t name[160];
    if (link_record_final[0] == 0 || !final_name(file, name))
        return explain(why, "Wine does not say where ", link_linux_name, " leads, so it may be another user's link; not used"), false;
    if (is_record_final_name(name)) return true;
    // As the player knows it: \\?\unix\home\x is /home/x; Z:\home\x stays,
    // but a path in the player's home is named from "~".
    const wchar_t* shown = name;
    if (shown[0] == L'\\' && shown[1] == L'\\' && shown[2] == L'?' && shown[3] == L'\\') shown += 4;
    bool unix_root = shown[0] == L'u' && shown[1] == L'n' && shown[2] == L'i' && shown[3] == L'x' && shown[4] == L'\\';
    if (unix_root) shown += 4;
    const bool z_root = !unix_root && shown[0] == L'Z' && shown[1] == L':' && shown[2] == L'\\';
    const std::size_t in_home = z_root ? linux_home_length(shown + 2) : unix_root ? linux_home_length(shown) : 0;
    const std::size_t home = in_home == 0 ? 0 : z_root ? 2 + in_home : in_home;
    if (home > 0) shown += home, unix_root = true;
    char where[160];
    std::size_t n = 0;
    if (home > 0) where[n++] = '~';
    for (std::size_t i = 0; shown[i] != 0 && n < sizeof where - 1; ++i, ++n) {
        const wchar_t c = shown[i];
        where[n] = unix_root && c == L'\\' ? '/' : c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    where[n] = 0;
    explain(why, link_linux_name, " is a link to ", where, ", not the record itself; not used");
    return false;
}

}  // namespace

// Attaches only to the record that Mumble made, mode 0600: a file that Wine
// creates is open to every user's reading (0644), whatever its DACL says.
LinuxLinkedMem* linux_record_attach(LinkReason& why) {
    if (!linux_record_guarded(why)) return nullptr;
    linux_record_final_name();
    HANDLE file = CreateFileW(link_linux_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(link_linux_path);
        // Wine says the same of a link that the kernel refuses to follow
        // (another user's, in the sticky /dev/shm) as of no file at all.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            explain(why, "Mumble has not created ", link_linux_name,
                    " yet, or something at that name cannot be opened (another user's link, say); to look: ls -l ", link_linux_name);
        else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            explain(why, link_linux_name, " is a directory, not a shared-memory record");
        else
            explain_linux_error(why, "CreateFileW", error);
        if (error == ERROR_ACCESS_DENIED)
            append(why, "; something at that name cannot be opened (another user's link, say); to look: ls -l "), append(why, link_linux_name);
        return nullptr;
    }
    if (!linux_record_is_itself(file, why) || !linux_record_is_private(file, why)) {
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
    link_pace_start(tick_ms());
    auto* record = static_cast<LinuxLinkedMem*>(view);
    link_take(record);
    return record;
}

// Closes the Linux record's file, if open.
void wine_record_release() {
    if (link_file != nullptr) CloseHandle(link_file);
    link_file = nullptr;
}

// A Linux Mumble removes the record's name when it quits cleanly, and the
// next Mumble makes a new one; ours then has no name left. Asking costs a
// few microseconds, so only about two calls a second ask.
bool link_unlinked() {
    if (!link_check_due(tick_ms())) return false;
    // Also gone: a record cut below its size (writing past the end would
    // fault) or a handle Wine no longer names as the record.
    FILE_STANDARD_INFO info;
    wchar_t name[160];
    return !GetFileInformationByHandleEx(link_file, FileStandardInfo, &info, sizeof info) || info.NumberOfLinks == 0 ||
           info.DeletePending || info.EndOfFile.QuadPart < static_cast<LONGLONG>(sizeof(LinuxLinkedMem)) ||
           !final_name(link_file, name) || !is_record_final_name(name);
}

}  // namespace quillop
