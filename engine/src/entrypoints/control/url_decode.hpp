#pragma once
// Percent-decoding of URL path parts and query values, and the readers of
// single query pieces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace control {

// %XX escapes (two hex digits, or "+" and one hex digit) become their byte;
// any other "%" stays; "+" stays. The bytes are then read as UTF-8 with
// U+FFFD in place of each invalid sequence.
std::string percent_decode(std::string_view bytes);

// A query value decoded the same way.
inline std::string decode_query_value(std::string_view text) { return percent_decode(text); }

// UTF-8 read leniently: every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Byte position of the first byte that does not start a valid UTF-8
// sequence; none for valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// The raw value of the first "&"-separated piece of query that begins with
// "<key>=" (keys compared exactly); none when no piece does.
std::optional<std::string_view> query_piece(std::string_view query, std::string_view key);

}  // namespace control

namespace routes {

// The "limit" of the event stream in a request target: the first piece
// beginning with "limit=" decides; a value that is not a decimal u64 (one
// leading "+" allowed) means none.
std::optional<std::uint64_t> query_limit(std::string_view target);

}  // namespace routes
