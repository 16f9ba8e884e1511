// Windows: the module is a DLL opened with LoadLibraryW, and the link record
// is the paging-file mapping "MumbleLink".
#include <windows.h>

#include <cstdio>
#include <string>

#include "import_patch.h"
#include "witness.h"

namespace witness {

// Mumble's record with 2-byte wide characters.
const RecordLayout kRecord{5460, 556, 1104, 1108};

namespace {
const unsigned char* view;
}

const unsigned char* record_view() {
    if (view) return view;
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, L"MumbleLink");
    if (!mapping) return nullptr;
    // Fails when the mapping is shorter than the record; the view keeps the
    // mapping alive without the handle.
    view = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kRecord.size));
    CloseHandle(mapping);
    return view;
}

namespace {
HANDLE blocker;
}

// An event of that name: no file mapping can be made under it then.
bool block_record() {
    blocker = CreateEventW(nullptr, TRUE, FALSE, L"MumbleLink");
    if (blocker && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(blocker);
        blocker = nullptr;
    }
    return blocker != nullptr;
}

void unblock_record() {
    CloseHandle(blocker);
    blocker = nullptr;
}

// The mapping goes with its last handle, the module's, when this process ends.
void clean_up() {}

namespace {

// A crash in the module is a failure like any other: one line saying where
// the run was, instead of Wine's or Windows' crash dialogue.
LONG WINAPI on_crash(EXCEPTION_POINTERS* e) {
    std::printf("interface_witness: FAIL: exception %08lx at %p during %s\n",
                static_cast<unsigned long>(e->ExceptionRecord->ExceptionCode), e->ExceptionRecord->ExceptionAddress, step());
    std::fflush(stdout);
    ExitProcess(1);
}

}  // namespace

}  // namespace witness

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: interface_witness MODULE\n");
        return 2;
    }
    SetUnhandledExceptionFilter(witness::on_crash);
    // LoadLibraryW takes a path with backslashes only.
    std::wstring path = argv[1];
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';

    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) {
        witness::fail("cannot load %ls: error %lu", path.c_str(), GetLastError());
        return 1;
    }
    // The Windows mapping, as under a Wine without a way into the Linux file
    // system: this run reads that mapping back.
    if (!quillop_test::hide_linux_side(module)) {
        witness::fail("%ls imports no CreateFileW to hide Wine's Linux side from", path.c_str());
        return 1;
    }
    const auto gmod13_open =
        reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(module, "gmod13_open")));
    if (!gmod13_open) {
        witness::fail("%ls exports no gmod13_open", path.c_str());
        return 1;
    }

    const int failures = witness::run(gmod13_open);
    witness::clean_up();
    if (failures == 0) std::printf("interface_witness: ok: %ls registers, links and raises as the game expects\n", path.c_str());
    return failures == 0 ? 0 : 1;
}
