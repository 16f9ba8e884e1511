// Puts a test's own function in place of one that a loaded module imports,
// by rewriting the module's import address table: the Windows tests' way to
// fake what the system tells the module, as the Linux tests' libc shim does.
#pragma once

#include <windows.h>

namespace quillop_test {

// The function the module called before; null when it imports no such one.
void* patch_import(HMODULE module, const char* dll, const char* function, void* replacement);

// Hides Wine's way into the Linux file system (\\?\unix and Z:) from the
// module: a test of the Windows mapping under Wine, as a prefix without a
// Linux side would run it. False when the module imports no CreateFileW.
bool hide_linux_side(HMODULE module);

}  // namespace quillop_test
