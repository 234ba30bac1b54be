/*
 * Implements JSON objects and values: lookup and editing by key, copying, comparison, teardown,
 * and the steps by which a reader fills an object in place. An object's entries_ vector holds the
 * data, and index_ merely maps key hashes to positions in it, so code that moves entries must
 * bring the index up to date. Strings, arrays and objects sit in heap blocks owned through s_,
 * where a null pointer stands for an empty one. A reader calls open_object, adds members, then
 * calls close_object; until then keys may repeat and no index exists.
 */
#include "json/value.hpp"

#include <functional>
#include <variant>

#include "json/error.hpp"

namespace json {

namespace {
constexpr std::size_t kIndexFrom = 16;  // objects this large get a hash index

std::size_t hash_key(std::string_view k) { return std::hash<std::string_view>{}(k); }
}  // namespace

// Defaulted here because Value is still incomplete where Object is declared, and these members
// need its full definition.
Object::Object() = default;
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

// Can be const because index_ is mutable. Below kIndexFrom entries it leaves the index empty,
// which index_of takes as the sign to scan.
void Object::rebuild_index() const {
    index_.clear();
    if (entries_.size() < kIndexFrom) return;
    // The capacity is a power of two, so size - 1 works as a mask, and at least twice the entry
    // count: 16 entries get 32 slots, 17 get 64.
    std::size_t cap = 32;
    while (cap < entries_.size() * 2) cap <<= 1;
    index_.assign(cap, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) index_insert(i);
}

// Linear probing from the hashed slot. It needs a free slot to stop at and does not look for an
// equal key. Positions are stored plus one so that 0 can mean free.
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
    // At most half the slots are in use, so the probe for an absent key always reaches a free one.
    while (index_[slot] != 0) {
        std::size_t pos = index_[slot] - 1;
        if (entries_[pos].first == key) return pos;
        slot = (slot + 1) & mask;
    }
    return entries_.size();
}

// The pointer holds until an entry is added or removed, as either may move the entries.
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
        // Keeps the index at most half full: the 17th entry makes 34 > 32 and rebuilds it with 64
        // slots, while the 18th is simply inserted.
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
        // Only the value changes; the stored key and its position stay, so the index remains
        // right.
        entries_[i].second = std::move(v);
        return entries_[i].second;
    }
    return push_unique(std::move(key), std::move(v));
}

Value& Object::operator[](std::string_view key) {
    std::size_t i = index_of(key);
    if (i < entries_.size()) return entries_[i].second;
    // The key is copied into a string only when it has to be inserted.
    return push_unique(std::string(key), Value());
}

std::unique_ptr<Value> Object::take(std::string_view key) {
    std::size_t i = index_of(key);
    if (i >= entries_.size()) return nullptr;
    // The value is moved out first, since the last entry may overwrite its place next. Taking b
    // from a, b, c, d leaves a, d, c.
    auto out = std::make_unique<Value>(std::move(entries_[i].second));
    // Skipped when the entry is itself the last, which would be a move onto itself.
    if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
    entries_.pop_back();
    // Positions have changed, and clearing one slot could cut a probe chain, so the whole index is
    // built anew. Falling to 15 entries drops it.
    if (!index_.empty() || entries_.size() >= kIndexFrom) rebuild_index();
    return out;
}

bool Object::remove(std::string_view key) { return take(key) != nullptr; }

void Object::clear() {
    entries_.clear();
    index_.clear();
}

// Compares entries in order, so the same members in another order are unequal. The index plays no
// part.
bool operator==(const Object& a, const Object& b) { return a.entries_ == b.entries_; }

// Empty containers without reserved room take no block.
Value::Value(Array a)
    : s_(detail::kListTag, false, a.capacity() == 0 ? nullptr : new Array(std::move(a))) {}
// Tests for emptiness, not capacity, so room reserved in an empty object is given up, unlike that
// of an array.
Value::Value(Object o) : s_(detail::kMapTag, false, o.empty() ? nullptr : new Object(std::move(o))) {}

template <class T>
const T& Value::empty() {
    // One shared constant per type, which the const accessors return when a value owns no block,
    // so that reading never allocates.
    static const T none;
    return none;
}
// The template body is visible only here, so the types the accessors use are instantiated for
// other source files.
template const std::string& Value::empty<std::string>();
template const Array& Value::empty<Array>();
template const Object& Value::empty<Object>();


Value::Value(const Value& o) : s_(detail::copy_node<Array, Object>(o.s_)) {}

Value& Value::operator=(const Value& o) {
    if (this != &o) {
        // The copy is complete before s_ changes, so a copy that throws leaves this value as it
        // was. The old block goes last, because o may lie inside it, as when a value is assigned
        // one of its own elements.
        detail::NodeStorage fresh = detail::copy_node<Array, Object>(o.s_);
        detail::NodeStorage old = s_;
        s_ = fresh;
        if (old.tag() >= detail::kStringTag) release(old);
    }
    return *this;
}

void Value::bad_access() { throw std::bad_variant_access(); }

bool operator==(const Value& a, const Value& b) {
    // Tags, not types, are compared, because the three number kinds share one type: 1 and 1.0 stop
    // here.
    if (a.s_.tag() != b.s_.tag()) return false;
    switch (a.type()) {
        case Value::Type::null: return true;
        case Value::Type::boolean: return a.s_.rep.b == b.s_.rep.b;
        case Value::Type::number: return a.s_.num == b.s_.num;
        case Value::Type::string: return a.as_string() == b.as_string();
        // The const accessors make a null block compare equal to an allocated empty one.
        case Value::Type::array: return a.as_array() == b.as_array();
        case Value::Type::object: return a.as_object() == b.as_object();
    }
    return false;
}

