// The game as the peer table drives it: the module loaded into our host in
// this process, or (the Wine suite) a Windows game under Wine. Opening is
// the game loading the module, closing it the game quitting.
#pragma once

#include <string>
#include <utility>

#include "lua_host.h"
#include "module_loader.h"

namespace quillop_test {

using namespace quillop;

// What one quillop.Link call returned: true, or false and the reason.
struct GameCall {
    bool ok = false;
    std::string reason;   // when !ok: the reason, or what went wrong
};

class InProcessGame {
public:
    // PREPARE runs between loading the module at PATH and gmod13_open.
    explicit InProcessGame(std::string path, void (*prepare)(LoadedModule&) = nullptr) : path_(std::move(path)), prepare_(prepare) {}
    ~InProcessGame() { close(); }

    std::string open() {
        module_ = load_module(path_);
        if (!module_.error.empty()) return module_.error;
        if (prepare_ != nullptr) prepare_(module_);
        return module_.gmod13_open(host_.state()) == 0 ? "" : "gmod13_open failed";
    }

    GameCall link(double x, double y, double z, double fx, double fy, double fz, const std::string& context) {
        const CallResult r = host_.call_global("quillop", "Link",
            {LuaValue::Number(x), LuaValue::Number(y), LuaValue::Number(z), LuaValue::Number(fx), LuaValue::Number(fy),
             LuaValue::Number(fz), LuaValue::String(context)});
        GameCall c;
        if (!r.ok) return c.reason = "raised: " + r.error, c;
        c.ok = r.results.size() == 1 && r.results[0].type == LuaValue::Type::Boolean && r.results[0].boolean;
        if (!c.ok && r.results.size() == 2) c.reason = r.results[1].string;
        return c;
    }

    void close() {
        if (module_.handle != nullptr) module_.gmod13_close(host_.state());
        unload_module(module_);
    }

private:
    std::string path_;
    void (*prepare_)(LoadedModule&);
    LuaHost host_;
    LoadedModule module_;
};

}  // namespace quillop_test
