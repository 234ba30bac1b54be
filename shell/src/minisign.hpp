#pragma once
// Minisign public keys and signatures, read by hand and checked with
// libsodium: Ed25519 over the file ("Ed") or over its BLAKE2b-512 digest
// ("ED"), and the global signature over the signature and its trusted
// comment.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the file's BLAKE2b-512 digest is signed
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// A key file's text: an "untrusted comment:" line, then the key line. A text
// of only the key line is read as well.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// The key file's text in base64 (the 152-character form of the settings).
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text);

// A signature file's text: the untrusted comment, the signature line, the
// trusted comment and the global signature line.
std::expected<Signature, std::string> parse_signature(std::string_view text);
// The signature file's text in base64.
std::expected<Signature, std::string> parse_signature_base64(std::string_view text);

// Key ids as minisign prints them: upper-case hex of the little-endian
// number, without leading zeros.
std::string key_id_text(const KeyId& id);

// Checks the key id, the signature over data and the global signature.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::uint8_t> data);
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data);

// Standard base64 with padding; none on any other character.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace minisign
