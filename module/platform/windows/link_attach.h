// Windows: the link record is the paging-file mapping "MumbleLink",
// 5460 bytes, the same one Mumble maps.
#pragma once

#include <windows.h>

namespace {

// The attached mapping's handle, closed with the view when the module lets go.
HANDLE link_mapping;

LinkedMem* link_attach() {
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LinkedMem), L"MumbleLink");
    if (mapping == nullptr) return nullptr;

    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LinkedMem));
    if (view == nullptr) {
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
