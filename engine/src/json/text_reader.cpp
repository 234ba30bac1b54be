#include "json/text_reader.hpp"

#include "json/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace json {

namespace {

Error positioned(std::string_view text, std::size_t i, std::string_view message) {
    i = std::min(i, text.size());
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < i; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    std::string m(message);
    m += " at line ";
    m += std::to_string(line);
    m += " column ";
    m += std::to_string(i - line_start);
    return Error{std::move(m), true};
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool valid_utf8(std::string_view s) { return utf8::valid(s); }

Error TextReader::at_index(std::string_view message) const { return positioned(s_, i_, message); }

Error TextReader::at_peek(std::string_view message) const {
    return positioned(s_, std::min(s_.size(), i_ + 1), message);
}

void TextReader::fix(Error& e) const {
    if (!e.positioned) e = positioned(s_, i_, e.message);
}

std::optional<unsigned char> TextReader::skip_ws() {
    while (i_ < s_.size()) {
        char c = s_[i_];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
            ++i_;
        else
            return static_cast<unsigned char>(c);
    }
    return std::nullopt;
}

Result<void> TextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofValue));
        char c = s_[i_++];
        if (c != expected) return std::unexpected(at_index(syntax::kExpectedIdent));
    }
    return {};
}

Result<std::uint16_t> TextReader::hex4() {
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofString));
        int h = hex_value(static_cast<unsigned char>(s_[i_++]));
        if (h < 0) return std::unexpected(at_index(syntax::kInvalidEscape));
        n = static_cast<std::uint16_t>((n << 4) | h);
    }
    return n;
}

Result<std::string> TextReader::parse_str() {
    std::string out;
    std::size_t start = i_;
    for (;;) {
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofString));
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            out.append(s_.data() + start, i_ - start);
            ++i_;
            if (!valid_utf8(out)) return std::unexpected(at_index(syntax::kInvalidCodePoint));
            return out;
        }
        if (c != '\\') {
            ++i_;
            return std::unexpected(at_index(syntax::kControlCharacter));
        }
        out.append(s_.data() + start, i_ - start);
        ++i_;
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofString));
        char e = s_[i_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto n1 = hex4();
                if (!n1) return std::unexpected(n1.error());
                std::uint32_t cp = *n1;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return std::unexpected(at_index(syntax::kLoneLeadingSurrogate));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofString));
                    if (s_[i_] != '\\') return std::unexpected(at_peek(syntax::kUnexpectedEndOfHexEscape));
                    ++i_;
                    if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofString));
                    if (s_[i_] != 'u') return std::unexpected(at_peek(syntax::kUnexpectedEndOfHexEscape));
                    ++i_;
                    auto n2 = hex4();
                    if (!n2) return std::unexpected(n2.error());
                    if (*n2 < 0xDC00 || *n2 > 0xDFFF)
                        return std::unexpected(at_index(syntax::kLoneLeadingSurrogate));
                    cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000;
                }
                utf8::append(out, cp);
                break;
            }
            default: return std::unexpected(at_index(syntax::kInvalidEscape));
        }
        start = i_;
    }
}

Result<void> TextReader::ignore_str() {
    for (;;) {
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofString));
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return {};
        }
        if (c != '\\') {
            ++i_;
            return std::unexpected(at_index(syntax::kControlCharacter));
        }
        ++i_;
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofString));
        char e = s_[i_++];
        switch (e) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u': {
                auto h = hex4();
                if (!h) return std::unexpected(h.error());
                break;
            }
            default: return std::unexpected(at_index(syntax::kInvalidEscape));
        }
    }
}

