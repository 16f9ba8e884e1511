// What every deliverable must do alike, whatever its platform: each suite
// compiles this file with its own LinkRecordTest (platform_fixture.h), which
// loads and opens the module and shows the record as another process sees it.
#include "platform_fixture.h"

namespace quillop_test {
namespace {

class SharedCases : public LinkRecordTest, public ::testing::WithParamInterface<LinkCase> {};

// Byte for byte after each call, and the last call's floats bit for bit.
TEST_P(SharedCases, RecordAfterEachCall) {
    const LinkCase& c = GetParam();
    const RecordLayout& l = layout();
    std::vector<LinkValues> applied;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
        ASSERT_TRUE(call(c.calls[i])) << "call " << i;
        applied.push_back(c.expected[i]);
        EXPECT_EQ(first_difference(l, expected_record(l, Bytes(l.size, 0), applied), record()), "") << "after call " << i;
    }
    const Bytes r = record();
    const LinkValues& last = c.expected.back();
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(get_u32(r, l.fAvatarPosition + 4 * k), float_bits(last.position[k])) << k;
        EXPECT_EQ(get_u32(r, l.fCameraFront + 4 * k), float_bits(last.front[k])) << k;
    }
    EXPECT_EQ(get_u32(r, l.context_len), last.context.size());
    EXPECT_EQ(get_u32(r, l.uiTick), c.calls.size());
}

INSTANTIATE_TEST_SUITE_P(LinkCases, SharedCases, ::testing::ValuesIn(link_cases()),
                         [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

class ExistingRecordTest : public LinkRecordTest, public ::testing::WithParamInterface<std::uint32_t> {};

// Mumble got there first: its bytes stay wherever the module does not write,
// and the tick carries on from Mumble's value, across the 32-bit wrap.
TEST_P(ExistingRecordTest, KeepsEveryByteNotWrittenAndContinuesTheTick) {
    const RecordLayout& l = layout();
    Bytes before(l.size);
    for (std::size_t i = 0; i < l.size; ++i) before[i] = static_cast<std::uint8_t>(i * 31 + 7);
    put_u32(before, l.uiTick, GetParam());
    plant(before);

    const LinkCall calls[] = {{{1, 2, 3, 4, 5, 6}, "abcdef"}, {{7, 8, 9, 0, 1, 0}, "xy"}};
    std::vector<LinkValues> applied;
    for (const LinkCall& c : calls) {
        ASSERT_TRUE(call(c));
        applied.push_back(values_of(c));
        EXPECT_EQ(first_difference(l, expected_record(l, before, applied), record()), "") << "after call " << applied.size();
    }
    const Bytes after = record();
    EXPECT_EQ(get_u32(after, l.uiTick), GetParam() + 2u);
    EXPECT_EQ(get_wide(l, after, l.name, 255), get_wide(l, before, l.name, 255));
    EXPECT_EQ(get_wide(l, after, l.description, 2047), get_wide(l, before, l.description, 2047));
}

INSTANTIATE_TEST_SUITE_P(Ticks, ExistingRecordTest, ::testing::Values(41u, 0xFFFFFFFFu),
                         [](const ::testing::TestParamInfo<std::uint32_t>& i) { return "Tick" + std::to_string(i.param); });

// How Mumble leaves the record when it lets go of the game.
struct Clearing {
    const char* name;
    void (*clear)(const RecordLayout& l, Bytes& r);
};

const Clearing kClearings[] = {
    // Mumble 1.3's unlock.
    {"VersionTickAndFirstLetterOfTheName",
     [](const RecordLayout& l, Bytes& r) {
         put_u32(r, l.uiVersion, 0);
         put_u32(r, l.uiTick, 0);
         put_wide(l, r, l.name, 0, 0);
     }},
    // Mumble 1.5's shutdownPositionalData.
    {"EveryByte", [](const RecordLayout&, Bytes& r) { std::fill(r.begin(), r.end(), 0); }},
    // A clear that the game's own update raced past: the version is back at 2.
    {"FirstLetterOfTheNameAlone", [](const RecordLayout& l, Bytes& r) { put_wide(l, r, l.name, 0, 0); }},
};

void PrintTo(const Clearing& c, std::ostream* os) { *os << c.name; }

class ClearedRecordTest : public LinkRecordTest, public ::testing::WithParamInterface<Clearing> {};

// Mumble puts the record's name before the context it sends its server, and
// reads it afresh each time it links: the next call must name the game and
// describe it again, or this player drops out of 3D with everyone else.
// Mumble 1.5 also keeps the last tick it saw across its clear and links only
// once the tick differs from it, so the ticks after the clear must not come
// back to any written before it (Mumble may have last looked at any of them).
TEST_P(ClearedRecordTest, NextCallsNameTheGameAgainWithTicksMumbleHasNotSeen) {
    const RecordLayout& l = layout();
    std::vector<std::uint32_t> seen;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(call({{1, 2, 3, 4, 5, 6}, "before"}));
        seen.push_back(get_u32(record(), l.uiTick));
    }
    Bytes cleared = record();
    GetParam().clear(l, cleared);
    plant(cleared);

    const LinkCall again{{7, 8, 9, 0, 0, 1}, "after"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("call " + std::to_string(i + 1) + " after the clear");
        ASSERT_TRUE(call(again));
        Bytes after = record();
        const std::uint32_t tick = get_u32(after, l.uiTick);
        EXPECT_NE(tick, 0u);
        for (std::uint32_t t : seen) EXPECT_NE(tick, t) << "a tick from before the clear came back";
        if (i > 0) continue;
        // Apart from the tick, the record as a call on the cleared one leaves it.
        put_u32(after, l.uiTick, get_u32(cleared, l.uiTick) + 1);
        EXPECT_EQ(first_difference(l, expected_record(l, cleared, {values_of(again)}), after), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Clearings, ClearedRecordTest, ::testing::ValuesIn(kClearings),
                         [](const ::testing::TestParamInfo<Clearing>& i) { return std::string(i.param.name); });

struct ArgumentError {
    const char* name;
    std::vector<LuaValue> args;
    const char* message;
    std::size_t reads;   // how many of kReads happen before the error
};

class ArgumentErrorTest : public LinkRecordTest, public ::testing::WithParamInterface<ArgumentError> {};

// The host's error unwinds through the module's frames; nothing is attached
// before the reads are done, and an attached record is left as it was.
TEST_P(ArgumentErrorTest, RaisesTheHostsErrorBeforeAnythingElse) {
    const ArgumentError& e = GetParam();
    host().trace.clear();
    CallResult r = call_with(e.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, e.message);
    EXPECT_EQ(host().trace, Trace(kReads.begin(), kReads.begin() + static_cast<long>(e.reads)));
    EXPECT_FALSE(link_object_touched());

    ASSERT_TRUE(call({{1, 2, 3, 4, 5, 6}, "ok"}));
    const Bytes before = record();
    r = call_with(e.args);
    EXPECT_EQ(r.error, e.message);
    EXPECT_EQ(record(), before);
    EXPECT_EQ(host().stack_size(), 0u);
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

}  // namespace
}  // namespace quillop_test
