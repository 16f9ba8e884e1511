// Mumble's link record as raw bytes, laid out independently of the module's
// own declaration, so tests and tools read what Mumble actually reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quillop {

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

}  // namespace quillop
