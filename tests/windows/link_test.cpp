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
        EXPECT_TRUE(link_refused(kCall, {"CreateFileMappingW MumbleLink failed: error 6, ", "another kind of object"}))
            << "call " << i;
        EXPECT_EQ(host_.trace.end()[-2], "PushBool(false)");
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
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(link_refused(kCall, {"MapViewOfFile MumbleLink failed: error "})) << "call " << i;
        EXPECT_EQ(mapped_views(), views);
        EXPECT_TRUE(small.bytes() == before) << "a failed call wrote into the object";
    }
    EXPECT_FALSE(link_exists()) << "the module kept a handle from a failed attach";

    ASSERT_TRUE(link(kCall));
    EXPECT_EQ(differs_from_new({kValues}), "");
}

// A mapping the game may not open, as an elevated Mumble's is to a game that
// is not: the reason gives the system's words and what to do about it.
TEST_F(WindowsLink, MappingThatMayNotBeOpenedSaysToMatchElevation) {
    SECURITY_DESCRIPTOR sd;
    ACL nobody;   // a list with no entry lets nobody in
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(InitializeAcl(&nobody, sizeof nobody, ACL_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, &nobody, FALSE));
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    HANDLE locked = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, kSize, kLinkName);
    ASSERT_NE(locked, nullptr);

    EXPECT_TRUE(link_refused(kCall, {"CreateFileMappingW MumbleLink failed: error 5, ",
                                     "; Mumble and the game must both run as administrator, or both not"}));
    CloseHandle(locked);
    ASSERT_TRUE(link(kCall));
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

// gmod13_close lets go of the view and the handle: with nobody else holding
// the object it is gone, and a later call in the same load makes it anew.
TEST_F(WindowsLink, CloseReleasesTheViewAndTheHandle) {
    const int views = mapped_views();
    ASSERT_TRUE(link(kCall));
    EXPECT_EQ(mapped_views(), views + 1);

    EXPECT_EQ(module_.gmod13_close(host_.state()), 0);
    EXPECT_EQ(mapped_views(), views);
    EXPECT_FALSE(link_exists()) << "the module still holds the object after gmod13_close";
    EXPECT_EQ(module_.gmod13_close(host_.state()), 0) << "a second close has nothing left to release";

    ASSERT_TRUE(link(kCall)) << "quillop.Link stopped working after gmod13_close";
    Bytes seen;
    std::string error;
    ASSERT_TRUE(read_from_other_process(seen, error)) << error;
    EXPECT_EQ(first_difference(kWindowsRecord, expected_record(kWindowsRecord, Bytes(kSize, 0), {kValues}), seen), "");
}

// Load, one call, close, unload, a thousand times while Mumble holds the
// object: no view or handle piles up, every call reached Mumble's record,
// and the object goes once Mumble lets go of it.
TEST_F(WindowsLink, ReloadCyclesLeaveNothingBehind) {
    ASSERT_EQ(module_.gmod13_close(host_.state()), 0);
    unload_module(module_);
    {
        const LinkView mumble = LinkView::create(kSize);
        ASSERT_TRUE(mumble.ok());
        const int views = mapped_views();
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(load()) << module_.error;
            ASSERT_EQ(module_.gmod13_open(host_.state()), 0);
            ASSERT_TRUE(link(kCall)) << "cycle " << i;
            ASSERT_EQ(module_.gmod13_close(host_.state()), 0);
            unload_module(module_);
        }
        EXPECT_EQ(mapped_views(), views);
        EXPECT_EQ(get_u32(mumble.bytes(), kWindowsRecord.uiTick), 1000u);
    }
    EXPECT_FALSE(link_exists()) << "a handle of the module's outlived its unload";
}

// Mumble quits and another starts while the game keeps calling, whichever
// came first: the object lives on through the module's handle, so the next
// Mumble, in its own process, finds the game's latest values.
class MumbleRestart : public WindowsLink, public ::testing::WithParamInterface<bool> {};

TEST_P(MumbleRestart, NextMumbleSeesTheGame) {
    const bool mumble_first = GetParam();
    auto call = [this](double x) { return link({{x, 2, 3, 0, 0, 1}, "ctx"}); };
    {
        // The first Mumble made the object before the game, or opened the game's.
        if (!mumble_first) {
            ASSERT_TRUE(call(1));
        }
        const LinkView first = mumble_first ? LinkView::create(kSize) : LinkView::open();
        ASSERT_TRUE(first.ok());
        if (mumble_first) {
            ASSERT_TRUE(call(1));
        }
        ASSERT_TRUE(call(2));
        EXPECT_EQ(get_u32(first.bytes(), kWindowsRecord.uiTick), 2u);
    }
    // That Mumble has quit; the game calls on, and the next one starts.
    ASSERT_TRUE(call(3));

    Bytes seen;
    std::string error;
    ASSERT_TRUE(read_from_other_process(seen, error)) << error;
    EXPECT_EQ(get_u32(seen, kWindowsRecord.uiTick), 3u);
    EXPECT_EQ(get_u32(seen, kWindowsRecord.fAvatarPosition), float_bits(3));

    const LinkView second = LinkView::open();
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(call(4));
    EXPECT_EQ(get_u32(second.bytes(), kWindowsRecord.uiTick), 4u);
    EXPECT_EQ(get_u32(second.bytes(), kWindowsRecord.fAvatarPosition), float_bits(4));
}

INSTANTIATE_TEST_SUITE_P(Orders, MumbleRestart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "MumbleFirst" : "GameFirst"; });

}  // namespace
}  // namespace quillop_test
