/*
 * Hashes a byte stream by collecting bytes into 64-bit words and mixing each full word into four
 * state words. Bytes that do not fill a word wait in the tail, so the way the input is split
 * between writes does not change the result. Finishing works on a copy of the state, and writing
 * may continue afterwards.
 */
#include "domain/siphash.hpp"

namespace siphash {

namespace {

// Needs b from 1 to 63, because a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

}  // namespace

Sip13::Sip13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void Sip13::write_byte(unsigned char b) {
    // The first pending byte takes the lowest eight bits, matching the word order in write().
    tail_ |= static_cast<std::uint64_t>(b) << (8 * ntail_);
    ++length_;
    if (++ntail_ < 8) return;
    State s{v0_, v1_, v2_, v3_};
    s.compress(tail_);
    v0_ = s.v0;
    v1_ = s.v1;
    v2_ = s.v2;
    v3_ = s.v3;
    tail_ = 0;
    ntail_ = 0;
}

void Sip13::write(std::span<const unsigned char> bytes) {
    std::size_t i = 0;
    // Finish a pending block byte by byte, then take whole blocks at once.
    while (ntail_ != 0 && i < bytes.size()) write_byte(bytes[i++]);
    // The copy is taken only after the pending bytes are done, since write_byte changes the
    // members. For the same reason it is stored back before the last loop.
    State s{v0_, v1_, v2_, v3_};
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t m = 0;
        // Building from the last byte down gives the same word on any host: bytes 1, 2 and six
        // zeros make 0x0201.
        for (int k = 7; k >= 0; --k) m = (m << 8) | bytes[i + static_cast<std::size_t>(k)];
        s.compress(m);
        length_ += 8;
    }
    v0_ = s.v0;
    v1_ = s.v1;
    v2_ = s.v2;
    v3_ = s.v3;
    while (i < bytes.size()) write_byte(bytes[i++]);
}

void Sip13::write(std::string_view bytes) {
    write(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::uint64_t Sip13::finish() const {
    State s{v0_, v1_, v2_, v3_};
    // At most seven bytes are pending, so the top byte is free for the length modulo 256; 260
    // bytes give 4.
    s.compress(tail_ | (length_ << 56));
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t hash13(std::uint64_t k0, std::uint64_t k1, std::span<const unsigned char> bytes) {
    Sip13 h(k0, k1);
    h.write(bytes);
    return h.finish();
}

std::uint64_t hash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    Sip13 h(k0, k1);
    h.write(bytes);
    return h.finish();
}

}  // namespace siphash
