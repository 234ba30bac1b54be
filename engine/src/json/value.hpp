#pragma once
// The JSON value: null, boolean, the three number kinds kept apart (unsigned,
// negative and floating point, so 1 and 1.0 differ), strings, arrays and
// objects that keep their keys in insertion order.
//
// Object rules: setting an existing key keeps its place, a new key goes last,
// removing a key moves the last key into the freed place. Large objects keep a
// hash index so that lookups and building stay linear.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value;

struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 };
    Kind kind = Kind::u64;
    union {
        std::uint64_t u;
        std::int64_t i;
        double d;
    };
    Number() : u(0) {}
    static Number from_u64(std::uint64_t v) { Number n; n.kind = Kind::u64; n.u = v; return n; }
    static Number from_i64(std::int64_t v) {
        if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
        Number n; n.kind = Kind::i64; n.i = v; return n;
    }
    static Number from_f64(double v) { Number n; n.kind = Kind::f64; n.d = v; return n; }
    double as_double() const {
        switch (kind) {
            case Kind::u64: return static_cast<double>(u);
            case Kind::i64: return static_cast<double>(i);
            case Kind::f64: return d;
        }
        return 0;
    }
    friend bool operator==(const Number& a, const Number& b) {
        if (a.kind != b.kind) return false;
        switch (a.kind) {
            case Kind::u64: return a.u == b.u;
            case Kind::i64: return a.i == b.i;
            case Kind::f64: return a.d == b.d;
        }
        return false;
    }
};

// "What was met" in a type error.
std::string describe(const Number& n);

using Array = std::vector<Value>;

class Object {
public:
    using Entry = std::pair<std::string, Value>;

    Object();
    Object(const Object&);
    Object(Object&&) noexcept;
    Object& operator=(const Object&);
    Object& operator=(Object&&) noexcept;
    ~Object();

    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    std::size_t size() const;
    bool empty() const;
    void reserve(std::size_t n);

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Position of key, or size() when absent.
    std::size_t index_of(std::string_view key) const;

    // Sets key: an existing key keeps its place and takes the value.
    Value& set(std::string key, Value v);
    // Appends without looking for the key; the caller knows it is new.
    Value& push_unique(std::string key, Value v);
    // Removes key, moving the last entry into its place; false when absent.
    bool remove(std::string_view key);
    // Removes key and returns its value (the last entry fills the gap).
    std::unique_ptr<Value> take(std::string_view key);
    void clear();

    Value& operator[](std::string_view key);  // inserts null when absent

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    const Entry& at(std::size_t i) const;
    Entry& at(std::size_t i);

    friend bool operator==(const Object& a, const Object& b);

private:
    void rebuild_index() const;
    void index_insert(std::size_t pos) const;
    std::vector<Entry> entries_;
    mutable std::vector<std::uint32_t> index_;  // open addressing; slot holds position+1
};

class Value {
public:
    enum class Type : std::uint8_t { null, boolean, number, string, array, object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(Number::from_i64(i)) {}
    Value(long i) : v_(Number::from_i64(i)) {}
    Value(long long i) : v_(Number::from_i64(i)) {}
    Value(unsigned u) : v_(Number::from_u64(u)) {}
    Value(unsigned long u) : v_(Number::from_u64(u)) {}
    Value(unsigned long long u) : v_(Number::from_u64(u)) {}
    Value(double d) : v_(Number::from_f64(d)) {}
    Value(float f) : v_(Number::from_f64(static_cast<double>(f))) {}
    Value(Number n) : v_(n) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    // Takes nested containers apart one at a time, so that however deep a
    // value was built, destroying it does not recurse.
    ~Value();

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is_null() const { return type() == Type::null; }
    bool is_bool() const { return type() == Type::boolean; }
    bool is_number() const { return type() == Type::number; }
    bool is_string() const { return type() == Type::string; }
    bool is_array() const { return type() == Type::array; }
    bool is_object() const { return type() == Type::object; }
    bool is_u64() const { return is_number() && number().kind == Number::Kind::u64; }
    bool is_i64() const { return is_number() && number().kind == Number::Kind::i64; }
    bool is_f64() const { return is_number() && number().kind == Number::Kind::f64; }
    bool is_integer() const { return is_u64() || is_i64(); }

    bool as_bool() const { return std::get<bool>(v_); }
    const Number& number() const { return std::get<Number>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // Convenience lookups that never throw.
    const Value* get(std::string_view key) const {
        return is_object() ? as_object().find(key) : nullptr;
    }
    Value* get(std::string_view key) { return is_object() ? as_object().find(key) : nullptr; }

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline void Object::reserve(std::size_t n) { entries_.reserve(n); }
inline Object::iterator Object::begin() { return entries_.begin(); }
inline Object::iterator Object::end() { return entries_.end(); }
inline Object::const_iterator Object::begin() const { return entries_.begin(); }
inline Object::const_iterator Object::end() const { return entries_.end(); }
inline const Object::Entry& Object::at(std::size_t i) const { return entries_[i]; }
inline Object::Entry& Object::at(std::size_t i) { return entries_[i]; }

// The found-part of a type error for this value.
std::string describe(const Value& v);

}  // namespace json
