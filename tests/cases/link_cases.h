// quillop.Link calls and what the record must hold after them. One table
// for both deliverables: the Linux and Windows records must agree.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua_host.h"
#include "record_model.h"

namespace quillop_test {

// A failed attach answers as io.open does: false and one sentence that says
// why, here holding each of these facts.
inline ::testing::AssertionResult refused(const CallResult& r, const std::vector<std::string>& facts) {
    if (!r.ok) return ::testing::AssertionFailure() << "raised: " << r.error;
    if (r.results.size() != 2 || r.results[0].type != LuaValue::Type::Boolean || r.results[0].boolean ||
        r.results[1].type != LuaValue::Type::String)
        return ::testing::AssertionFailure() << "did not return false and a reason";
    const std::string& why = r.results[1].string;
    for (const std::string& fact : facts)
        if (why.find(fact) == std::string::npos)
            return ::testing::AssertionFailure() << "the reason \"" << why << "\" does not say \"" << fact << "\"";
    return ::testing::AssertionSuccess() << why;
}

struct LinkCall {
    double numbers[6];     // px, py, pz, fx, fy, fz as Lua numbers
    std::string context;   // the Lua string, zeros and all
};

// The record's values for one call: Lua's doubles narrowed to floats, the
// context up to its first zero and at most 256 bytes.
inline LinkValues values_of(const LinkCall& c) {
    LinkValues v;
    for (int k = 0; k < 3; ++k) {
        v.position[k] = static_cast<float>(c.numbers[k]);
        v.front[k] = static_cast<float>(c.numbers[3 + k]);
    }
    v.context = c.context.substr(0, std::min<std::size_t>(c.context.find('\0'), 256));
    return v;
}

struct LinkCase {
    const char* name;
    std::vector<LinkCall> calls;
    std::vector<LinkValues> expected;   // one per call, in order
};

inline std::vector<LinkCase> link_cases() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    std::string alphabet300;
    for (int i = 0; i < 300; ++i) alphabet300 += static_cast<char>('a' + i % 26);
    const std::string exactly256 = alphabet300.substr(0, 256);

    return {
        {"Plain", {{{10.5, -2, 300.25, 0, 0, 1}, "team:red"}}, {{{10.5f, -2, 300.25f}, {0, 0, 1}, "team:red"}}},
        {"NarrowsToSinglePrecision",
         {{{1e300, -1e300, nan, 0.1, -0.0, 1e-50}, "x"}},
         {{{inf, -inf, fnan}, {0.1f, -0.0f, 0.0f}, "x"}}},
        {"FrontIsNotNormalised", {{{0, 0, 0, 3, 4, 12}, ""}}, {{{0, 0, 0}, {3, 4, 12}, ""}}},
        {"Context256FillsTheField", {{{1, 2, 3, 4, 5, 6}, exactly256}}, {{{1, 2, 3}, {4, 5, 6}, exactly256}}},
        {"Context300IsCutTo256", {{{1, 2, 3, 4, 5, 6}, alphabet300}}, {{{1, 2, 3}, {4, 5, 6}, exactly256}}},
        {"ContextEndsAtEmbeddedZero",
         {{{1, 2, 3, 4, 5, 6}, std::string("ab\0cd", 5)}},
         {{{1, 2, 3}, {4, 5, 6}, "ab"}}},
        {"ShortContextOverwritesOnlyItsBytes",
         {{{1, 2, 3, 4, 5, 6}, "abcdef"}, {{7, 8, 9, 0, 1, 0}, "xy"}},
         {{{1, 2, 3}, {4, 5, 6}, "abcdef"}, {{7, 8, 9}, {0, 1, 0}, "xy"}}},
        {"EmptyContextKeepsTheOldBytes",
         {{{1, 2, 3, 4, 5, 6}, "abcdef"}, {{1, 2, 3, 4, 5, 6}, ""}},
         {{{1, 2, 3}, {4, 5, 6}, "abcdef"}, {{1, 2, 3}, {4, 5, 6}, ""}}},
        {"SameValuesStillAdvanceTheTick",
         {{{1, 1, 1, 0, 0, 1}, "same"}, {{1, 1, 1, 0, 0, 1}, "same"}, {{1, 1, 1, 0, 0, 1}, "same"}},
         {{{1, 1, 1}, {0, 0, 1}, "same"}, {{1, 1, 1}, {0, 0, 1}, "same"}, {{1, 1, 1}, {0, 0, 1}, "same"}}},
    };
}

using Trace = std::vector<std::string>;

// The host operations of one Link call up to its result, in order.
const Trace kReads{"SetState()",     "CheckNumber(1)", "CheckNumber(2)", "CheckNumber(3)",
                   "CheckNumber(4)", "CheckNumber(5)", "CheckNumber(6)", "CheckString(7)"};

// Arguments 1..count as numbers, then `tail`.
inline std::vector<LuaValue> numbers_then(std::vector<LuaValue> tail, int count = 6) {
    std::vector<LuaValue> args;
    for (int i = 1; i <= count; ++i) args.push_back(LuaValue::Number(i));
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

}  // namespace quillop_test
