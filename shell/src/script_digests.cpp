/*
 * Hashes script text with SHA-256 and writes the digest as a quoted source for a content security
 * policy.
 */
#include "script_digests.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "bridge_script.hpp"

namespace corvane_lib {

std::string csp_script_digest(std::string_view script) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
    // 32 bytes make 4 * 11 = 44 characters, plus the NUL EVP_EncodeBlock writes but leaves out of
    // n.
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::vector<std::string> shell_script_digests() { return {csp_script_digest(bridge::user_script())}; }

}  // namespace corvane_lib