// Numbers: an integer that fits is kept as u64 (or i64 when negative; -0 is
// 0); every other number, including a whole one too large for 64 bits, is a
// double.
Result<Number> TextReader::parse_number(bool positive) {
    const std::size_t literal_start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofValue));
    unsigned char c = static_cast<unsigned char>(s_[i_++]);
    std::uint64_t sig = 0;
    bool overflow = false;
    if (c == '0') {
        if (auto p = peek(); p && is_digit(*p)) return std::unexpected(at_peek(syntax::kInvalidNumber));
    } else if (c >= '1' && c <= '9') {
        sig = c - '0';
        while (auto p = peek()) {
            if (!is_digit(*p)) break;
            unsigned d = *p - '0';
            if (!overflow && (sig > (UINT64_MAX - d) / 10)) overflow = true;
            if (!overflow) sig = sig * 10 + d;
            ++i_;
        }
    } else {
        return std::unexpected(at_index(syntax::kInvalidNumber));
    }
    bool is_float = overflow;
    if (auto p = peek(); p && *p == '.') {
        is_float = true;
        ++i_;
        bool digit = false;
        while (auto q = peek()) {
            if (!is_digit(*q)) break;
            ++i_;
            digit = true;
        }
        if (!digit) {
            if (peek()) return std::unexpected(at_peek(syntax::kInvalidNumber));
            return std::unexpected(at_peek(syntax::kEofValue));
        }
    }
    if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
        is_float = true;
        ++i_;
        if (auto q = peek(); q && (*q == '+' || *q == '-')) ++i_;
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofValue));
        unsigned char d = static_cast<unsigned char>(s_[i_++]);
        if (!is_digit(d)) return std::unexpected(at_index(syntax::kInvalidNumber));
        while (auto q = peek()) {
            if (!is_digit(*q)) break;
            ++i_;
        }
    }
    if (!is_float) {
        if (positive) return Number::from_u64(sig);
        if (sig == 0) return Number::from_u64(0);  // -0 is the whole number 0
        if (sig <= static_cast<std::uint64_t>(INT64_MAX) + 1)
            return Number::from_i64(static_cast<std::int64_t>(0 - sig));
        // fall through: a negative integer beyond i64 is a double
    }
    const char* first = s_.data() + literal_start;
    const char* last = s_.data() + i_;
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
        std::string copy(first, last);
        d = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(d)) return std::unexpected(at_index(syntax::kNumberOutOfRange));
    } else if (r.ec != std::errc()) {
        return std::unexpected(at_index(syntax::kInvalidNumber));
    }
    return Number::from_f64(d);
}

Result<void> TextReader::ignore_number() {
    if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kInvalidNumber));
    unsigned char c = static_cast<unsigned char>(s_[i_++]);
    if (c == '0') {
        if (auto p = peek(); p && is_digit(*p)) return std::unexpected(at_peek(syntax::kInvalidNumber));
    } else if (c >= '1' && c <= '9') {
        while (auto p = peek()) {
            if (!is_digit(*p)) break;
            ++i_;
        }
    } else {
        return std::unexpected(at_index(syntax::kInvalidNumber));
    }
    if (auto p = peek(); p && *p == '.') {
        ++i_;
        bool digit = false;
        while (auto q = peek()) {
            if (!is_digit(*q)) break;
            ++i_;
            digit = true;
        }
        if (!digit) return std::unexpected(at_peek(syntax::kInvalidNumber));
    }
    if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
        ++i_;
        if (auto q = peek(); q && (*q == '+' || *q == '-')) ++i_;
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kInvalidNumber));
        unsigned char d = static_cast<unsigned char>(s_[i_++]);
        if (!is_digit(d)) return std::unexpected(at_index(syntax::kInvalidNumber));
        while (auto q = peek()) {
            if (!is_digit(*q)) break;
            ++i_;
        }
    }
    return {};
}

Error TextReader::invalid_type_here(std::string_view expected) {
    auto p = peek();
    std::string found;
    switch (p.value_or(0)) {
        case 'n': {
            ++i_;
            if (auto r = parse_ident("ull"); !r) return r.error();
            found = found_null();
            break;
        }
        case 't': {
            ++i_;
            if (auto r = parse_ident("rue"); !r) return r.error();
            found = found_bool(true);
            break;
        }
        case 'f': {
            ++i_;
            if (auto r = parse_ident("alse"); !r) return r.error();
            found = found_bool(false);
            break;
        }
        case '-': {
            ++i_;
            auto n = parse_number(false);
            if (!n) return n.error();
            found = describe(*n);
            break;
        }
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            auto n = parse_number(true);
            if (!n) return n.error();
            found = describe(*n);
            break;
        }
        case '"': {
            ++i_;
            auto s = parse_str();
            if (!s) return s.error();
            found = found_string(*s);
            break;
        }
        case '[': found = found_sequence(); break;
        case '{': found = found_map(); break;
        default: return at_peek(syntax::kExpectedValue);
    }
    return at_index(invalid_type(found, expected));
}

