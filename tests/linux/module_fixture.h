// A freshly loaded, unattached module per test, pointed at a private link
// object instead of the user's real one, with our host around it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libc_shim.h"
#include "link_cases.h"
#include "record_model.h"
#include "lua_host.h"
#include "module_loader.h"

namespace quillop_test {

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        object_ = "/quillop-test." + std::to_string(getpid()) + "." + std::to_string(++serial);
        unlink(path().c_str());
        libc_shim.reset();
        libc_shim.shm_name = object_;
        module_ = load_module(QUILLOP_MODULE_PATH);
        ASSERT_EQ(module_.error, "");
    }

    void TearDown() override {
        unload_module(module_);
        libc_shim.reset();
        unlink(path().c_str());
    }

    // The private object as a file, where Linux keeps shared memory.
    std::string path() const { return "/dev/shm" + object_; }

    int open_module() { return module_.gmod13_open(host_.state()); }

    CallResult link(const std::vector<LuaValue>& args) { return host_.call_global("quillop", "Link", args); }

    CallResult link(const LinkCall& c) {
        std::vector<LuaValue> args;
        for (double n : c.numbers) args.push_back(LuaValue::Number(n));
        args.push_back(LuaValue::String(c.context));
        return link(args);
    }

    static bool returned(const CallResult& r, bool value) {
        return r.ok && r.results.size() == 1 && r.results[0].type == LuaValue::Type::Boolean && r.results[0].boolean == value;
    }

    // The link object's name as the module gives it: the user's, whatever
    // private object the shim opens in its place.
    static std::string link_name() { return "/MumbleLink." + std::to_string(static_cast<int>(getuid())); }

    bool object_exists() const {
        struct stat st;
        return stat(path().c_str(), &st) == 0;
    }

    // The link object's bytes, as Mumble would map them.
    Bytes read_object() const {
        Bytes b;
        const int fd = ::open(path().c_str(), O_RDONLY);
        if (fd < 0) return b;
        struct stat st;
        fstat(fd, &st);
        b.resize(static_cast<std::size_t>(st.st_size));
        if (pread(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) b.clear();
        ::close(fd);
        return b;
    }

    // Puts an object with these bytes under the private name, as an earlier
    // Mumble or game would have left it.
    void write_object(const Bytes& b, mode_t mode = 0600) const {
        const int fd = ::open(path().c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
        fchmod(fd, mode);
        ::close(fd);
    }

    LuaHost host_;
    LoadedModule module_;
    std::string object_;
};

}  // namespace quillop_test
