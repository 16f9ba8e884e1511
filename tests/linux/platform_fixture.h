// What the shared record tests need of the Linux suite: an opened module
// and the link object as Mumble would map it.
#pragma once

#include "module_fixture.h"

namespace quillop_test {

class LinkRecordTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(open_module(), 0);
    }

    static const RecordLayout& layout() { return kLinuxRecord; }
    ::testing::AssertionResult call(const LinkCall& c, bool expected = true) {
        const CallResult r = link(c);
        if (!r.ok) return ::testing::AssertionFailure() << "raised: " << r.error;
        if (!returned(r, expected)) return ::testing::AssertionFailure() << "did not return " << expected;
        return ::testing::AssertionSuccess();
    }
    CallResult call_with(const std::vector<LuaValue>& args) { return link(args); }
    LuaHost& host() { return host_; }

    Bytes record() const { return read_object(); }
    void plant(const Bytes& b) { write_object(b); }
    bool link_object_touched() const { return libc_shim.shm_opens > 0 || object_exists(); }
};

}  // namespace quillop_test
