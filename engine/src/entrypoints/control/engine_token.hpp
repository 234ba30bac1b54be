#pragma once
// The per-run engine token and the keyed digest the browser key is made of.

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
