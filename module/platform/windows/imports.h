// Windows: the functions the module finds at run time (GetProcAddress), so
// that the DLL imports KERNEL32.dll alone: one table, filled at its first
// use. A function its system lacks stays null, and what needs it is done
// without (or not at all).
#pragma once

#include <windows.h>
#include <winternl.h>

#pragma GCC visibility push(hidden)

namespace quillop {

struct RunTimeImports {
    // advapi32, which Wine and Windows both load into every process that
    // runs a game: 1.3's settings in the registry, and the owner checks
    // under Wine.
    decltype(&::RegOpenKeyExW) RegOpenKeyExW;
    decltype(&::RegQueryValueExW) RegQueryValueExW;
    decltype(&::RegCloseKey) RegCloseKey;
    decltype(&::OpenProcessToken) OpenProcessToken;
    decltype(&::GetTokenInformation) GetTokenInformation;
    decltype(&::GetKernelObjectSecurity) GetKernelObjectSecurity;
    decltype(&::GetSecurityDescriptorOwner) GetSecurityDescriptorOwner;
    decltype(&::EqualSid) EqualSid;
    // ntdll: the process list in one call, and Wine's mark.
    decltype(&::NtQuerySystemInformation) NtQuerySystemInformation;
    const char*(CDECL* wine_get_version)();
    // kernel32, newer than the oldest Windows the game runs on.
    decltype(&::ProcessIdToSessionId) ProcessIdToSessionId;
    decltype(&::GetFinalPathNameByHandleW) GetFinalPathNameByHandleW;
};

const RunTimeImports& imports();

}  // namespace quillop

#pragma GCC visibility pop