Result<std::string> TextReader::read_string(std::string_view expected) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p != '"') return std::unexpected(invalid_type_here(expected));
    ++i_;
    return parse_str();
}

Result<bool> TextReader::read_bool(std::string_view expected) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p == 't') {
        ++i_;
        if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
        return true;
    }
    if (*p == 'f') {
        ++i_;
        if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
        return false;
    }
    return std::unexpected(invalid_type_here(expected));
}

Result<Number> TextReader::read_number(std::string_view expected) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p == '-') {
        ++i_;
        return parse_number(false);
    }
    if (is_digit(*p)) return parse_number(true);
    return std::unexpected(invalid_type_here(expected));
}

Result<bool> TextReader::take_null() {
    auto p = skip_ws();
    if (!p || *p != 'n') return false;
    ++i_;
    if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
    return true;
}

Result<void> TextReader::enter() {
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return std::unexpected(at_peek(syntax::kRecursionLimit));
    }
    ++i_;
    return {};
}

Result<Compound> TextReader::begin(std::string_view expected) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p != '[' && *p != '{') return std::unexpected(invalid_type_here(expected));
    if (auto r = enter(); !r) return std::unexpected(r.error());
    return Compound{*p == '{' ? Form::object : Form::array};
}

Result<Compound> TextReader::begin_array(std::string_view expected) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p != '[') return std::unexpected(invalid_type_here(expected));
    if (auto r = enter(); !r) return std::unexpected(r.error());
    return Compound{Form::array};
}

Result<Compound> TextReader::begin_object(std::string_view expected) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p != '{') return std::unexpected(invalid_type_here(expected));
    if (auto r = enter(); !r) return std::unexpected(r.error());
    return Compound{Form::object};
}

Result<std::optional<std::string>> TextReader::next_key(Compound& c) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofObject));
    if (*p == '}') return std::optional<std::string>{};
    if (*p == ',' && !c.first) {
        ++i_;
        p = skip_ws();
    } else if (c.first) {
        c.first = false;
    } else {
        return std::unexpected(at_peek(syntax::kExpectedObjectCommaOrEnd));
    }
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p == '"') {
        ++i_;
        auto k = parse_str();
        if (!k) return std::unexpected(k.error());
        return std::optional<std::string>(std::move(*k));
    }
    if (*p == '}') return std::unexpected(at_peek(syntax::kTrailingComma));
    return std::unexpected(at_peek(syntax::kKeyMustBeString));
}

Result<void> TextReader::object_colon() {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofObject));
    if (*p != ':') return std::unexpected(at_peek(syntax::kExpectedColon));
    ++i_;
    return {};
}

Result<bool> TextReader::next_element(Compound& c) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofList));
    if (*p == ']') return false;
    if (*p == ',' && !c.first) {
        ++i_;
        p = skip_ws();
    } else if (c.first) {
        c.first = false;
    } else {
        return std::unexpected(at_peek(syntax::kExpectedListCommaOrEnd));
    }
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p == ']') return std::unexpected(at_peek(syntax::kTrailingComma));
    ++c.count;
    return true;
}

Result<void> TextReader::finish(const Compound& c, Result<void> inner) {
    ++remaining_depth_;
    Result<void> end;
    auto p = skip_ws();
    if (c.form == Form::array) {
        if (!p) {
            end = std::unexpected(at_peek(syntax::kEofList));
        } else if (*p == ']') {
            ++i_;
        } else if (*p == ',') {
            ++i_;
            auto q = skip_ws();
            end = std::unexpected(at_peek(q && *q == ']' ? syntax::kTrailingComma
                                                         : syntax::kTrailingCharacters));
        } else {
            end = std::unexpected(at_peek(syntax::kTrailingCharacters));
        }
    } else {
        if (!p) {
            end = std::unexpected(at_peek(syntax::kEofObject));
        } else if (*p == '}') {
            ++i_;
        } else if (*p == ',') {
            end = std::unexpected(at_peek(syntax::kTrailingComma));
        } else {
            end = std::unexpected(at_peek(syntax::kTrailingCharacters));
        }
    }
    if (!inner) {
        Error e = inner.error();
        fix(e);
        return std::unexpected(std::move(e));
    }
    return end;
}

