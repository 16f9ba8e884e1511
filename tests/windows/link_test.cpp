// quillop.Link in the Windows DLL, loaded with LoadLibraryW into our test
// host, against the file mapping "MumbleLink". Each test runs in a process
// of its own, so the module starts unattached and the name starts free.
#include <gtest/gtest.h>

#include "link_cases.h"
#include "link_object.h"
#include "lua_host.h"
#include "module_loader.h"

namespace quillop_test {
namespace {

constexpr std::size_t kSize = kWindowsRecord.size;

std::vector<LuaValue> args_of(const LinkCall& c) {
    std::vector<LuaValue> args;
    for (double n : c.numbers) args.push_back(LuaValue::Number(n));
    args.push_back(LuaValue::String(c.context));
    return args;
}

const LinkCall kCall{{10.5, -2, 300.25, 0, 0, 1}, "team:red"};
const LinkValues kValues{{10.5f, -2, 300.25f}, {0, 0, 1}, "team:red"};

class WindowsLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(link_exists()) << "another process still holds MumbleLink";
        module_ = load_module(QUILLOP_MODULE_PATH);
        ASSERT_EQ(module_.error, "");
        ASSERT_EQ(module_.gmod13_open(host_.state()), 0);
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

    LuaHost host_;
    LoadedModule module_;
};

TEST_F(WindowsLink, FirstCallCreatesTheRecordThatAnotherProcessReads) {
    EXPECT_FALSE(link_exists()) << "gmod13_open touched the link object";

    ASSERT_TRUE(link(kCall));

    Bytes seen;
    std::string error;
    ASSERT_TRUE(read_from_other_process(seen, error)) << error;
    EXPECT_EQ(first_difference(kWindowsRecord, expected_record(kWindowsRecord, Bytes(kSize, 0), {kValues}), seen), "");
}

TEST_F(WindowsLink, NameHeldByAnEventFailsEveryCallUntilTheEventIsGone) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, kLinkName);
    ASSERT_NE(event, nullptr);
    for (int i = 0; i < 3; ++i) {
        host_.trace.clear();
        EXPECT_TRUE(link(kCall, false)) << "call " << i;
        EXPECT_EQ(host_.trace.back(), "PushBool(false)");
    }
    CloseHandle(event);

    ASSERT_TRUE(link(kCall));
    const LinkView mine = LinkView::open();
    ASSERT_TRUE(mine.ok());
    // Tick 1: the failed calls wrote nothing anywhere.
    EXPECT_EQ(first_difference(kWindowsRecord, expected_record(kWindowsRecord, Bytes(kSize, 0), {kValues}), mine.bytes()), "");
}

// An object too small for the record: it opens, but the view cannot be
// mapped. The module must let go of its handle each time, or the object
// would outlive ours and every later call would keep failing.
TEST_F(WindowsLink, ViewThatCannotBeMappedFailsEveryCallAndHoldsNothing) {
    {
        LinkView small = LinkView::create(4096);
        ASSERT_TRUE(small.ok());
        const Bytes before(4096, 0xAB);
        small.write(before);
        const int views = mapped_views();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(link(kCall, false)) << "call " << i;
        EXPECT_EQ(mapped_views(), views);
        EXPECT_TRUE(small.bytes() == before) << "a failed call wrote into the object";
    }
    EXPECT_FALSE(link_exists()) << "the module kept a handle from a failed attach";

    ASSERT_TRUE(link(kCall));
    const LinkView mine = LinkView::open();
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(first_difference(kWindowsRecord, expected_record(kWindowsRecord, Bytes(kSize, 0), {kValues}), mine.bytes()), "");
}

// Mumble got there first: its bytes stay wherever the module does not write,
// and the tick carries on from Mumble's value, across the 32-bit wrap.
TEST_F(WindowsLink, ExistingRecordKeepsItsTickAndEveryByteNotWritten) {
    LinkView mumble = LinkView::create(kSize);
    ASSERT_TRUE(mumble.ok());
    Bytes before(kSize);
    for (std::size_t i = 0; i < kSize; ++i) before[i] = static_cast<std::uint8_t>(i * 31 + 7);
    put_u32(before, kWindowsRecord.uiTick, 0xFFFFFFFFu);
    mumble.write(before);

    const LinkCall calls[] = {{{1, 2, 3, 4, 5, 6}, "abcdef"}, {{7, 8, 9, 0, 1, 0}, "xy"}};
    std::vector<LinkValues> applied;
    for (const LinkCall& c : calls) {
        ASSERT_TRUE(link(c));
        applied.push_back({{float(c.numbers[0]), float(c.numbers[1]), float(c.numbers[2])},
                           {float(c.numbers[3]), float(c.numbers[4]), float(c.numbers[5])},
                           c.context});
        EXPECT_EQ(first_difference(kWindowsRecord, expected_record(kWindowsRecord, before, applied), mumble.bytes()), "")
            << "after call " << applied.size();
    }
    EXPECT_EQ(get_u32(mumble.bytes(), kWindowsRecord.uiTick), 1u);
    EXPECT_EQ(get_wide(kWindowsRecord, mumble.bytes(), kWindowsRecord.name, 255),
              get_wide(kWindowsRecord, before, kWindowsRecord.name, 255));
}

