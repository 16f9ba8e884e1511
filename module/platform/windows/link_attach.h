// Windows: the link record is the paging-file mapping "MumbleLink",
// 5460 bytes, the same one Mumble maps.
#pragma once

#include <windows.h>

#include <cstdint>

namespace {

// The attached mapping's handle, closed with the view when the module lets go.
HANDLE link_mapping;

// The failed step, the system's error code and its text, and what a player
// can do where the cause is known.
void explain_error(LinkReason& why, const char* step, DWORD error) {
    explain(why, step, " MumbleLink failed: error ", static_cast<std::uint32_t>(error));
    // The system's text in English where it has one, else in its own language.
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
    // An elevated process's object is closed to a process that is not.
    if (error == ERROR_ACCESS_DENIED) append(why, "; Mumble and the game must both run as administrator, or both not");
}

LinkedMem* link_attach(LinkReason& why) {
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
    link_identify(link);
    return link;
}

// Lets go of the view and the handle; a Mumble that has the object open
// keeps it, and a later attach opens it again.
void link_release() {
    if (link != nullptr) UnmapViewOfFile(link);
    if (link_mapping != nullptr) CloseHandle(link_mapping);
    link = nullptr;
    link_mapping = nullptr;
}

// The object lives on through our own handle, so a restarted Mumble finds
// the very one we write into: nothing is ever lost.
inline bool link_lost() { return false; }

}  // namespace