Result<void> TextReader::end_of_input() {
    if (skip_ws()) return std::unexpected(at_peek(syntax::kTrailingCharacters));
    return {};
}

// Ignoring a value: only well-formedness is checked, at any depth, with one
// byte of stack per open bracket.
Result<void> TextReader::skip() {
    std::vector<char> stack;
    std::optional<char> enclosing;
    for (;;) {
        auto p = skip_ws();
        if (!p) return std::unexpected(at_peek(syntax::kEofValue));
        std::optional<char> frame;
        switch (*p) {
            case 'n': ++i_; if (auto r = parse_ident("ull"); !r) return r; break;
            case 't': ++i_; if (auto r = parse_ident("rue"); !r) return r; break;
            case 'f': ++i_; if (auto r = parse_ident("alse"); !r) return r; break;
            case '-': ++i_; if (auto r = ignore_number(); !r) return r; break;
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                if (auto r = ignore_number(); !r) return r;
                break;
            case '"': ++i_; if (auto r = ignore_str(); !r) return r; break;
            case '[': case '{':
                if (enclosing) stack.push_back(*enclosing);
                enclosing.reset();
                ++i_;
                frame = static_cast<char>(*p);
                break;
            default: return std::unexpected(at_peek(syntax::kExpectedValue));
        }
        bool accept_comma;
        char current;
        if (frame) {
            accept_comma = false;
            current = *frame;
        } else if (enclosing) {
            accept_comma = true;
            current = *enclosing;
            enclosing.reset();
        } else if (!stack.empty()) {
            accept_comma = true;
            current = stack.back();
            stack.pop_back();
        } else {
            return {};
        }
        for (;;) {
            auto q = skip_ws();
            if (!q) return std::unexpected(at_peek(current == '[' ? syntax::kEofList : syntax::kEofObject));
            if (*q == ',' && accept_comma) {
                ++i_;
                break;
            }
            if ((*q == ']' && current == '[') || (*q == '}' && current == '{')) {
                ++i_;
                if (stack.empty()) return {};
                current = stack.back();
                stack.pop_back();
                accept_comma = true;
                continue;
            }
            if (accept_comma)
                return std::unexpected(at_peek(current == '[' ? syntax::kExpectedListCommaOrEnd
                                                              : syntax::kExpectedObjectCommaOrEnd));
            break;
        }
        if (current == '{') {
            auto q = skip_ws();
            if (!q) return std::unexpected(at_peek(syntax::kEofObject));
            if (*q != '"') return std::unexpected(at_peek(syntax::kKeyMustBeString));
            ++i_;
            if (auto r = ignore_str(); !r) return r;
            auto c = skip_ws();
            if (!c) return std::unexpected(at_peek(syntax::kEofObject));
            if (*c != ':') return std::unexpected(at_peek(syntax::kExpectedColon));
            ++i_;
        }
        enclosing = current;
    }
}

// Building values and content: one loop with an explicit stack of open
// containers; a finished child is moved into its parent.
namespace {

struct ValueBuilder {
    using Out = Value;
    using ArrayT = Array;
    using ObjectT = Object;
    static Out make(Array&& a) { return Value(std::move(a)); }
    static Out make(Object&& o) { return Value(std::move(o)); }
    static Out make_null() { return Value(); }
    static Out make_bool(bool b) { return Value(b); }
    static Out make_number(Number n) { return Value(n); }
    static Out make_string(std::string&& s) { return Value(std::move(s)); }
    static void push(Array& a, Out&& v) { a.push_back(std::move(v)); }
    static void put(Object& o, std::string&& k, Out&& v) { o.set(std::move(k), std::move(v)); }
};

struct ContentBuilder {
    using Out = Content;
    using ArrayT = Content::Seq;
    using ObjectT = Content::Map;
    static Out make(Content::Seq&& a) { return Content(std::move(a)); }
    static Out make(Content::Map&& o) { return Content(std::move(o)); }
    static Out make_null() { return Content(); }
    static Out make_bool(bool b) { return Content(b); }
    static Out make_number(Number n) { return Content(n); }
    static Out make_string(std::string&& s) { return Content(std::move(s)); }
    static void push(Content::Seq& a, Out&& v) { a.push_back(std::move(v)); }
    static void put(Content::Map& o, std::string&& k, Out&& v) { o.emplace_back(std::move(k), std::move(v)); }
};

}  // namespace

