#pragma once
// The per-run engine token and the browser key made from it: the engine checks
// them, the shell that starts the engine hands the key to its pages.

#include <expected>
#include <string>
#include <string_view>

namespace control {

// 128 bits from the system's secure generator as 32 lowercase hex digits,
// the first 64-bit draw giving the low half; an error text when the
// generator fails.
std::expected<std::string, std::string> new_engine_token();

// Lowercase hex HMAC-SHA256 of message keyed by key.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace control

namespace auth {

// Lowercase hex HMAC-SHA256 keyed by the token text over "corvane browser".
std::string browser_key(std::string_view token);

}  // namespace auth
