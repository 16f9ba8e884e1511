// Everything the Windows module hands the game's Lua, one value a line, as
// tests/linux/look_probe.lua prints it for the Linux module: the same
// privacy table and the same cost figures read both.
//   quillop-look-probe MODULE.dll [CALLS]
// QUILLOP_APPDATA, when set, becomes the game's %APPDATA% (Wine sets its
// own from the prefix's profile): a player's account name in that path.
// Lines: "game-pid PID" (the Windows one, first, for the checker; the
// Linux one is the pid of the process the checker starts), "load: ERROR"
// alone when the module does not load, else "record: ...", "link: ok" or
// "link: REASON", "mumble N: ..." (value N, a line each), "last N: ..."
// (the answer once a look told, when the first said "could not tell"), and
// with CALLS
// "look: median US us, worst US us, of CALLS calls, N told" (N: the
// answers that were not "could not tell").
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lua_host.h"
#include "module_loader.h"

namespace {

using namespace quillop;
using namespace quillop_test;

void show(const std::string& label, const LuaValue& v) {
    std::string text = v.type == LuaValue::Type::String ? v.string
                       : v.type == LuaValue::Type::Boolean ? (v.boolean ? "true" : "false")
                                                           : v.type_name();
    std::size_t from = 0;
    for (;;) {
        const std::size_t end = text.find('\n', from);
        std::printf("%s: %s\n", label.c_str(), text.substr(from, end - from).c_str());
        if (end == std::string::npos) break;
        from = end + 1;
    }
}

double seconds() {
    LARGE_INTEGER now, rate;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&rate);
    return static_cast<double>(now.QuadPart) / static_cast<double>(rate.QuadPart);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 2 && argc != 3) {
        std::printf("usage: quillop-look-probe MODULE.dll [CALLS]\n");
        return 2;
    }
    const int calls = argc == 3 ? std::atoi(argv[2]) : 0;
    std::printf("game-pid %lu\n", GetCurrentProcessId());
    wchar_t appdata[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"QUILLOP_APPDATA", appdata, MAX_PATH);
    if (n > 0 && n < MAX_PATH) SetEnvironmentVariableW(L"APPDATA", appdata);
    LoadedModule module = load_module(argv[1]);
    if (!module.error.empty()) {
        std::printf("load: %s\n", module.error.c_str());
        return 0;
    }
    LuaHost host;
    if (module.gmod13_open(host.state()) != 0) {
        std::printf("gmod13_open failed\n");
        return 1;
    }
    const LuaValue& quillop = host.globals()["quillop"];
    show("record", quillop.type == LuaValue::Type::Table && quillop.table->count("record") ? quillop.table->at("record") : LuaValue::Nil());
    std::vector<LuaValue> args;
    for (double x : {1.0, 2.0, 3.0, 0.0, 0.0, 1.0}) args.push_back(LuaValue::Number(x));
    args.push_back(LuaValue::String(""));
    const CallResult linked = host.call_global("quillop", "Link", args);
    if (!linked.ok) show("link", LuaValue::String("error " + linked.error));
    else if (!linked.results.empty() && linked.results[0].type == LuaValue::Type::Boolean && linked.results[0].boolean) show("link", LuaValue::String("ok"));
    else show("link", linked.results.size() == 2 ? linked.results[1] : LuaValue::String("neither true nor false and a reason"));

    const CallResult look = host.call_global("quillop", "Mumble", {});
    if (!look.ok) show("mumble", LuaValue::String("error " + look.error));
    for (std::size_t i = 0; i < look.results.size(); ++i) show("mumble " + std::to_string(i + 1), look.results[i]);
    // Where no Mumble answers on its socket, a look goes through a part of
    // the running programs and the next goes on: ask until they were all
    // seen, and show that answer too ("last N") and how many asks it took.
    auto told = [](const CallResult& r) {
        return r.results.size() < 3 ||
               (r.results[2].string != "could-not-tell" && r.results[1].string.find("(the rest at the next looks)") == std::string::npos);
    };
    CallResult last = look;
    int asks = 1;
    for (; !told(last) && asks < 1000; ++asks) last = host.call_global("quillop", "Mumble", {});
    if (asks > 1)
        for (std::size_t i = 0; i < last.results.size(); ++i) show("last " + std::to_string(i + 1), last.results[i]);
    std::printf("asks: %d\n", asks);

    if (calls > 0) {
        std::vector<double> took;
        int answers = 0;
        for (int i = 0; i < calls; ++i) {
            const double t0 = seconds();
            const CallResult r = host.call_global("quillop", "Mumble", {});
            took.push_back((seconds() - t0) * 1e6);
            answers += told(r);
        }
        std::sort(took.begin(), took.end());
        std::printf("look: median %.0f us, worst %.0f us, of %d calls, %d told\n", took[(calls - 1) / 2], took.back(), calls, answers);
    }
    module.gmod13_close(host.state());
    unload_module(module);
    return 0;
}
