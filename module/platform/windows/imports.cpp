// Windows: the table of functions found at run time (imports.h).

#include "platform/windows/imports.h"

#include <cstddef>

namespace quillop {

namespace {

// Resolves a fixed list of system functions by name into one struct of typed pointers. The first
// call to imports() walks the list and stores each address at its field's offset; later calls
// return the same struct without looking again, so a function missing then stays null.
RunTimeImports run_time_imports;
bool run_time_imports_filled;

struct Import {
    const wchar_t* module;
    const char* name;
    std::size_t at;
};

// One name serves as both export string and field, so a misspelt field fails to compile. With
// 8-byte pointers, wine_get_version, the tenth field, gets offset 72.
#define QUILLOP_IMPORT(module, name) {module, #name, offsetof(RunTimeImports, name)}
constexpr const wchar_t* kAdvapi = L"advapi32.dll";
constexpr const wchar_t* kNtdll = L"ntdll.dll";
constexpr const wchar_t* kKernel = L"kernel32.dll";
const Import kImports[] = {
    QUILLOP_IMPORT(kAdvapi, RegOpenKeyExW),
    QUILLOP_IMPORT(kAdvapi, RegQueryValueExW),
    QUILLOP_IMPORT(kAdvapi, RegCloseKey),
    QUILLOP_IMPORT(kAdvapi, OpenProcessToken),
    QUILLOP_IMPORT(kAdvapi, GetTokenInformation),
    QUILLOP_IMPORT(kAdvapi, GetKernelObjectSecurity),
    QUILLOP_IMPORT(kAdvapi, GetSecurityDescriptorOwner),
    QUILLOP_IMPORT(kAdvapi, EqualSid),
    QUILLOP_IMPORT(kNtdll, NtQuerySystemInformation),
    QUILLOP_IMPORT(kNtdll, wine_get_version),
    QUILLOP_IMPORT(kKernel, ProcessIdToSessionId),
    QUILLOP_IMPORT(kKernel, GetFinalPathNameByHandleW),
};
#undef QUILLOP_IMPORT

}  // namespace

const RunTimeImports& imports() {
    if (run_time_imports_filled) return run_time_imports;
    run_time_imports_filled = true;
    for (const Import& i : kImports) {
        // Takes no reference on the module, and gives null if it isn't loaded.
        HMODULE module = GetModuleHandleW(i.module);
        // advapi32 is in every game's process; were it not, it is loaded once.
        if (module == nullptr && i.module == kAdvapi) module = LoadLibraryW(i.module);
        FARPROC found = module != nullptr ? GetProcAddress(module, i.name) : nullptr;
        // Copying the pointer's bytes lets one loop fill fields of different function types; a
        // failed lookup writes null.
        __builtin_memcpy(reinterpret_cast<char*>(&run_time_imports) + i.at, &found, sizeof found);
    }
    return run_time_imports;
}

}  // namespace quillop
