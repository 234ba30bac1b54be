/*
 * Turns the text of minisign key and signature files into fixed-size structs and checks data
 * against them with libsodium. The base64 entry points decode the whole file first and hand the
 * text to the plain parsers. Those split it with lines_of, have decode_line check each payload's
 * exact length, and copy fields from fixed offsets. verify then takes the two parsed structs
 * together with the data. Failures travel as text in std::expected, and what the functions share
 * is libsodium's one-time set-up.
 */
#include "minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Algorithm letters, key id, then the key: 42 bytes, or 56 base64 characters. A signature has the
// same head before its 64 bytes, 74 in all.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

void ensure_sodium() {
    // The static's initialiser runs once even when several threads arrive together, so later calls
    // cost next to nothing.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

// Lines without their "\n" or "\r\n"; a final line feed ends the text.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into text, so the caller's buffer must outlive them. "a\n\nb\n" gives "a",
    // "" and "b": inner blank lines count, the final line feed adds none.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::expected<std::string, std::string> decode_line(std::string_view line, std::size_t size, std::string_view what) {
    auto bytes = decode_base64(line);
    if (!bytes) return std::unexpected(what.empty() ? bytes.error() : std::string(what) + ": " + bytes.error());
    // The exact size keeps the parsers' fixed-offset copies within bounds.
    if (bytes->size() != size)
        return std::unexpected(std::string(what) + ": " + std::to_string(bytes->size()) + " bytes instead of " +
                               std::to_string(size));
    return bytes;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    ensure_sodium();
    if (text.empty()) return std::unexpected(std::string("empty base64"));
    // Four characters carry at most three bytes, and the extra three cover a remainder: 56
    // characters reserve 45 bytes, of which a key line fills 42.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at a foreign character without failing, so end must be
    // compared with the end of the text. No characters are set to be ignored, so even a trailing
    // line feed is refused.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected(std::string("invalid base64"));
    out.resize(len);
    return out;
}

std::string key_id_text(const KeyId& id) {
    std::string out;
    char hex[3];
    // Walks from the last byte down because the id is little-endian: bytes 01 02 followed by six
    // zero bytes become "0000000000000201", then "201".
    for (std::size_t i = id.size(); i-- > 0;) {
        std::snprintf(hex, sizeof hex, "%02X", id[i]);
        out += hex;
    }
    // As the tool prints it: no leading zeros.
    auto first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    std::string_view key_line;
    if (lines.size() == 1)
        key_line = lines[0];
    else if (lines.size() == 2 && lines[0].starts_with(kUntrusted))
        key_line = lines[1];
    else
        return std::unexpected(std::string("public key: expected a comment line and a key line"));
    auto bytes = decode_line(key_line, kKeyBytes, "public key");
    if (!bytes) return std::unexpected(bytes.error());
    // Keys carry "Ed" whichever way the file was signed; the "ED" form occurs in signatures alone.
    if (bytes->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("public key: unknown algorithm"));
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text) {
    auto file = decode_base64(text);
    if (!file) return std::unexpected("public key: " + file.error());
    return parse_public_key(*file);
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    // A final line feed is fine, but an extra blank line after it makes a fifth line and is
    // refused.
    if (lines.size() != 4) return std::unexpected(std::string("signature: expected four lines"));
    if (!lines[0].starts_with(kUntrusted))
        return std::unexpected(std::string("signature: the first line is not an untrusted comment"));
    if (!lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("signature: the third line is not a trusted comment"));
    auto sig = decode_line(lines[1], kSignatureBytes, "signature");
    if (!sig) return std::unexpected(sig.error());
    auto global = decode_line(lines[3], 64, "global signature");
    if (!global) return std::unexpected(global.error());
    Signature out;
    std::string_view alg(sig->data(), 2);
    // The two algorithms differ only in the case of the second letter, so this comparison must
    // stay case-sensitive.
    if (alg == "ED")
        out.prehashed = true;
    else if (alg != "Ed")
        return std::unexpected(std::string("signature: unknown algorithm"));
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    // Keeps the comment byte for byte after the prefix and its space, since verify feeds exactly
    // these bytes to the global signature check.
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

std::expected<Signature, std::string> parse_signature_base64(std::string_view text) {
    auto file = decode_base64(text);
    if (!file) return std::unexpected("signature: " + file.error());
    return parse_signature(*file);
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::uint8_t> data) {
    ensure_sodium();
    // Comparing ids first lets a wrong key be reported by name instead of as a plain mismatch.
    if (key.key_id != sig.key_id)
        return std::unexpected("signature: made with key " + key_id_text(sig.key_id) + ", expected key " +
                               key_id_text(key.key_id));
    int ok;
    if (sig.prehashed) {
        // BYTES_MAX is 64, which with no key gives the BLAKE2b-512 digest that "ED" signatures
        // cover. Another length would give a different digest, not a shortened one.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
    } else {
        ok = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (ok != 0) return std::unexpected(std::string("signature: the signature does not match the file"));
    // The global signature covers the 64 signature bytes followed by the comment, which ties the
    // comment to this one signature: a comment taken from another file fails here.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        return std::unexpected(std::string("signature: the trusted comment's signature does not match"));
    return {};
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
    return verify(key, sig, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace minisign
