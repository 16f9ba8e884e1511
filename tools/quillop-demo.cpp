// One quillop.Link call through our stand-in host, then what Mumble's own
// link reader sees of it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lua_host.h"
#include "module_loader.h"
#include "mumble_reader.h"

using namespace quillop_test;

// Calls the module's Link once from a host state, then reads the shared-memory record back through
// the Mumble reader and prints what arrived. The module has to be loaded and opened before the
// call, and the call has to succeed before the reader is asked. A failed stage prints its reason
// to stderr and returns 1.
int main() {
    const std::string object = "/dev/shm/MumbleLink." + std::to_string(static_cast<int>(getuid()));
    struct stat st;
    // Taken before the module loads, because afterwards nothing would tell whether the record was
    // already there.
    const bool existed = stat(object.c_str(), &st) == 0;

    LoadedModule module = load_module(QUILLOP_MODULE_PATH);
    if (!module.error.empty()) {
        std::fprintf(stderr, "quillop-demo: %s\n", module.error.c_str());
        return 1;
    }
    LuaHost host;
    module.gmod13_open(host.state());
    std::printf("loaded %s; quillop.Link registered\n", QUILLOP_MODULE_PATH);

    const CallResult r = host.call_global("quillop", "Link",
        {LuaValue::Number(1.5), LuaValue::Number(1.7), LuaValue::Number(-3.25), LuaValue::Number(0), LuaValue::Number(0),
         LuaValue::Number(1), LuaValue::String("server:demo;team:blue")});
    if (!r.ok) {
        std::fprintf(stderr, "quillop-demo: Link raised: %s\n", r.error.c_str());
        return 1;
    }
    // at(0) throws if the call returned no values, instead of reading past the end.
    std::printf("quillop.Link(1.5, 1.7, -3.25, 0, 0, 1, \"server:demo;team:blue\") -> %s\n",
                r.results.at(0).boolean ? "true" : "false");

    MumbleReader mumble(mumble_reader_path());
    if (!mumble.error().empty()) {
        std::fprintf(stderr, "quillop-demo: %s\n", mumble.error().c_str());
        return 1;
    }
    MumbleFetch f;
    // The order matters: fetch runs only once trylock has returned 1, and the unlock further down
    // pairs with it.
    if (mumble.trylock() != 1 || mumble.fetch(f) != 1) {
        std::fprintf(stderr, "quillop-demo: Mumble's reader sees no linked game\n");
        return 1;
    }
    const std::wstring game = mumble.shortname(), desc = mumble.longdesc();
    std::printf("Mumble's reader sees:\n");
    std::printf("  game        %ls\n  description %ls\n", game.c_str(), desc.c_str());
    std::printf("  position    (%g, %g, %g)\n", f.avatar_pos[0], f.avatar_pos[1], f.avatar_pos[2]);
    std::printf("  front       (%g, %g, %g)\n", f.avatar_front[0], f.avatar_front[1], f.avatar_front[2]);
    std::printf("  top         (%g, %g, %g)\n", f.avatar_top[0], f.avatar_top[1], f.avatar_top[2]);
    // %s stops at the first zero byte while size() counts them all, so the two can differ.
    std::printf("  context     \"%s\" (%zu bytes)\n", f.context.c_str(), f.context.size());
    mumble.unlock();

    // Leave the machine as it was found: the record outlives the process.
    if (!existed) unlink(object.c_str());
    return 0;
}
