#pragma once
// SipHash-1-3: one compression round per 8-byte block, three finalisation
// rounds, a 128-bit key given as two little-endian 64-bit halves. Bytes may be
// fed in pieces; the hash only depends on their concatenation.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace siphash {

class Sip13 {
public:
    Sip13(std::uint64_t k0, std::uint64_t k1);

    void write(std::span<const unsigned char> bytes);
    void write(std::string_view bytes);
    void write_byte(unsigned char b);

    // The hash of everything written so far; the hasher may go on afterwards.
    std::uint64_t finish() const;

private:
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;   // pending bytes, little-endian
    std::size_t ntail_ = 0;    // how many are pending (0..7)
    std::uint64_t length_ = 0; // total bytes written
};

std::uint64_t hash13(std::uint64_t k0, std::uint64_t k1, std::span<const unsigned char> bytes);
std::uint64_t hash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace siphash
