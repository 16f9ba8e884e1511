// What the shared record tests need of the Windows suite: an opened module
// and the file mapping "MumbleLink" as another process would see it.
#pragma once

#include <optional>

#include "module_fixture.h"

namespace quillop_test {

class LinkRecordTest : public WindowsLink {
protected:
    static const RecordLayout& layout() { return kWindowsRecord; }
    ::testing::AssertionResult call(const LinkCall& c, bool expected = true) { return link(c, expected); }
    CallResult call_with(const std::vector<LuaValue>& args) { return host_.call_global("quillop", "Link", args); }
    LuaHost& host() { return host_; }

    Bytes record() const {
        const LinkView view = LinkView::open();
        return view.ok() ? view.bytes() : Bytes{};
    }
    // A record that was there first, as Mumble leaves it; it lives as long
    // as the test, as Mumble's handle would.
    void plant(const Bytes& b) {
        planted_.emplace(LinkView::create(static_cast<DWORD>(b.size())));
        ASSERT_TRUE(planted_->ok());
        planted_->write(b);
    }
    bool link_object_touched() const { return link_exists(); }

private:
    std::optional<LinkView> planted_;
};

}  // namespace quillop_test
