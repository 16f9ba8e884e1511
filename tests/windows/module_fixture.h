// A freshly loaded, opened module per test, with our host around it and the
// name "MumbleLink" free.
#pragma once

#include <gtest/gtest.h>

#include "import_patch.h"
#include "link_cases.h"
#include "link_object.h"
#include "lua_host.h"
#include "module_loader.h"

namespace quillop_test {

inline std::vector<LuaValue> args_of(const LinkCall& c) {
    std::vector<LuaValue> args;
    for (double n : c.numbers) args.push_back(LuaValue::Number(n));
    args.push_back(LuaValue::String(c.context));
    return args;
}

class WindowsLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(link_exists()) << "another process still holds MumbleLink";
        ASSERT_TRUE(load()) << module_.error;
        ASSERT_EQ(module_.gmod13_open(host_.state()), 0);
    }

    // The module as under a Wine without a way into the Linux file system,
    // so that it writes the Windows mapping (the Linux suite tests the other way).
    bool load() {
        module_ = load_module(QUILLOP_MODULE_PATH);
        return module_.error.empty() && hide_linux_side(static_cast<HMODULE>(module_.handle));
    }

    // Closed and unloaded, the module leaves the name free for the next test,
    // even when the tests share a process.
    void TearDown() override {
        if (module_.handle == nullptr) return;
        module_.gmod13_close(host_.state());
        unload_module(module_);
    }

    // quillop.Link as Lua calls it; the boolean it returned, or a failure.
    ::testing::AssertionResult link(const LinkCall& c, bool expected = true) {
        const CallResult r = host_.call_global("quillop", "Link", args_of(c));
        if (!r.ok) return ::testing::AssertionFailure() << "raised: " << r.error;
        if (r.results.size() != 1 || r.results[0].type != LuaValue::Type::Boolean)
            return ::testing::AssertionFailure() << "did not return one boolean";
        if (r.results[0].boolean != expected) return ::testing::AssertionFailure() << "returned " << !expected;
        return ::testing::AssertionSuccess();
    }

    // quillop.Link as Lua calls it, when it cannot attach.
    ::testing::AssertionResult link_refused(const LinkCall& c, const std::vector<std::string>& facts) {
        return refused(host_.call_global("quillop", "Link", args_of(c)), facts);
    }

    // "" when MumbleLink holds what a new record holds after these calls,
    // else the first difference.
    static std::string differs_from_new(const std::vector<LinkValues>& calls) {
        const LinkView view = LinkView::open();
        if (!view.ok()) return "no MumbleLink to read";
        return first_difference(kWindowsRecord, expected_record(kWindowsRecord, Bytes(kWindowsRecord.size, 0), calls),
                                view.bytes());
    }

    LuaHost host_;
    LoadedModule module_;
};

}  // namespace quillop_test
