// What the record must hold after a series of quillop.Link calls, written
// from Mumble's layout alone, and a readable account of the first difference.
#pragma once

#include <string>
#include <vector>

#include "link_record.h"

namespace quillop_test {

using namespace quillop;

// One quillop.Link call's values as the record must hold them.
struct LinkValues {
    float position[3];
    float front[3];
    std::string context;   // the bytes up to the first zero, at most 256
};

// The record that `before` must become once the module has attached it and
// applied `calls`, written from Mumble's layout alone.
inline Bytes expected_record(const RecordLayout& l, Bytes before, const std::vector<LinkValues>& calls) {
    Bytes r = std::move(before);
    r.resize(l.size, 0);
    const char name[] = "Garry's Mod";
    const char description[] = "Quillop proximity chat for Garry's Mod";
    for (std::size_t i = 0; i < 255; ++i) put_wide(l, r, l.name, i, i < sizeof name - 1 ? static_cast<std::uint8_t>(name[i]) : 0);
    for (std::size_t i = 0; i < 2047; ++i)
        put_wide(l, r, l.description, i, i < sizeof description - 1 ? static_cast<std::uint8_t>(description[i]) : 0);
    put_wide(l, r, l.identity, 0, 0);

    for (const LinkValues& c : calls) {
        const std::size_t n = c.context.size() < 256 ? c.context.size() : 256;
        std::memcpy(&r.at(l.context), c.context.data(), n);
        put_u32(r, l.context_len, static_cast<std::uint32_t>(n));
        const float top[3] = {0.0f, 1.0f, 0.0f};
        for (int k = 0; k < 3; ++k) {
            put_u32(r, l.fAvatarPosition + 4 * k, float_bits(c.position[k]));
            put_u32(r, l.fCameraPosition + 4 * k, float_bits(c.position[k]));
            put_u32(r, l.fAvatarFront + 4 * k, float_bits(c.front[k]));
            put_u32(r, l.fCameraFront + 4 * k, float_bits(c.front[k]));
            put_u32(r, l.fAvatarTop + 4 * k, float_bits(top[k]));
            put_u32(r, l.fCameraTop + 4 * k, float_bits(top[k]));
        }
        put_u32(r, l.uiTick, get_u32(r, l.uiTick) + 1);
        put_u32(r, l.uiVersion, 2);
    }
    return r;
}

// The first differing offset, named by field, or "" when equal: a readable
// failure instead of two 10 KB dumps.
std::string first_difference(const RecordLayout& l, const Bytes& expected, const Bytes& actual);

}  // namespace quillop_test