template <class Builder>
Result<typename Builder::Out> TextReader::parse_tree() {
    using Out = typename Builder::Out;
    struct Frame {
        Compound c;
        typename Builder::ArrayT arr;
        typename Builder::ObjectT obj;
        std::string key;
    };
    std::vector<Frame> stack;
    // On error every open container is closed the way a recursive reader
    // would unwind: the depth counter comes back, the first error is kept.
    auto unwind = [&](Error e) -> Result<Out> {
        remaining_depth_ += static_cast<int>(stack.size());
        return std::unexpected(std::move(e));
    };

    Out done;
    bool have_done = false;
    for (;;) {
        // Read one value start.
        auto p = skip_ws();
        if (!p) return unwind(at_peek(syntax::kEofValue));
        bool opened = false;
        switch (*p) {
            case 'n': ++i_; if (auto r = parse_ident("ull"); !r) return unwind(r.error());
                done = Builder::make_null(); break;
            case 't': ++i_; if (auto r = parse_ident("rue"); !r) return unwind(r.error());
                done = Builder::make_bool(true); break;
            case 'f': ++i_; if (auto r = parse_ident("alse"); !r) return unwind(r.error());
                done = Builder::make_bool(false); break;
            case '-': {
                ++i_;
                auto n = parse_number(false);
                if (!n) return unwind(n.error());
                done = Builder::make_number(*n);
                break;
            }
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                auto n = parse_number(true);
                if (!n) return unwind(n.error());
                done = Builder::make_number(*n);
                break;
            }
            case '"': {
                ++i_;
                auto s = parse_str();
                if (!s) return unwind(s.error());
                done = Builder::make_string(std::move(*s));
                break;
            }
            case '[': case '{': {
                if (auto r = enter(); !r) return unwind(r.error());
                stack.push_back(Frame{Compound{*p == '{' ? Form::object : Form::array}, {}, {}, {}});
                opened = true;
                break;
            }
            default: return unwind(at_peek(syntax::kExpectedValue));
        }
        have_done = !opened;
        // Hand finished values to their parents and find where the next value goes.
        for (;;) {
            if (stack.empty()) return done;
            Frame& f = stack.back();
            if (have_done) {
                if (f.c.form == Form::array)
                    Builder::push(f.arr, std::move(done));
                else
                    Builder::put(f.obj, std::move(f.key), std::move(done));
                have_done = false;
            }
            if (f.c.form == Form::array) {
                auto more = next_element(f.c);
                if (!more) return unwind(more.error());
                if (*more) break;
                ++i_;  // the closing bracket
                ++remaining_depth_;
                done = Builder::make(std::move(f.arr));
            } else {
                auto k = next_key(f.c);
                if (!k) return unwind(k.error());
                if (*k) {
                    f.key = std::move(**k);
                    if (auto c = object_colon(); !c) return unwind(c.error());
                    break;
                }
                ++i_;
                ++remaining_depth_;
                done = Builder::make(std::move(f.obj));
            }
            stack.pop_back();
            have_done = true;
        }
    }
}

Result<Value> TextReader::read_value() { return parse_tree<ValueBuilder>(); }
Result<Content> TextReader::read_content() { return parse_tree<ContentBuilder>(); }

Result<Value> parse(std::string_view text) {
    TextReader r(text);
    auto v = r.read_value();
    if (!v) return v;
    if (auto e = r.end_of_input(); !e) return std::unexpected(e.error());
    return v;
}

Result<Content> parse_content(std::string_view text) {
    TextReader r(text);
    auto v = r.read_content();
    if (!v) return v;
    if (auto e = r.end_of_input(); !e) return std::unexpected(e.error());
    return v;
}

}  // namespace json

