/*
 * Opens a shared object with dlopen and looks up its two entry points; a failed load is told in
 * the error text.
 */
#include <dlfcn.h>

#include "module_loader.h"

namespace quillop {

LoadedModule load_module(const std::string& path) {
    LoadedModule m;
    m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.handle) {
        m.error = dlerror();
        return m;
    }
    m.gmod13_open = reinterpret_cast<int (*)(lua_State*)>(dlsym(m.handle, "gmod13_open"));
    m.gmod13_close = reinterpret_cast<int (*)(lua_State*)>(dlsym(m.handle, "gmod13_close"));
    // The handle stays set here, so unload_module can still close a module that lacks an entry
    // point.
    if (!m.gmod13_open || !m.gmod13_close) m.error = path + " lacks gmod13_open or gmod13_close";
    return m;
}

void unload_module(LoadedModule& m) {
    if (m.handle) dlclose(m.handle);
    m = LoadedModule{};
}

void* module_symbol(const LoadedModule& m, const char* name) { return m.handle ? dlsym(m.handle, name) : nullptr; }

}  // namespace quillop