namespace detail {
// s must be an array or object. Null means there is no child left, whether the block is absent or
// merely empty.
NodeStorage* ValueNodes::last(NodeStorage& s) {
    if (s.rep.p == nullptr) return nullptr;
    if (s.tag() == kListTag) {
        auto& a = *static_cast<Array*>(s.rep.p);
        return a.empty() ? nullptr : &a.back().s_;
    }
    auto& e = static_cast<Object*>(s.rep.p)->entries_;
    return e.empty() ? nullptr : &e.back().second.s_;
}

// Leaves an object's index untouched, so it suits only objects that are being torn down.
void ValueNodes::pop(NodeStorage& s) {
    if (s.tag() == kListTag)
        static_cast<Array*>(s.rep.p)->pop_back();
    else
        static_cast<Object*>(s.rep.p)->entries_.pop_back();
}

void ValueNodes::free(NodeStorage& s) {
    if (s.tag() == kListTag)
        delete static_cast<Array*>(s.rep.p);
    else
        delete static_cast<Object*>(s.rep.p);
}

Object* ValueNodes::open_object(Value& dst, std::size_t hint) {
    // Held by a unique_ptr while reserve may throw. dst is then overwritten without a release, so
    // it must own no block.
    auto held = std::make_unique<Object>();
    held->entries_.reserve(hint);
    Object* o = held.release();
    dst.s_ = NodeStorage(kMapTag, false, o);
    return o;
}

void ValueNodes::close_object(Value& dst, Object* o, bool keys_apart) {
    auto& e = o->entries_;
    const std::size_t n = e.size();
    // An empty object is stored as a null pointer, and o is dangling after this.
    if (n == 0) {
        delete o;
        dst.s_ = NodeStorage(kMapTag, false, nullptr);
        return;
    }
    if (n < kIndexFrom && keys_apart) {
        // Nothing to settle.
    } else if (n < kIndexFrom) {
        // A key whose bit in seen is clear is new without looking further.
        std::uint32_t prints[kIndexFrom];
        std::uint64_t seen = 0;
        std::size_t m = 0;  // entries kept, in place
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint32_t print = key_print(e[j].first);
            // The top six bits of the 32-bit product pick one of 64 bits. Two different keys may
            // share a bit, which only costs a scan that finds nothing.
            const std::uint64_t bit = std::uint64_t{1} << ((print * 0x9E3779B1u) >> 26);
            std::size_t k = m;
            if (seen & bit)
                for (k = 0; k < m; ++k)
                    if (prints[k] == print && e[k].first == e[j].first) break;
            if (k < m) {
                // Reading a:1, b:2, a:3 finds the third key at k = 0, so the result is a:3, b:2
                // and the surplus entry is erased below.
                e[k].second = std::move(e[j].second);
            } else {
                seen |= bit;
                prints[m] = print;
                // Until the first repeat m equals j, and the test avoids moving an entry onto
                // itself.
                if (m != j) e[m] = std::move(e[j]);
                ++m;
            }
        }
        if (m != n) e.erase(e.begin() + static_cast<std::ptrdiff_t>(m), e.end());
    } else {
        // Large objects are emptied and refilled through set, which finds repeats by the index it
        // builds on the way. e refers to entries_, so the fresh vector is the object's own.
        std::vector<Object::Entry> read = std::move(e);
        e = std::vector<Object::Entry>();
        e.reserve(read.size());
        for (auto& [key, value] : read) o->set(std::move(key), std::move(value));
    }
    // Room asked for beyond what was read goes back.
    if (e.capacity() > e.size() + e.size() / 4 + 1) e.shrink_to_fit();
}

// Takes ownership: s must come from new, as release deletes it.
Value ValueNodes::adopt(std::string* s) noexcept {
    Value v;
    v.s_ = NodeStorage(kStringTag, false, s);
    return v;
}

namespace {
// Values pop a container's trailing leaves straight from its vector.
struct ValueTree : ValueNodes {
    // Pops trailing children that have none of their own and returns the first that does, for the
    // caller to empty first. Popping that one here would make its destructor tear down a whole
    // subtree. Null means s has no children left.
    static NodeStorage* pop_leaves(NodeStorage& s) noexcept {
        if (s.rep.p == nullptr) return nullptr;
        if (s.tag() == kListTag) {
            auto& a = *static_cast<Array*>(s.rep.p);
            while (!a.empty()) {
                NodeStorage& last = raw(a.back());
                if (is_container_tag(last.tag()) && ValueNodes::last(last)) return &last;
                a.pop_back();
            }
        } else {
            auto* o = static_cast<Object*>(s.rep.p);
            while (!o->empty()) {
                NodeStorage& last = raw(o->at(o->size() - 1).second);
                if (is_container_tag(last.tag()) && ValueNodes::last(last)) return &last;
                pop(s);
            }
        }
        return nullptr;
    }
};
}  // namespace
}  // namespace detail

// Callers pass only storage tagged string or above; any other tag would be treated as a container.
// A null string pointer is harmless to delete.
void Value::release(detail::NodeStorage s) noexcept {
    if (s.tag() == detail::kStringTag)
        delete static_cast<std::string*>(s.rep.p);
    else
        detail::destroy_tree<detail::ValueTree>(s);
}

std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::u64: return found_unsigned(n.u);
        case Number::Kind::i64: return found_signed(n.i);
        case Number::Kind::f64: return found_float(n.d);
    }
    return {};
}

// Arrays and objects are described by kind alone, while booleans, numbers and strings pass their
// value on to the message.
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
