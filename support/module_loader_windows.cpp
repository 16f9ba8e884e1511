/*
 * Loads a DLL with LoadLibraryW and looks up its two entry points; a failed load is told in the
 * error text.
 */
#include <windows.h>

#include "module_loader.h"

namespace quillop {

LoadedModule load_module(const std::string& path) {
    LoadedModule m;
    const std::wstring wide(path.begin(), path.end());
    HMODULE h = LoadLibraryW(wide.c_str());
    if (!h) {
        m.error = "LoadLibraryW(" + path + ") failed with error " + std::to_string(GetLastError());
        return m;
    }
    m.handle = h;
    // The step through void* keeps GCC from warning about a cast between unlike function types.
    m.gmod13_open = reinterpret_cast<int (*)(lua_State*)>(reinterpret_cast<void*>(GetProcAddress(h, "gmod13_open")));
    m.gmod13_close = reinterpret_cast<int (*)(lua_State*)>(reinterpret_cast<void*>(GetProcAddress(h, "gmod13_close")));
    if (!m.gmod13_open || !m.gmod13_close) m.error = path + " lacks gmod13_open or gmod13_close";
    return m;
}

void unload_module(LoadedModule& m) {
    if (m.handle) FreeLibrary(static_cast<HMODULE>(m.handle));
    // Clears the handle and both entry pointers, so a second call frees nothing.
    m = LoadedModule{};
}

void* module_symbol(const LoadedModule& m, const char* name) {
    return m.handle ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m.handle), name)) : nullptr;
}

}  // namespace quillop
