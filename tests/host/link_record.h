// Mumble's link record as raw bytes, laid out independently of the module's
// own declaration, so the tests check what Mumble will actually read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quillop_test {

// Byte offsets of every field for one wide-character width.
struct RecordLayout {
    std::size_t wide;   // bytes per wide character
    std::size_t uiVersion, uiTick, fAvatarPosition, fAvatarFront, fAvatarTop, name;
    std::size_t fCameraPosition, fCameraFront, fCameraTop, identity, context_len, context, description;
    std::size_t size;
};

// 4-byte wide characters (Linux) and 2-byte ones (Windows).
constexpr RecordLayout kLinuxRecord{4, 0, 4, 8, 20, 32, 44, 1068, 1080, 1092, 1104, 2128, 2132, 2388, 10580};
constexpr RecordLayout kWindowsRecord{2, 0, 4, 8, 20, 32, 44, 556, 568, 580, 592, 1104, 1108, 1364, 5460};

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t get_u32(const Bytes& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, &b.at(at + 3) - 3, 4);
    return v;
}

inline void put_u32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(&b.at(at + 3) - 3, &v, 4); }

inline std::uint32_t float_bits(float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

inline std::uint32_t get_wide(const RecordLayout& l, const Bytes& b, std::size_t field, std::size_t i) {
    std::uint32_t v = 0;
    std::memcpy(&v, &b.at(field + (i + 1) * l.wide - 1) - (l.wide - 1), l.wide);
    return v;
}

inline void put_wide(const RecordLayout& l, Bytes& b, std::size_t field, std::size_t i, std::uint32_t v) {
    std::memcpy(&b.at(field + (i + 1) * l.wide - 1) - (l.wide - 1), &v, l.wide);
}

// The wide string at a text field, up to its first zero (or `max` chars).
inline std::string get_text(const RecordLayout& l, const Bytes& b, std::size_t field, std::size_t max) {
    std::string s;
    for (std::size_t i = 0; i < max; ++i) {
        const std::uint32_t c = get_wide(l, b, field, i);
        if (c == 0) break;
        s += c < 128 ? static_cast<char>(c) : '?';
    }
    return s;
}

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
