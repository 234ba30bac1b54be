#pragma once
// The JSON value: null, boolean, the three number kinds kept apart (unsigned,
// negative and floating point, so 1 and 1.0 differ), strings, arrays and
// objects that keep their keys in insertion order.
//
// A value takes sixteen bytes: numbers and booleans in place, strings, arrays
// and objects each in one block of their own.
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
#include <vector>

#include "json/node_storage.hpp"
#include "json/number.hpp"

namespace json {

class Value;

namespace detail {
struct ValueNodes;
}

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
    friend struct detail::ValueNodes;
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
    Value(bool b) : s_(detail::kBoolTag, b, nullptr) {}
    Value(int i) : s_(Number::from_i64(i)) {}
    Value(long i) : s_(Number::from_i64(i)) {}
    Value(long long i) : s_(Number::from_i64(i)) {}
    Value(unsigned u) : s_(Number::from_u64(u)) {}
    Value(unsigned long u) : s_(Number::from_u64(u)) {}
    Value(unsigned long long u) : s_(Number::from_u64(u)) {}
    Value(double d) : s_(Number::from_f64(d)) {}
    Value(float f) : s_(Number::from_f64(static_cast<double>(f))) {}
    Value(Number n) : s_(n) {}
    Value(const char* s) : s_(detail::kStringTag, false, new std::string(s)) {}
    Value(std::string_view s) : s_(detail::kStringTag, false, new std::string(s)) {}
    Value(std::string s) : s_(detail::kStringTag, false, s.empty() ? nullptr : new std::string(std::move(s))) {}
    Value(Array a);
    Value(Object o);

    Value(const Value& o);
    // A moved-from string, array or object is left empty, of its type.
    Value(Value&& o) noexcept : s_(o.s_) { o.s_.rep.p = o.s_.tag() >= detail::kStringTag ? nullptr : o.s_.rep.p; }
    Value& operator=(const Value& o);
    Value& operator=(Value&& o) noexcept {
        detail::NodeStorage old = s_;
        s_ = o.s_;
        if (o.s_.tag() >= detail::kStringTag) o.s_.rep.p = nullptr;
        if (old.tag() >= detail::kStringTag) release(old);
        return *this;
    }
    // However deep a value was built, destroying it neither recurses nor allocates.
    ~Value() {
        if (s_.tag() >= detail::kStringTag) release(s_);
    }

    Type type() const { return kTypeOf[static_cast<std::uint8_t>(s_.tag())]; }
    bool is_null() const { return s_.tag() == detail::kNullTag; }
    bool is_bool() const { return s_.tag() == detail::kBoolTag; }
    bool is_number() const { return s_.tag() <= Number::Kind::f64; }
    bool is_string() const { return s_.tag() == detail::kStringTag; }
    bool is_array() const { return s_.tag() == detail::kListTag; }
    bool is_object() const { return s_.tag() == detail::kMapTag; }
    bool is_u64() const { return s_.tag() == Number::Kind::u64; }
    bool is_i64() const { return s_.tag() == Number::Kind::i64; }
    bool is_f64() const { return s_.tag() == Number::Kind::f64; }
    bool is_integer() const { return is_u64() || is_i64(); }

    bool as_bool() const { return check(detail::kBoolTag).rep.b; }
    const Number& number() const {
        if (!is_number()) bad_access();
        return s_.num;
    }
    // An empty string, array or object may own no block yet (a null pointer).
    const std::string& as_string() const { return held<std::string>(detail::kStringTag); }
    std::string& as_string() { return held<std::string>(detail::kStringTag); }
    const Array& as_array() const { return held<Array>(detail::kListTag); }
    Array& as_array() { return held<Array>(detail::kListTag); }
    const Object& as_object() const { return held<Object>(detail::kMapTag); }
    Object& as_object() { return held<Object>(detail::kMapTag); }

    // Convenience lookups that never throw.
    const Value* get(std::string_view key) const {
        return is_object() ? as_object().find(key) : nullptr;
    }
    Value* get(std::string_view key) { return is_object() ? as_object().find(key) : nullptr; }

    friend bool operator==(const Value& a, const Value& b);

private:
    friend struct detail::ValueNodes;
    static constexpr Type kTypeOf[8] = {Type::number, Type::number, Type::number, Type::null,
                                        Type::boolean, Type::string, Type::array,  Type::object};
    const detail::NodeStorage& check(Number::Kind tag) const {
        if (s_.tag() != tag) bad_access();
        return s_;
    }
    template <class T>
    const T& held(Number::Kind tag) const {
        const void* p = check(tag).rep.p;
        return p ? *static_cast<const T*>(p) : empty<T>();
    }
    template <class T>
    T& held(Number::Kind tag) {
        if (s_.tag() != tag) bad_access();
        if (!s_.rep.p) s_.rep.p = new T();
        return *static_cast<T*>(s_.rep.p);
    }
    template <class T>
    static const T& empty();
    [[noreturn]] static void bad_access();
    static void release(detail::NodeStorage s) noexcept;

    detail::NodeStorage s_;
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

namespace detail {
// Node access for destruction and for the reader.
struct ValueNodes {
    static NodeStorage& raw(Value& v) { return v.s_; }
    static NodeStorage* last(NodeStorage& s);
    static void pop(NodeStorage& s);
    static void free(NodeStorage& s);
    // A string value that owns s.
    static Value adopt(std::string* s) noexcept;
    // An object read in place: dst (a null value) takes a new empty object
    // with room for hint members, which are then added one by one, and
    // close_object settles repeated keys: a repeated key keeps its first
    // place and takes the later value.
    static Object* open_object(Value& dst, std::size_t hint);
    static Object::Entry& add_member(Object* o) { return o->entries_.emplace_back(); }
    static Object::Entry& last_member(Object* o) { return o->entries_.back(); }
    // dst holds o; an object left empty gives up its block. keys_apart: the
    // reader knows no key repeats (their key_bit all differ).
    static void close_object(Value& dst, Object* o, bool keys_apart = false);
    // One of 64 bits for a key: equal keys give the same bit.
    // (close_object settles repeated keys with the same bits.)
    static std::uint64_t key_bit(std::string_view k) { return std::uint64_t{1} << ((key_print(k) * 0x9E3779B1u) >> 26); }
    // Equal keys give equal prints; most different keys of one object do not.
    static std::uint32_t key_print(std::string_view k) {
        const std::size_t n = k.size();
        if (n == 0) return 0;
        const auto* p = reinterpret_cast<const unsigned char*>(k.data());
        return static_cast<std::uint32_t>(n) ^ (std::uint32_t{p[0]} << 16) ^ (std::uint32_t{p[n - 1]} << 24);
    }
};
}  // namespace detail

// The found-part of a type error for this value.
std::string describe(const Value& v);

}  // namespace json
