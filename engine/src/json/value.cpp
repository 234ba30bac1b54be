#include "json/value.hpp"

#include <functional>

#include "json/error.hpp"

namespace json {

namespace {
constexpr std::size_t kIndexFrom = 16;  // objects this large get a hash index

std::size_t hash_key(std::string_view k) { return std::hash<std::string_view>{}(k); }
}  // namespace

Object::Object() = default;
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

void Object::rebuild_index() const {
    index_.clear();
    if (entries_.size() < kIndexFrom) return;
    std::size_t cap = 32;
    while (cap < entries_.size() * 2) cap <<= 1;
    index_.assign(cap, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) index_insert(i);
}

void Object::index_insert(std::size_t pos) const {
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = hash_key(entries_[pos].first) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(pos + 1);
}

std::size_t Object::index_of(std::string_view key) const {
    if (index_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].first == key) return i;
        return entries_.size();
    }
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = hash_key(key) & mask;
    while (index_[slot] != 0) {
        std::size_t pos = index_[slot] - 1;
        if (entries_[pos].first == key) return pos;
        slot = (slot + 1) & mask;
    }
    return entries_.size();
}

const Value* Object::find(std::string_view key) const {
    std::size_t i = index_of(key);
    return i < entries_.size() ? &entries_[i].second : nullptr;
}

Value* Object::find(std::string_view key) {
    std::size_t i = index_of(key);
    return i < entries_.size() ? &entries_[i].second : nullptr;
}

Value& Object::push_unique(std::string key, Value v) {
    entries_.emplace_back(std::move(key), std::move(v));
    if (!index_.empty()) {
        if (entries_.size() * 2 > index_.size())
            rebuild_index();
        else
            index_insert(entries_.size() - 1);
    } else if (entries_.size() >= kIndexFrom) {
        rebuild_index();
    }
    return entries_.back().second;
}

Value& Object::set(std::string key, Value v) {
    std::size_t i = index_of(key);
    if (i < entries_.size()) {
        entries_[i].second = std::move(v);
        return entries_[i].second;
    }
    return push_unique(std::move(key), std::move(v));
}

Value& Object::operator[](std::string_view key) {
    std::size_t i = index_of(key);
    if (i < entries_.size()) return entries_[i].second;
    return push_unique(std::string(key), Value());
}

std::unique_ptr<Value> Object::take(std::string_view key) {
    std::size_t i = index_of(key);
    if (i >= entries_.size()) return nullptr;
    auto out = std::make_unique<Value>(std::move(entries_[i].second));
    if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
    entries_.pop_back();
    if (!index_.empty() || entries_.size() >= kIndexFrom) rebuild_index();
    return out;
}

bool Object::remove(std::string_view key) { return take(key) != nullptr; }

void Object::clear() {
    entries_.clear();
    index_.clear();
}

bool operator==(const Object& a, const Object& b) { return a.entries_ == b.entries_; }

namespace {
bool is_container(const Value& v) { return v.is_array() || v.is_object(); }

// Moves the nested containers of v into out, leaving v shallow.
void take_children(Value& v, std::vector<Value>& out) {
    if (v.is_array()) {
        for (Value& c : v.as_array())
            if (is_container(c)) out.push_back(std::move(c));
    } else if (v.is_object()) {
        for (auto& e : v.as_object())
            if (is_container(e.second)) out.push_back(std::move(e.second));
    }
}

bool has_nested_container(const Value& v) {
    if (v.is_array()) {
        for (const Value& c : v.as_array())
            if (is_container(c)) return true;
    } else if (v.is_object()) {
        for (const auto& e : v.as_object())
            if (is_container(e.second)) return true;
    }
    return false;
}
}  // namespace

Value::~Value() {
    if (!has_nested_container(*this)) return;
    std::vector<Value> pending;
    take_children(*this, pending);
    while (!pending.empty()) {
        Value v = std::move(pending.back());
        pending.pop_back();
        take_children(v, pending);
    }
}

std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::u64: return found_unsigned(n.u);
        case Number::Kind::i64: return found_signed(n.i);
        case Number::Kind::f64: return found_float(n.d);
    }
    return {};
}

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::Type::null: return found_null();
        case Value::Type::boolean: return found_bool(v.as_bool());
        case Value::Type::number: return describe(v.number());
        case Value::Type::string: return found_string(v.as_string());
        case Value::Type::array: return found_sequence();
        case Value::Type::object: return found_map();
    }
    return {};
}

}  // namespace json
