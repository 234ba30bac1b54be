/*
 * Makes the random engine token and derives keyed digests from it, both as lowercase hex text. The
 * browser key depends only on the token, so the same token gives the same key again.
 */
#include "config/engine_token.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>

namespace control {
namespace {

// Writes the high four bits first and keeps leading zeros, so n bytes give exactly 2n digits: 0x0A
// becomes "0a".
void append_hex(std::string& out, const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
}

}  // namespace

std::expected<std::string, std::string> new_engine_token() {
    std::uint64_t draws[2] = {0, 0};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(draws), sizeof draws) != 1) {
        // This text stands when OpenSSL's error queue is empty.
        char text[256] = "the random generator failed";
        if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, text, sizeof text);
        return std::unexpected(std::string(text));
    }
    // High half first: the second draw, then the first.
    unsigned char big_endian[16];
    // Shifts of 56 down to 0 take the top byte first, so the text doesn't depend on the machine's
    // byte order.
    for (int i = 0; i < 8; ++i) {
        big_endian[i] = static_cast<unsigned char>(draws[1] >> (56 - 8 * i));
        big_endian[8 + i] = static_cast<unsigned char>(draws[0] >> (56 - 8 * i));
    }
    std::string token;
    token.reserve(32);
    append_hex(token, big_endian, sizeof big_endian);
    std::memset(draws, 0, sizeof draws);
    return token;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    std::string out;
    out.reserve(2 * length);
    // HMAC has set length to 32 for SHA-256, which gives 64 digits.
    append_hex(out, digest, length);
    return out;
}

}  // namespace control

namespace auth {

std::string browser_key(std::string_view token) { return control::hmac_sha256_hex(token, "corvane browser"); }

}  // namespace auth