// The host's checked read throws a C++ exception that unwinds through the
// module's frames by SEH, as the game's Lua error does.
TEST_F(WindowsLink, BadArgumentRaisesThroughTheModuleAndAttachesNothing) {
    std::vector<LuaValue> six = args_of(kCall);
    six.pop_back();
    std::vector<LuaValue> third_is_text = args_of(kCall);
    third_is_text[2] = LuaValue::String("x");
    const struct {
        std::vector<LuaValue> args;
        const char* error;
        const char* last_read;
    } cases[] = {
        {six, "bad argument #7 to 'Link' (string expected, got no value)", "CheckString(7)"},
        {third_is_text, "bad argument #3 to 'Link' (number expected, got string)", "CheckNumber(3)"},
    };
    for (const auto& c : cases) {
        host_.trace.clear();
        const CallResult r = host_.call_global("quillop", "Link", c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(host_.trace.back(), c.last_read);
        EXPECT_FALSE(link_exists()) << "attached despite: " << c.error;
    }

    ASSERT_TRUE(link(kCall));
    const LinkView mine = LinkView::open();
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(first_difference(kWindowsRecord, expected_record(kWindowsRecord, Bytes(kSize, 0), {kValues}), mine.bytes()), "");
}

// Later calls map nothing more and do not stamp the record again: text that
// another process wrote over the identification after the attach stays.
TEST_F(WindowsLink, AttachesOnceAndKeepsItsView) {
    ASSERT_TRUE(link(kCall));
    LinkView mine = LinkView::open();
    ASSERT_TRUE(mine.ok());
    Bytes b = mine.bytes();
    put_wide(kWindowsRecord, b, kWindowsRecord.name, 0, 'X');
    put_wide(kWindowsRecord, b, kWindowsRecord.identity, 0, 'Y');
    put_wide(kWindowsRecord, b, kWindowsRecord.description, 0, 'Z');
    mine.write(b);

    const int views = mapped_views();
    for (std::uint32_t tick = 2; tick <= 4; ++tick) {
        ASSERT_TRUE(link({{1, 2, 3, 4, 5, 6}, "again"}));
        const Bytes now = mine.bytes();
        EXPECT_EQ(get_u32(now, kWindowsRecord.uiTick), tick);
        EXPECT_EQ(std::string(now.begin() + kWindowsRecord.context, now.begin() + kWindowsRecord.context + 5), "again");
    }
    EXPECT_EQ(mapped_views(), views);
    const Bytes now = mine.bytes();
    EXPECT_EQ(get_text(kWindowsRecord, now, kWindowsRecord.name, 256), "Xarry's Mod");
    EXPECT_EQ(get_text(kWindowsRecord, now, kWindowsRecord.identity, 256), "Y");
    EXPECT_EQ(get_text(kWindowsRecord, now, kWindowsRecord.description, 2048), "Zuillop proximity chat for Garry's Mod");
}

// Only the module's own handle keeps the object alive here, so it existing
// afterwards shows the handle and view were left in place.
TEST_F(WindowsLink, CloseAndUnloadLeaveTheViewInPlace) {
    ASSERT_TRUE(link(kCall));
    EXPECT_EQ(module_.gmod13_close(host_.state()), 0);
    EXPECT_TRUE(link_exists());
    ASSERT_TRUE(link(kCall)) << "quillop.Link stopped working after gmod13_close";

    unload_module(module_);
    Bytes seen;
    std::string error;
    ASSERT_TRUE(read_from_other_process(seen, error)) << error;
    EXPECT_EQ(first_difference(kWindowsRecord, expected_record(kWindowsRecord, Bytes(kSize, 0), {kValues, kValues}), seen), "");

    // Loaded again, the module attaches afresh to the same object.
    module_ = load_module(QUILLOP_MODULE_PATH);
    ASSERT_EQ(module_.error, "");
    ASSERT_EQ(module_.gmod13_open(host_.state()), 0);
    ASSERT_TRUE(link(kCall));
    const LinkView mine = LinkView::open();
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(get_u32(mine.bytes(), kWindowsRecord.uiTick), 3u);
}

// The table both deliverables share: the Windows record holds what the
// Linux one does, at the Windows offsets.
class SharedCases : public WindowsLink, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(SharedCases, RecordAfterEachCall) {
    const LinkCase& c = GetParam();
    std::vector<LinkValues> applied;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
        ASSERT_TRUE(link(c.calls[i])) << "call " << i;
        applied.push_back(c.expected[i]);
        const LinkView mine = LinkView::open();
        ASSERT_TRUE(mine.ok());
        EXPECT_EQ(first_difference(kWindowsRecord, expected_record(kWindowsRecord, Bytes(kSize, 0), applied), mine.bytes()), "")
            << "after call " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(LinkCases, SharedCases, ::testing::ValuesIn(link_cases()),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillop_test
