/*
 * Walks a loaded module's import table in memory, finds the slot through which it calls a named
 * function and swaps the address there. The second half uses this to route the module's
 * CreateFileW calls through a filter that fails Linux-side paths and passes the rest on.
 */
#include "import_patch.h"

#include <cstring>
#include <cwchar>

namespace quillop_test {

void* patch_import(HMODULE module, const char* dll, const char* function, void* replacement) {
    auto* base = reinterpret_cast<unsigned char*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return nullptr;
    for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name != 0; ++imp) {
        if (_stricmp(reinterpret_cast<const char*>(base + imp->Name), dll) != 0) continue;
        // Names come from OriginalFirstThunk where present, because the loader overwrites the
        // FirstThunk entries with addresses. Both arrays run in step, so the matching name's index
        // finds the slot to change.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
            void* old = reinterpret_cast<void*>(slots->u1.Function);
            DWORD protection = 0;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return old;
        }
    }
    return nullptr;
}

namespace {

bool is_linux_side(const wchar_t* path) {
    if (path == nullptr) return false;
    // Nine characters cover the whole prefix with its closing backslash.
    if (_wcsnicmp(path, L"\\\\?\\unix\\", 9) == 0) return true;
    return (path[0] == L'Z' || path[0] == L'z') && path[1] == L':';
}

HANDLE WINAPI create_file_without_linux_side(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                                             DWORD flags, HANDLE model) {
    if (is_linux_side(path)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // This call goes through the test program's own import, not the patched slot of the loaded
    // module, so it does not come back here.
    return CreateFileW(path, access, share, sa, disposition, flags, model);
}

}  // namespace

bool hide_linux_side(HMODULE module) {
    return patch_import(module, "KERNEL32.dll", "CreateFileW", reinterpret_cast<void*>(&create_file_without_linux_side)) != nullptr;
}

}  // namespace quillop_test
