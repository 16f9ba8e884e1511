// quillop.Link from the host's side: what it reads, in which order, what it
// returns, and what lands in the record.
#include <sys/stat.h>

#include "module_fixture.h"

namespace quillop_test {
namespace {

TEST_F(ModuleTest, FirstCallCreatesTheObjectAndWritesTheWholeRecord) {
    // With the mask cleared, the 0600 checked below is the module's own doing. Under a umask of
    // 077, an object created with 0666 would show 0600 too.
    const mode_t old_mask = umask(0);
    ASSERT_EQ(open_module(), 0);
    // Drops the calls that registration made, so the trace compared below holds only what Link
    // itself does.
    host_.trace.clear();
    const CallResult r = link({LuaValue::Number(10.5), LuaValue::Number(-2), LuaValue::Number(300.25), LuaValue::Number(0),
                               LuaValue::Number(0), LuaValue::Number(1), LuaValue::String("team:red")});
    // The mask belongs to the whole process, so it is put back before the checks.
    umask(old_mask);

    EXPECT_TRUE(returned(r, true));
    Trace expected = kReads;
    expected.push_back("PushBool(true)");
    EXPECT_EQ(host_.trace, expected);

    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 10580);
    // The shim records the name the module asked for, although it opened the private object in its
    // place.
    EXPECT_EQ(libc_shim.opened, std::vector<std::string>{"/MumbleLink." + std::to_string(getuid())});
    EXPECT_EQ(libc_shim.live.size(), 1u) << "the descriptor is kept, to notice when the name goes";

    const Bytes record = read_object();
    const Bytes expected_bytes = expected_record(kLinuxRecord, Bytes(10580, 0), {{{10.5f, -2, 300.25f}, {0, 0, 1}, "team:red"}});
    EXPECT_EQ(first_difference(kLinuxRecord, expected_bytes, record), "");
    // Spot checks that do not lean on the model above.
    EXPECT_EQ(get_u32(record, 0), 2u);
    EXPECT_EQ(get_u32(record, 4), 1u);
    EXPECT_EQ(get_text(kLinuxRecord, record, 44, 256), "Garry's Mod");
    EXPECT_EQ(get_text(kLinuxRecord, record, 2388, 2048), "Quillop proximity chat for Garry's Mod");
    // The context length counts bytes without a terminator: "team:red" is 8.
    EXPECT_EQ(get_u32(record, 2128), 8u);
    // The up vector (0, 1, 0) as little-endian floats, 1.0f being 00 00 80 3f. No argument
    // supplies it, and the camera's copy at 1092 must match.
    EXPECT_EQ(Bytes(record.begin() + 32, record.begin() + 44), (Bytes{0, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(record.begin() + 1092, record.begin() + 1104), (Bytes{0, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0}));
}

TEST_F(ModuleTest, ArgumentsAfterTheSeventhAreNotRead) {
    ASSERT_EQ(open_module(), 0);
    host_.trace.clear();
    EXPECT_TRUE(returned(link(numbers_then({LuaValue::String("ctx"), LuaValue::Number(8), LuaValue::NewTable()})), true));
    Trace expected = kReads;
    expected.push_back("PushBool(true)");
    // An equal trace means no host call even looked at the extra number or table.
    EXPECT_EQ(host_.trace, expected);
    EXPECT_EQ(first_difference(kLinuxRecord, expected_record(kLinuxRecord, Bytes(10580, 0), {{{1, 2, 3}, {4, 5, 6}, "ctx"}}),
                               read_object()),
              "");
}

}  // namespace
}  // namespace quillop_test
