// Mumble 1.4 and later key the Link plugin's settings by the SHA-1 of the
// path it is installed at. The module keeps those hashes as constants; here
// they are worked out again from the paths, and each is shown to pick out
// the Link plugin's entry of an INI file's [plugins] section.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "mumble/settings.h"

namespace {

namespace look = mumble_look;

// SHA-1 as FIPS 180-4 gives it, in lower-case hex.
std::string sha1_hex(const std::string& message) {
    std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::string m = message;
    const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
    m += static_cast<char>(0x80);
    while (m.size() % 64 != 56) m += '\0';
    for (int i = 7; i >= 0; --i) m += static_cast<char>((bits >> (8 * i)) & 0xff);
    for (std::size_t block = 0; block < m.size(); block += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            w[i] = 0;
            for (int k = 0; k < 4; ++k) w[i] = w[i] << 8 | static_cast<unsigned char>(m[block + static_cast<std::size_t>(i * 4 + k)]);
        }
        for (int i = 16; i < 80; ++i) {
            const std::uint32_t x = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];
            w[i] = x << 1 | x >> 31;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            const std::uint32_t f = i < 20 ? (b & c) | (~b & d) : i < 40 ? b ^ c ^ d : i < 60 ? (b & c) | (b & d) | (c & d) : b ^ c ^ d;
            const std::uint32_t k = i < 20 ? 0x5A827999u : i < 40 ? 0x6ED9EBA1u : i < 60 ? 0x8F1BBCDCu : 0xCA62C1D6u;
            const std::uint32_t t = (a << 5 | a >> 27) + f + e + k + w[i];
            e = d, d = c, c = b << 30 | b >> 2, b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    char hex[41];
    for (int i = 0; i < 5; ++i) std::snprintf(hex + 8 * i, 9, "%08x", h[i]);
    return hex;
}

TEST(LinkPluginHash, TheTestsOwnSha1MeetsTheStandardsExamples) {
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Two blocks: the length no longer fits after the message's last bytes.
    EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(LinkPluginHash, EachConstantIsItsPathsSha1AndPicksOutTheLinkEntry) {
    for (unsigned i = 0; i < look::kLinkPluginPathCount; ++i) {
        const std::string path = look::kLinkPluginPaths[i];
        SCOPED_TRACE(path);
        EXPECT_EQ(look::kLinkPluginHashes[i], sha1_hex(path));

        const std::string ini = "[plugins]\n" + sha1_hex(path) + "\\enabled=false\n" + sha1_hex(path) + "\\positionalDataEnabled=true\n";
        look::MumbleSettings s;
        ASSERT_TRUE(look::read_ini(ini.data(), ini.size(), s));
        EXPECT_EQ(s.link_entries, 1);
        EXPECT_EQ(s.link_enabled, look::Flag::Off);
        EXPECT_EQ(s.link_positional, look::Flag::On);
    }
    // Another plugin's entry leaves the Link plugin's flags as Mumble's defaults.
    const std::string other = "[plugins]\n" + sha1_hex("/usr/lib/mumble/plugins/libother.so") + "\\enabled=false\n";
    look::MumbleSettings s;
    ASSERT_TRUE(look::read_ini(other.data(), other.size(), s));
    EXPECT_EQ(s.link_entries, 0);
    EXPECT_EQ(s.link_enabled, look::Flag::Absent);
}

}  // namespace
