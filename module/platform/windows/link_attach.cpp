// Windows: the link record is the paging-file mapping "MumbleLink",
// 5460 bytes, the same one Mumble maps. Under Wine (Proton), where the
// player's Mumble is most likely a Linux one, it is instead the Linux
// record /dev/shm/MumbleLink.<uid>, 10580 bytes (wine/linux_record.cpp).

#include <windows.h>

#include <cstdint>
#include <initializer_list>

#include "platform.h"
#include "platform/windows/imports.h"
#include "platform/windows/system.h"
#include "platform/windows/wine/linux_record.h"

namespace quillop {

HANDLE link_mapping;
LinkTarget link_target;

namespace {

// While Mumble has not made its record, or it is refused, the next try
// waits this long and the calls between get the same answer: a failed open
// is a round trip to the Wine server.
constexpr std::uint32_t kRetryEveryMs = 500;
bool link_waiting;
std::uint32_t link_tried_ms;
LinkReason link_refusal;

}  // namespace

// The system's text for an error, in English where it has one (else in
// the system's own language), in UTF-8 whatever the code page.
void append_error(LinkReason& why, DWORD error) {
    append(why, "error ");
    append(why, static_cast<std::uint32_t>(error));
    constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    wchar_t wide[160];
    DWORD n = FormatMessageW(kFlags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), wide, 160, nullptr);
    if (n == 0) n = FormatMessageW(kFlags, nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), wide, 160, nullptr);
    while (n > 0 && (wide[n - 1] == L' ' || wide[n - 1] == L'.' || wide[n - 1] == L'\r' || wide[n - 1] == L'\n')) --n;
    char text[480];
    const int bytes = n > 0 ? WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), text, sizeof text - 1, nullptr, nullptr) : 0;
    if (bytes > 0) {
        text[bytes] = 0;
        append(why, ", ");
        append(why, text);
    }
}

namespace {

// The failed step, the system's error code and its text, and what a player
// can do where the cause is known.
void explain_error(LinkReason& why, const char* step, DWORD error) {
    explain(why, step, " MumbleLink failed: ");
    append_error(why, error);
    // An elevated process's object is closed to a process that is not.
    if (error == ERROR_ACCESS_DENIED) append(why, "; Mumble and the game must both run as administrator, or both not");
}

}  // namespace

void append_wide(wchar_t* dst, std::size_t& at, const wchar_t* text) {
    while (*text != 0) dst[at++] = *text++;
    dst[at] = 0;
}

bool join_wide(wchar_t* dst, std::size_t room, const wchar_t* a, const wchar_t* b) {
    std::size_t at = 0;
    for (const wchar_t* p : {a, b})
        for (; *p != 0; ++p) {
            if (at + 1 >= room) return false;
            dst[at++] = *p;
        }
    dst[at] = 0;
    return true;
}

// Native Windows, or Wine without a way into the Linux file system: the
// mapping "MumbleLink". Wine with one: the player's Linux record.
void link_detect() {
    link_target = LinkTarget::Windows;
    if (imports().wine_get_version == nullptr) return;
    link_target = LinkTarget::Wine;
    if (!wine_linux_detect()) return;
    link_target = LinkTarget::Linux;
    link_writes_linux_record = true;
}

// Which record Link writes, for quillop_status.
void link_describe(LinkReason& what) {
    if (link_target == LinkTarget::Unknown) link_detect();
    LinkReason state;
    if (link_target == LinkTarget::Linux && !linux_symlinks_guarded(state))
        explain(what, "Linux record ", link_linux_name, " (under Wine), not used while fs.protected_symlinks ", state.text,
                ": set it to 1 (sysctl fs.protected_symlinks=1)");
    else if (link_target == LinkTarget::Linux)
        explain(what, "Linux record ", link_linux_name, " (under Wine)");
    else if (link_target == LinkTarget::Wine)
        explain(what, "Windows mapping MumbleLink (under Wine, without a way into the Linux file system)");
    else
        explain(what, "Windows mapping MumbleLink");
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
    link = nullptr;
    link_mapping = nullptr;
    link_waiting = false;
    wine_record_release();
}

}  // namespace quillop
