/*
 * Checks the SipHash-1-3 hasher against fixed 64-bit results and against itself. The one-call form
 * hash13 is compared with known values for byte sequences and texts. Then the incremental Sip13 is
 * fed the same bytes in pieces and must agree, which shows that the hash depends on the bytes and
 * not on how they were divided among writes.
 */
#include "domain/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Gives the bytes 0, 1, 2 and so on; the cast would wrap to 0 after 255, beyond the lengths used
// here.
std::vector<unsigned char> counting(std::size_t n) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
    return v;
}

constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..0f, little-endian halves
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Worked out once by a separate implementation of the definition (checked
// there against the published SipHash-2-4 table before switching to 1-3).
TEST(SipHash13, CountingBytesUnderTheCountingKey) {
    struct Case {
        std::size_t length;
        std::uint64_t hash;
    };
    // SipHash reads 8-byte words and puts the leftover bytes into a final word with the length, so
    // the lengths lie on and around multiples of 8.
    for (const Case& c : {
             Case{0, 0xabac0158050fc4dcULL},
             Case{1, 0xc9f49bf37d57ca93ULL},
             Case{7, 0xd3927d989bb11140ULL},
             Case{8, 0x369095118d299a8eULL},
             Case{9, 0x25a48eb36c063de4ULL},
             Case{15, 0xd320d86d2a519956ULL},
             Case{16, 0xcc4fdd1a7d908b66ULL},
             Case{17, 0x9cf2689063dbd80cULL},
             Case{63, 0x9d199062b7bbb3a8ULL},
             Case{64, 0xf17997ec4b4a6065ULL},
         }) {
        EXPECT_EQ(siphash::hash13(kK0, kK1, counting(c.length)), c.hash) << c.length;
    }
}

TEST(SipHash13, TextsUnderTheZeroKey) {
    struct Case {
        std::string text;
        std::uint64_t hash;
    };
    for (const Case& c : {
             Case{"", 0xd1fba762150c532cULL},
             Case{"\xff", 0x30406ea523c53defULL},
             Case{"a", 0x407448d2b89b1813ULL},
             Case{"abc", 0xc03bc3a0042630f2ULL},
             Case{"hello world", 0xb1b1f2e707e4ac8aULL},
             Case{"{\"studio\":\"/s\",\"song\":{},\"tracks\":[],\"presets\":[]}\xff", 0xe624b8a5f17803eeULL},
         }) {
        EXPECT_EQ(siphash::hash13(0, 0, c.text), c.hash) << c.text;
    }
}

TEST(SipHash13, PiecesHashLikeTheWhole) {
    const std::vector<unsigned char> all = counting(64);
    const std::uint64_t whole = siphash::hash13(kK0, kK1, all);
    // The steps of 3 and 5 put the cuts at many positions within a word. Equal cuts, or a first
    // cut at 0, also produce empty writes, which must change nothing.
    for (std::size_t cut1 = 0; cut1 <= all.size(); cut1 += 3) {
        for (std::size_t cut2 = cut1; cut2 <= all.size(); cut2 += 5) {
            siphash::Sip13 h(kK0, kK1);
            h.write(std::span(all).subspan(0, cut1));
            h.write(std::span(all).subspan(cut1, cut2 - cut1));
            h.write(std::span(all).subspan(cut2));
            EXPECT_EQ(h.finish(), whole) << cut1 << " " << cut2;
        }
    }
    siphash::Sip13 bytewise(0, 0);
    for (char c : std::string("hello world")) bytewise.write_byte(static_cast<unsigned char>(c));
    EXPECT_EQ(bytewise.finish(), 0xb1b1f2e707e4ac8aULL);
    bytewise.write_byte(0);  // finishing does not end the hasher
    // The length of 12 takes in the literal's terminating zero, matching the extra zero byte
    // written after the first finish.
    EXPECT_EQ(bytewise.finish(), siphash::hash13(0, 0, std::string("hello world", 12)));
}

}  // namespace
