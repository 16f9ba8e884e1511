// quillop.Link from the host's side: what it reads, in which order, what it
// returns, and what lands in the record.
#include <sys/stat.h>

#include "module_fixture.h"

namespace quillop_test {
namespace {

using Trace = std::vector<std::string>;

const Trace kReads{"SetState()",     "CheckNumber(1)", "CheckNumber(2)", "CheckNumber(3)",
                   "CheckNumber(4)", "CheckNumber(5)", "CheckNumber(6)", "CheckString(7)"};

std::vector<LuaValue> numbers_then(std::vector<LuaValue> tail, int count = 6) {
    std::vector<LuaValue> args;
    for (int i = 1; i <= count; ++i) args.push_back(LuaValue::Number(i));
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

TEST_F(ModuleTest, FirstCallCreatesTheObjectAndWritesTheWholeRecord) {
    const mode_t old_mask = umask(0);
    ASSERT_EQ(open_module(), 0);
    host_.trace.clear();
    const CallResult r = link({LuaValue::Number(10.5), LuaValue::Number(-2), LuaValue::Number(300.25), LuaValue::Number(0),
                               LuaValue::Number(0), LuaValue::Number(1), LuaValue::String("team:red")});
    umask(old_mask);

    EXPECT_TRUE(returned(r, true));
    Trace expected = kReads;
    expected.push_back("PushBool(true)");
    EXPECT_EQ(host_.trace, expected);

    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 10580);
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
    EXPECT_EQ(get_u32(record, 2128), 8u);
    EXPECT_EQ(Bytes(record.begin() + 32, record.begin() + 44), (Bytes{0, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(record.begin() + 1092, record.begin() + 1104), (Bytes{0, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0}));
}

// Every shared case, on a new object: the record must match byte for byte,
// and the explicitly expected floats must be there bit for bit.
class LinkCaseTest : public ModuleTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkCaseTest, RecordHoldsTheCallsValues) {
    const LinkCase& c = GetParam();
    ASSERT_EQ(open_module(), 0);
    for (const LinkCall& call : c.calls) ASSERT_TRUE(returned(link(call), true));

    const Bytes record = read_object();
    EXPECT_EQ(first_difference(kLinuxRecord, expected_record(kLinuxRecord, Bytes(10580, 0), c.expected), record), "");
    const LinkValues& last = c.expected.back();
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(get_u32(record, kLinuxRecord.fAvatarPosition + 4 * k), float_bits(last.position[k])) << k;
        EXPECT_EQ(get_u32(record, kLinuxRecord.fCameraFront + 4 * k), float_bits(last.front[k])) << k;
    }
    EXPECT_EQ(get_u32(record, kLinuxRecord.context_len), last.context.size());
    EXPECT_EQ(get_u32(record, kLinuxRecord.uiTick), c.calls.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkCaseTest, ::testing::ValuesIn(link_cases()),
                         [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

struct ArgumentError {
    const char* name;
    std::vector<LuaValue> args;
    const char* message;
    std::size_t reads;   // how many of kReads happen before the error
};

class ArgumentErrorTest : public ModuleTest, public ::testing::WithParamInterface<ArgumentError> {};

TEST_P(ArgumentErrorTest, RaisesTheHostsErrorBeforeAnythingElse) {
    const ArgumentError& e = GetParam();
    ASSERT_EQ(open_module(), 0);

    // Unattached: nothing is attached, created or written.
    host_.trace.clear();
    CallResult r = link(e.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, e.message);
    EXPECT_EQ(host_.trace, Trace(kReads.begin(), kReads.begin() + static_cast<long>(e.reads)));
    EXPECT_EQ(libc_shim.shm_opens, 0);
    EXPECT_FALSE(object_exists());

    // Attached: the record is left exactly as it was.
    ASSERT_TRUE(returned(link(numbers_then({LuaValue::String("ok")})), true));
    const Bytes before = read_object();
    r = link(e.args);
    EXPECT_EQ(r.error, e.message);
    EXPECT_EQ(read_object(), before);
    EXPECT_EQ(host_.stack_size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ArgumentErrorTest,
    ::testing::Values(
        ArgumentError{"NoArguments", {}, "bad argument #1 to 'Link' (number expected, got no value)", 2},
        ArgumentError{"SixArguments", numbers_then({}), "bad argument #7 to 'Link' (string expected, got no value)", 8},
        ArgumentError{"ThirdIsAString",
                      {LuaValue::Number(1), LuaValue::Number(2), LuaValue::String("x"), LuaValue::Number(4),
                       LuaValue::Number(5), LuaValue::Number(6), LuaValue::String("c")},
                      "bad argument #3 to 'Link' (number expected, got string)", 4},
        ArgumentError{"SixthIsNil", numbers_then({LuaValue::Nil(), LuaValue::String("c")}, 5),
                      "bad argument #6 to 'Link' (number expected, got nil)", 7},
        ArgumentError{"ContextIsATable", numbers_then({LuaValue::NewTable()}),
                      "bad argument #7 to 'Link' (string expected, got table)", 8},
        ArgumentError{"ContextIsABoolean", numbers_then({LuaValue::Bool(true)}),
                      "bad argument #7 to 'Link' (string expected, got boolean)", 8}),
    [](const ::testing::TestParamInfo<ArgumentError>& i) { return std::string(i.param.name); });

TEST_F(ModuleTest, ArgumentsAfterTheSeventhAreNotRead) {
    ASSERT_EQ(open_module(), 0);
    host_.trace.clear();
    EXPECT_TRUE(returned(link(numbers_then({LuaValue::String("ctx"), LuaValue::Number(8), LuaValue::NewTable()})), true));
    Trace expected = kReads;
    expected.push_back("PushBool(true)");
    EXPECT_EQ(host_.trace, expected);
    EXPECT_EQ(first_difference(kLinuxRecord, expected_record(kLinuxRecord, Bytes(10580, 0), {{{1, 2, 3}, {4, 5, 6}, "ctx"}}),
                               read_object()),
              "");
}

}  // namespace
}  // namespace quillop_test
