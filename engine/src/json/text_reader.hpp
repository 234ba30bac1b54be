#pragma once
// Strict streaming reader over JSON text. It reads one token at a time, the way
// records ask for their fields, so a type error is reported where it is met even
// when the text is malformed further on. Positions are " at line L column C":
// lines from 1, the column the number of bytes between the start of that line
// and the place where the reader stood.
//
// Nesting is limited to 127 levels, counted across records and the values inside
// them; the 128th fails with "recursion limit exceeded". Nothing here recurses
// on the depth of the input: values are built and skipped with explicit stacks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/content.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace json {

enum class Form : std::uint8_t { object, array };

namespace detail {
struct ReadAhead;
}

// Iteration state of one object or array being read.
struct Compound {
    Form form;
    bool first = true;
    std::size_t count = 0;  // elements handed out so far (arrays)
};

class TextReader {
public:
    static constexpr int kMaxDepth = 128;
    static constexpr bool kText = true;
    static constexpr bool kIndexTags = false;

    explicit TextReader(std::string_view text) : s_(text) {}

    // Positions.
    Error at_index(std::string_view message) const;   // where the reader stands
    Error at_peek(std::string_view message) const;    // just after the next byte
    void fix(Error& e) const;                          // add the position when missing
    std::size_t index() const { return i_; }

    // Scalars; each skips leading whitespace.
    Result<std::string> read_string(std::string_view expected);
    Result<bool> read_bool(std::string_view expected);
    Result<Number> read_number(std::string_view expected);
    // Consumes a null and answers true; anything else is left in place.
    Result<bool> take_null();
    // Reads over one value, checking only that it is well-formed (any depth).
    Result<void> skip();
    Result<Value> read_value();
    Result<Content> read_content();
    // Reads one value and answers whether it deep-equals v (json::deep_equal);
    // false as well when the text is malformed. The text holds no repeated key.
    bool matches(const Value& v);

    // Compounds.
    Result<Compound> begin(std::string_view expected);  // object or array
    Result<Compound> begin_array(std::string_view expected);
    Result<Compound> begin_object(std::string_view expected);
    Result<std::optional<std::string>> next_key(Compound& c);  // then colon(), then the value
    Result<void> colon() { return object_colon(); }
    Result<bool> next_element(Compound& c);                    // then read the element
    std::optional<std::size_t> size_hint(const Compound&) const { return std::nullopt; }
    // Closes the compound; the first error wins and gets a position.
    Result<void> finish(const Compound& c, Result<void> inner);
    // Builds the invalid-type error for the value ahead, consuming scalars.
    Error invalid_type_here(std::string_view expected);
    // The first byte of the next token, not taken; none at the end of the text.
    std::optional<unsigned char> peek_token() { return skip_ws(); }

    // After the top-level value: only whitespace may follow.
    Result<void> end_of_input();

private:
    std::optional<unsigned char> peek() const {
        return i_ < s_.size() ? std::optional<unsigned char>(static_cast<unsigned char>(s_[i_]))
                              : std::nullopt;
    }
    // Most tokens follow no whitespace, or one space (after a colon).
    std::optional<unsigned char> skip_ws() {
        if (i_ + 1 < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c > ' ') return c;
            const auto d = static_cast<unsigned char>(s_[i_ + 1]);
            if (c == ' ' && d > ' ') {
                ++i_;
                return d;
            }
        } else if (i_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c > ' ') return c;
        }
        return skip_ws_slow();
    }
    std::optional<unsigned char> skip_ws_slow();
    Result<void> parse_ident(std::string_view rest);
    Result<void> object_colon();
    Result<Number> parse_number(bool positive);
    // The same into out; false with the error kept in failed_.
    bool number_into(bool positive, Number& out);
    [[gnu::cold]] bool keep_error(Error e);
    Result<std::string> parse_str();  // after the opening quote
    Result<void> parse_str_into(std::string& out);
    // next_key with the key read into out; false at the closing brace.
    Result<bool> next_key_into(Compound& c, std::string& out);
    Result<void> ignore_str();
    Result<std::uint16_t> hex4();
    Result<void> ignore_number();
    Result<void> enter();  // depth check on the bracket ahead; eats it
    template <class Builder>
    Result<typename Builder::Out> parse_tree();

    friend struct detail::ReadAhead;

    std::string_view s_;
    std::size_t i_ = 0;
    int remaining_depth_ = kMaxDepth;
    Error failed_;
    detail::ReadAhead* ahead_ = nullptr;  // elements of one array read on other threads
};

// Whole-text helpers.
Result<Value> parse(std::string_view text);
Result<Content> parse_content(std::string_view text);

// parse, with the elements of one large array near the top (in a text of at
// least from_bytes) read on up to `threads` threads. The value, and an error
// with its position, are exactly those of parse.
inline constexpr std::size_t kParseOnThreadsFrom = 256 * 1024;
Result<Value> parse_on_threads(std::string_view text, unsigned threads,
                               std::size_t from_bytes = kParseOnThreadsFrom);

bool valid_utf8(std::string_view s);

}  // namespace json
