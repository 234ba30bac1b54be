#pragma once
// Buffered content: a JSON value read once and held as a tree in which object
// members stay in document order and a key that occurs twice is kept twice.
// Tagged unions take their tag out of it and read their body from the rest.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace json {

class Content {
public:
    using Seq = std::vector<Content>;
    using Map = std::vector<std::pair<std::string, Content>>;
    enum class Type : std::uint8_t { null, boolean, number, string, seq, map };

    Content() = default;
    Content(bool b) : v_(b) {}
    Content(Number n) : v_(n) {}
    Content(std::string s) : v_(std::move(s)) {}
    Content(Seq s) : v_(std::move(s)) {}
    Content(Map m) : v_(std::move(m)) {}

    Content(const Content&) = default;
    Content(Content&&) noexcept = default;
    Content& operator=(const Content&) = default;
    Content& operator=(Content&&) noexcept = default;
    // As for values: destroying deep content does not recurse.
    ~Content();

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is_null() const { return type() == Type::null; }
    bool as_bool() const { return std::get<bool>(v_); }
    const Number& number() const { return std::get<Number>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    Seq& as_seq() { return std::get<Seq>(v_); }
    const Seq& as_seq() const { return std::get<Seq>(v_); }
    Map& as_map() { return std::get<Map>(v_); }
    const Map& as_map() const { return std::get<Map>(v_); }

    friend bool operator==(const Content& a, const Content& b) { return a.v_ == b.v_; }

private:
    std::variant<std::monostate, bool, Number, std::string, Seq, Map> v_;
};

std::string describe(const Content& c);

// A value from content: a repeated key keeps its first place and takes the later value.
Value to_value(Content&& c);
// Content from a value (objects never repeat keys).
Content to_content(Value&& v);

}  // namespace json
