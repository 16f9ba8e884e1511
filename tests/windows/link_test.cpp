// quillop.Link in the Windows DLL, loaded with LoadLibraryW into our test
// host, against the file mapping "MumbleLink". Each test runs in a process
// of its own, so the module starts unattached and the name starts free.
#include "module_fixture.h"

namespace quillop_test {
namespace {

constexpr std::size_t kSize = kWindowsRecord.size;

const LinkCall kCall{{10.5, -2, 300.25, 0, 0, 1}, "team:red"};
const LinkValues kValues{{10.5f, -2, 300.25f}, {0, 0, 1}, "team:red"};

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
    // Tick 1: the failed calls wrote nothing anywhere.
    EXPECT_EQ(differs_from_new({kValues}), "");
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
    EXPECT_EQ(differs_from_new({kValues}), "");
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

}  // namespace
}  // namespace quillop_test
