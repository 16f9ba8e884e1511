/*
 * Loads a plugin library at run time, looks up its C functions by name and drives them through one
 * life of a Mumble. The constructor stops early on failure and leaves the reason in error_; link()
 * may be called only when that is empty, since the function pointers can be null otherwise.
 * handle_, initialised_ and linked_ record how far the plugin has come, and the destructor undoes
 * just those steps, last one first.
 */
#include "mumble_plugin.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>
#endif

namespace quillop {

namespace {

// Any id will do: Mumble hands each plugin one, and the link plugin needs
// Mumble's API only to log.
constexpr std::uint32_t kPluginId = 1;

#ifdef _WIN32
// The loader wants backslashes.
std::string windows_path(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}
// GetModuleHandleA adds no reference, so there is nothing to give back here, unlike in the dlopen
// variant.
bool library_loaded(const std::string& path) { return GetModuleHandleA(windows_path(path).c_str()) != nullptr; }
void* library_open(const std::string& path, std::string& error) {
    HMODULE h = LoadLibraryA(windows_path(path).c_str());
    if (!h) error = "LoadLibraryA(" + path + ") failed with error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(h);
}
void* library_symbol(void* h, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(h), name));
}
void library_close(void* h) { FreeLibrary(static_cast<HMODULE>(h)); }
// Mumble offers the programs it sees running; the link plugin reads the
// record whichever they are.
const char* game_program() { return "hl2.exe"; }
std::uint64_t game_pid() { return GetCurrentProcessId(); }
#else
bool library_loaded(const std::string& path) {
    // RTLD_NOLOAD loads nothing and yields a handle only for a library already in the process.
    // That handle counts as a reference, so it is closed at once, or this check would itself keep
    // the library loaded.
    void* old = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (old) dlclose(old);
    return old != nullptr;
}
void* library_open(const std::string& path, std::string& error) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) error = dlerror();
    return h;
}
void* library_symbol(void* h, const char* name) { return dlsym(h, name); }
void library_close(void* h) { dlclose(h); }
const char* game_program() { return program_invocation_short_name; }
std::uint64_t game_pid() { return static_cast<std::uint64_t>(getpid()); }
#endif

// Writes the error only while it is empty, so a run of lookups can go on after a miss and still
// report the first missing name.
template <typename F>
bool find(void* handle, const char* name, F& fn, std::string& error) {
    fn = reinterpret_cast<F>(library_symbol(handle, name));
    if (!fn && error.empty()) error = std::string("the plugin has no ") + name;
    return fn != nullptr;
}

// The length comes from size, so the bytes need no terminator; null data gives an empty text.
std::string text(MumbleStringWrapper w) { return w.data ? std::string(w.data, w.size) : std::string(); }

}  // namespace

MumblePlugin::MumblePlugin(const std::string& path) {
    // A plugin still loaded from an earlier Mumble would bring its statics
    // along, and this would be no fresh start.
    if (library_loaded(path)) {
        error_ = path + " is still loaded from an earlier start";
        return;
    }
    handle_ = library_open(path, error_);
    if (!handle_) return;
    find(handle_, "mumble_init", init_, error_);
    find(handle_, "mumble_shutdown", shutdown_, error_);
    find(handle_, "mumble_initPositionalData", init_positional_, error_);
    find(handle_, "mumble_fetchPositionalData", fetch_positional_, error_);
    find(handle_, "mumble_shutdownPositionalData", shutdown_positional_, error_);
    find(handle_, "mumble_getPositionalDataContextPrefix", context_prefix_, error_);
    find(handle_, "mumble_getDescription", description_, error_);
    if (!error_.empty()) return;
    // Called only once all seven functions are found, so later calls need no null checks. A plugin
    // that refuses here is unloaded without mumble_shutdown, since initialised_ stays false.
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
    if (handle_) library_close(handle_);
}

bool MumblePlugin::link() {
    // A second init while linked would have no matching shutdown.
    if (linked_) return true;
    const char* const names[] = {game_program()};
    const std::uint64_t pids[] = {game_pid()};
    linked_ = init_positional_(names, pids, 1) == 0;   // 1 and 2 are Mumble's temporary and permanent errors
    return linked_;
}

bool MumblePlugin::fetch(PeerFetch& f) {
    if (!linked_) return false;
    const char* context = nullptr;
    const char* identity = nullptr;
    if (!fetch_positional_(f.avatar_pos, f.avatar_front, f.avatar_top, f.camera_pos, f.camera_front, f.camera_top,
                           &context, &identity)) {
        // Ends the positional session, so that the next link() begins with a new init.
        shutdown_positional_();
        linked_ = false;
        return false;
    }
    // Copied as C strings: each ends at its first zero byte, and null becomes empty.
    f.context = context ? context : "";
    f.identity = identity ? identity : "";
    return true;
}

std::string MumblePlugin::game() { return linked_ ? text(context_prefix_()) : ""; }

std::string MumblePlugin::game_description() { return linked_ ? text(description_()) : ""; }

}  // namespace quillop
