// Bounded text, the module's one way of building words for the player:
// every append stops at the end and keeps the text terminated, nothing is
// allocated, and numbers are written with 32-bit arithmetic alone (a 64-bit
// division is a libgcc call on 32-bit builds, which the deliverables do not
// link).
#pragma once

#include <cstddef>
#include <cstdint>

namespace text {

template <std::uint32_t N>
struct Text {
    char text[N];
    std::uint32_t length;
};

template <std::uint32_t N>
void clear(Text<N>& t) {
    t.length = 0;
    t.text[0] = 0;
}

// At most n bytes of s, up to its first zero.
template <std::uint32_t N>
void add(Text<N>& t, const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n && s[i] != 0 && t.length < N - 1; ++i) t.text[t.length++] = s[i];
    t.text[t.length] = 0;
}

template <std::uint32_t N>
void add(Text<N>& t, const char* s) {
    add(t, s, static_cast<std::size_t>(-1));
}

template <std::uint32_t N>
void add_number(Text<N>& t, std::uint32_t n) {
    char digits[11];
    char* at = digits + sizeof digits;
    *--at = 0;
    do *--at = static_cast<char>('0' + n % 10); while ((n /= 10) != 0);
    add(t, at);
}

// A sentence from its parts, words and numbers, in place of what t held.
template <std::uint32_t N>
void add_part(Text<N>& t, const char* s) {
    add(t, s);
}
template <std::uint32_t N>
void add_part(Text<N>& t, std::uint32_t n) {
    add_number(t, n);
}
template <std::uint32_t N, typename... Part>
void say(Text<N>& t, Part... parts) {
    clear(t);
    (add_part(t, parts), ...);
}

}  // namespace text
