// Windows: the link record is the paging-file mapping "MumbleLink",
// 5460 bytes, the same one Mumble maps.
#pragma once

#include <windows.h>

namespace {

LinkedMem* link_attach() {
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LinkedMem), L"MumbleLink");
    if (mapping == nullptr) return nullptr;

    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LinkedMem));
    if (view == nullptr) {
        // Without this a handle would pile up per call while Mumble is absent.
        CloseHandle(mapping);
        return nullptr;
    }

    // The handle stays open with the view for the life of the process.
    link = static_cast<LinkedMem*>(view);
    link_identify(link);
    return link;
}

}  // namespace
