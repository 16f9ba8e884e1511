// Texts on the test programs' request lines (mumble-link-peer,
// quillop-wine-game): hex, so that every byte, zeros and newlines too,
// travels in one word; "-" for none.
#pragma once

#include <cstddef>
#include <string>

namespace quillop {

inline std::string hex(const std::string& bytes) {
    if (bytes.empty()) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline std::string unhex(const std::string& s) {
    std::string bytes;
    if (s == "-") return bytes;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) bytes += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    return bytes;
}

}  // namespace quillop
