#pragma once
// Reading errors of the JSON core. A message is built from fixed templates; a
// reader over text appends " at line L column C" once, where it stood when the
// error surfaced. Errors from trees (values, buffered content) carry no position.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace json {

struct Error {
    std::string message;
    bool positioned = false;

    const std::string& text() const { return message; }
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message), false});
}

// The short words by which messages name the number types.
namespace words {
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kI64 = "i64";
inline constexpr std::string_view kF64 = "f64";
inline constexpr std::string_view kU8 = "u8";
inline constexpr std::string_view kU16 = "u16";
inline constexpr std::string_view kU32 = "u32";
inline constexpr std::string_view kI8 = "i8";
inline constexpr std::string_view kI16 = "i16";
inline constexpr std::string_view kI32 = "i32";
inline constexpr std::string_view kF32 = "f32";
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kMap = "a map";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
inline constexpr std::string_view kFieldIdentifier = "field identifier";
}  // namespace words

// Syntax texts of the text reader.
namespace syntax {
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace syntax

// What a refused value was, as messages show it.
std::string found_null();
std::string found_bool(bool b);
std::string found_unsigned(std::uint64_t u);
std::string found_signed(std::int64_t i);
std::string found_float(double d);
std::string found_string(std::string_view s);
// `s` in double quotes with quotes, backslashes and control bytes escaped
// ("\n", "\0", "\u{1b}"); other bytes as they are.
std::string debug_quoted(std::string_view s);
std::string found_sequence();
std::string found_map();

// Message templates.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);
std::string unknown_field(std::string_view name, const std::string_view* names, std::size_t count);
std::string with_elements(std::string_view name, std::size_t n);  // "<name> with n elements"
std::string elements_in_sequence(std::size_t n);                  // "n elements in sequence"

}  // namespace json
