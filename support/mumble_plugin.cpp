#include "mumble_plugin.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

namespace quillop {

namespace {

// Any id will do: Mumble hands each plugin one, and the link plugin needs
// Mumble's API only to log.
constexpr std::uint32_t kPluginId = 1;

template <typename F>
bool find(void* handle, const char* name, F& fn, std::string& error) {
    fn = reinterpret_cast<F>(dlsym(handle, name));
    if (!fn && error.empty()) error = std::string("the plugin has no ") + name;
    return fn != nullptr;
}

}  // namespace

MumblePlugin::MumblePlugin(const std::string& path) {
    // A plugin still loaded from an earlier Mumble would bring its statics
    // along, and this would be no fresh start.
    if (void* old = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(old);
        error_ = path + " is still loaded from an earlier start";
        return;
    }
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        error_ = dlerror();
        return;
    }
    find(handle_, "mumble_init", init_, error_);
    find(handle_, "mumble_shutdown", shutdown_, error_);
    find(handle_, "mumble_initPositionalData", init_positional_, error_);
    find(handle_, "mumble_fetchPositionalData", fetch_positional_, error_);
    find(handle_, "mumble_shutdownPositionalData", shutdown_positional_, error_);
    if (!error_.empty()) return;
    const std::int32_t status = init_(kPluginId);
    if (status != 0) {
        error_ = "mumble_init returned " + std::to_string(status);
        return;
    }
    initialised_ = true;
}

MumblePlugin::~MumblePlugin() {
    if (linked_) shutdown_positional_();
    if (initialised_) shutdown_();
    if (handle_) dlclose(handle_);
}

bool MumblePlugin::link() {
    if (linked_) return true;
    // Mumble offers the programs it sees running; the game is this process.
    const char* const names[] = {program_invocation_short_name};
    const std::uint64_t pids[] = {static_cast<std::uint64_t>(getpid())};
    linked_ = init_positional_(names, pids, 1) == 0;   // 1 and 2 are Mumble's temporary and permanent errors
    return linked_;
}

bool MumblePlugin::fetch(PeerFetch& f) {
    if (!linked_) return false;
    const char* context = nullptr;
    const char* identity = nullptr;
    if (!fetch_positional_(f.avatar_pos, f.avatar_front, f.avatar_top, f.camera_pos, f.camera_front, f.camera_top,
                           &context, &identity)) {
        shutdown_positional_();
        linked_ = false;
        return false;
    }
    f.context = context ? context : "";
    f.identity = identity ? identity : "";
    return true;
}

}  // namespace quillop
