// The game under Wine, for the Linux tests that drive a Windows module
// against a Linux Mumble: it loads the module into the test host and
// answers one line per request on standard output.
//   quillop-wine-game MODULE.dll
//   quillop-wine-game MODULE.dll --mumble   prints quillop.Mumble()'s verdict
//                                           and details, one a line, and quits
// Requests: "link CLOCK x y z fx fy fz CONTEXT" ("1", or "0" and the reason),
// "record" (quillop.Record(), or quillop.record), "quit" ("bye"). CLOCK is the module's tick
// count in ms, "-" for the real one; texts travel in hex, "-" for none.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "import_patch.h"
#include "line_protocol.h"
#include "lua_host.h"
#include "module_loader.h"

namespace {

using namespace quillop;
using namespace quillop_test;

// The module's clock, when the test sets it: the restart cases run any call
// rate in simulated time, as the Linux suite's shim lets them.
bool clock_set;
DWORD clock_ms;
DWORD WINAPI game_tick_count() { return clock_set ? clock_ms : GetTickCount(); }


}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const bool mumble = argc == 3 && std::string(argv[2]) == "--mumble";
    if (argc != 2 && !mumble) {
        std::printf("usage: quillop-wine-game MODULE.dll [--mumble]\n");
        return 2;
    }
    LoadedModule module = load_module(argv[1]);
    if (!module.error.empty()) {
        std::printf("%s\n", module.error.c_str());
        return 1;
    }
    patch_import(static_cast<HMODULE>(module.handle), "KERNEL32.dll", "GetTickCount", reinterpret_cast<void*>(&game_tick_count));
    LuaHost host;
    if (module.gmod13_open(host.state()) != 0) {
        std::printf("gmod13_open failed\n");
        return 1;
    }
    if (mumble) {
        // Where no Mumble answers on its socket, a look goes through a part
        // of the running programs and the next goes on from where it
        // stopped, as the addon's timer asks again; this asks as often.
        CallResult r;
        for (int i = 0; i < 1000; ++i) {
            r = host.call_global("quillop", "Mumble", {});
            if (!r.ok || r.results.size() < 2 || r.results[1].string.find("(the rest at the next looks)") == std::string::npos) break;
        }
        if (!r.ok || r.results.size() != 4) {
            std::printf("quillop.Mumble did not return four values: %s\n", r.error.c_str());
            return 1;
        }
        for (const LuaValue& v : r.results)
            if (v.type != LuaValue::Type::String) {
                std::printf("quillop.Mumble returned a %s\n", v.type_name());
                return 1;
            }
        std::printf("%s\n%s\ncode: %s, version: %s\n", r.results[0].string.c_str(), r.results[1].string.c_str(),
                    r.results[2].string.c_str(), r.results[3].string.empty() ? "not told" : r.results[3].string.c_str());
        module.gmod13_close(host.state());
        unload_module(module);
        return 0;
    }
    std::printf("ready\n");
    std::string request;
    while (std::getline(std::cin, request)) {
        if (!request.empty() && request.back() == '\r') request.pop_back();
        std::istringstream in(request);
        std::string verb;
        in >> verb;
        if (verb == "quit") break;
        if (verb == "record") {
            const LuaValue& quillop = host.globals()["quillop"];
            std::string text;
            // quillop.Record() works it out now; a module without it has the field alone.
            const CallResult r = host.call_global("quillop", "Record", {});
            if (r.ok && !r.results.empty()) text = r.results[0].string;
            else if (quillop.type == LuaValue::Type::Table && quillop.table->count("record") != 0) text = quillop.table->at("record").string;
            std::printf("%s\n", hex(text).c_str());
        } else if (verb == "link") {
            std::string clock, context;
            double n[6] = {};
            in >> clock;
            for (double& x : n) in >> x;
            in >> context;
            clock_set = clock != "-";
            if (clock_set) clock_ms = static_cast<DWORD>(std::strtoul(clock.c_str(), nullptr, 10));
            std::vector<LuaValue> args;
            for (double x : n) args.push_back(LuaValue::Number(x));
            args.push_back(LuaValue::String(unhex(context)));
            const CallResult r = host.call_global("quillop", "Link", args);
            if (!r.ok)
                std::printf("error %s\n", hex(r.error).c_str());
            else if (r.results.size() == 1 && r.results[0].type == LuaValue::Type::Boolean && r.results[0].boolean)
                std::printf("1\n");
            else if (r.results.size() == 2 && r.results[1].type == LuaValue::Type::String)
                std::printf("0 %s\n", hex(r.results[1].string).c_str());
            else
                std::printf("error %s\n", hex("Link returned neither true nor false and a reason").c_str());
        } else {
            std::printf("unknown request %s\n", verb.c_str());
        }
    }
    module.gmod13_close(host.state());
    unload_module(module);
    std::printf("bye\n");
    return 0;
}
