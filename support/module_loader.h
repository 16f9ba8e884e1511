// Loads the built deliverable itself, as the game does, and finds its
// entry points. Unloading and loading again gives a fresh, unattached module.
#pragma once

#include <string>

#include "lua_base.h"

namespace quillop {

struct LoadedModule {
    void* handle = nullptr;
    int (*gmod13_open)(lua_State*) = nullptr;
    int (*gmod13_close)(lua_State*) = nullptr;
    std::string error;   // why loading failed
};

LoadedModule load_module(const std::string& path);
void unload_module(LoadedModule& module);

// Looks up another exported name; null when the module does not export it.
void* module_symbol(const LoadedModule& module, const char* name);

}  // namespace quillop
