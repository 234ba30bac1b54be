/*
 * Implements the ownership, comparison and conversion of buffered content trees. A node owns at
 * most one heap block, a string, sequence or map, and a null pointer stands for an empty one, so
 * code here must accept both forms. The conversions to and from Value take the source apart: a
 * shallow step makes each node, moving strings out and leaving containers empty, and a stack of
 * source and target pairs then fills those containers.
 */
#include "json/content.hpp"

#include <variant>

#include "json/error.hpp"

namespace json {

// Empty containers without reserved room take no block.
Content::Content(Seq s) : s_(detail::kListTag, false, s.capacity() == 0 ? nullptr : new Seq(std::move(s))) {}
// Capacity is tested rather than size, so that room reserved in a still empty map is kept.
Content::Content(Map m) : s_(detail::kMapTag, false, m.capacity() == 0 ? nullptr : new Map(std::move(m))) {}

// What const accessors return for a null pointer, so that reading never allocates. One object per
// type is shared by all nodes; the non-const accessors allocate a block of their own instead,
// since callers may write to it.
template <class T>
const T& Content::empty() {
    static const T none;
    return none;
}
// The template body is visible only here, while the accessors in the header call it from other
// sources, so each held type is instantiated explicitly.
template const std::string& Content::empty<std::string>();
template const Content::Seq& Content::empty<Content::Seq>();
template const Content::Map& Content::empty<Content::Map>();


Content::Content(const Content& o) : s_(detail::copy_node<Content::Seq, Content::Map>(o.s_)) {}

Content& Content::operator=(const Content& o) {
    if (this != &o) {
        // The copy is finished before anything is released. If it throws, the target is unchanged,
        // and o may be a part of the target, as in c = c.as_seq()[0].
        detail::NodeStorage fresh = detail::copy_node<Content::Seq, Content::Map>(o.s_);
        detail::NodeStorage old = s_;
        s_ = fresh;
        if (old.tag() >= detail::kStringTag) release(old);
    }
    return *this;
}

void Content::bad_access() { throw std::bad_variant_access(); }

// Stricter than deep_equal: maps compare as lists of pairs, so member order and repeated keys
// count. An empty container equals another whether or not either owns a block.
bool operator==(const Content& a, const Content& b) {
    if (a.s_.tag() != b.s_.tag()) return false;
    switch (a.type()) {
        case Content::Type::null: return true;
        case Content::Type::boolean: return a.s_.rep.b == b.s_.rep.b;
        case Content::Type::number: return a.s_.num == b.s_.num;
        case Content::Type::string: return a.as_string() == b.as_string();
        case Content::Type::seq: return a.as_seq() == b.as_seq();
        case Content::Type::map: return a.as_map() == b.as_map();
    }
    return false;
}


// Takes over the block of s, whose tag must be kStringTag or above. A null pointer is fine, as
// deleting it does nothing. Strings have no children and skip the tree walk.
void Content::release(detail::NodeStorage s) noexcept {
    if (s.tag() == detail::kStringTag)
        delete static_cast<std::string*>(s.rep.p);
    else
        detail::destroy_tree<detail::ContentNodes>(s);
}

std::string describe(const Content& c) {
    switch (c.type()) {
        case Content::Type::null: return found_null();
        case Content::Type::boolean: return found_bool(c.as_bool());
        case Content::Type::number: return describe(c.number());
        case Content::Type::string: return found_string(c.as_string());
        case Content::Type::seq: return found_sequence();
        case Content::Type::map: return found_map();
    }
    return {};
}

// Both conversions walk with an explicit stack so that deep trees cannot
// overflow the call stack.
namespace {
// A container still to be filled: dst already has the type matching src but no elements.
struct ToValueFrame {
    Content* src;
    Value* dst;
};
struct ToContentFrame {
    Value* src;
    Content* dst;
};

// Moves a string out but leaves c its type, which the callers test again afterwards to find the
// containers.
Value shallow_value(Content& c) {
    switch (c.type()) {
        case Content::Type::null: return Value();
        case Content::Type::boolean: return Value(c.as_bool());
        case Content::Type::number: return Value(c.number());
        case Content::Type::string: return Value(std::move(c.as_string()));
        case Content::Type::seq: return Value(Array{});
        case Content::Type::map: return Value(Object{});
    }
    return Value();
}

Content shallow_content(Value& v) {
    switch (v.type()) {
        case Value::Type::null: return Content();
        case Value::Type::boolean: return Content(v.as_bool());
        case Value::Type::number: return Content(v.number());
        case Value::Type::string: return Content(std::move(v.as_string()));
        case Value::Type::array: return Content(Content::Seq{});
        case Value::Type::object: return Content(Content::Map{});
    }
    return Content();
}
}  // namespace

Value to_value(Content&& root) {
    Value out = shallow_value(root);
    std::vector<ToValueFrame> stack{{&root, &out}};
    while (!stack.empty()) {
        ToValueFrame f = stack.back();
        stack.pop_back();
        if (f.src->type() == Content::Type::seq) {
            auto& seq = f.src->as_seq();
            auto& arr = f.dst->as_array();
            arr.reserve(seq.size());
            for (auto& e : seq) arr.push_back(shallow_value(e));
            // Children are queued in a second pass, once arr has its final size, because growing
            // it could move the elements the frames point to.
            for (std::size_t i = 0; i < seq.size(); ++i)
                if (seq[i].type() == Content::Type::seq || seq[i].type() == Content::Type::map)
                    stack.push_back({&seq[i], &arr[i]});
        } else if (f.src->type() == Content::Type::map) {
            auto& map = f.src->as_map();
            auto& obj = f.dst->as_object();
            // The object is complete before any child is visited, so slot
            // addresses stay put; a repeated key takes its last occurrence.
            std::vector<Content*> source_of;
            // source_of[i] is the content whose value ended up in slot i of obj. With
            // {"a":[1],"b":2,"a":[3]} the second "a" overwrites slot 0 and source_of[0], so only
            // [3] is walked and the result is {"a":[3],"b":2}.
            source_of.reserve(map.size());
            for (auto& [k, e] : map) {
                std::size_t pos = obj.index_of(k);
                if (pos == obj.size()) {
                    obj.push_unique(std::move(k), shallow_value(e));
                    source_of.push_back(&e);
                } else {
                    obj.at(pos).second = shallow_value(e);
                    source_of[pos] = &e;
                }
            }
            for (std::size_t i = 0; i < source_of.size(); ++i) {
                Content* e = source_of[i];
                if (e->type() == Content::Type::seq || e->type() == Content::Type::map)
                    stack.push_back({e, &obj.at(i).second});
            }
        }
    }
    return out;
}

Content to_content(Value&& root) {
    Content out = shallow_content(root);
    std::vector<ToContentFrame> stack{{&root, &out}};
    while (!stack.empty()) {
        ToContentFrame f = stack.back();
        stack.pop_back();
        if (f.src->is_array()) {
            auto& arr = f.src->as_array();
            auto& seq = f.dst->as_seq();
            seq.reserve(arr.size());
            for (auto& e : arr) seq.push_back(shallow_content(e));
            for (std::size_t i = 0; i < arr.size(); ++i)
                if (arr[i].is_array() || arr[i].is_object()) stack.push_back({&arr[i], &seq[i]});
        } else if (f.src->is_object()) {
            auto& obj = f.src->as_object();
            auto& map = f.dst->as_map();
            map.reserve(obj.size());
            // Keys do not repeat in an object, so member i of obj becomes entry i of map. The loop
            // below relies on that, and reads obj by position since its keys have been given away.
            for (auto& [k, e] : obj) map.emplace_back(std::move(k), shallow_content(e));
            for (std::size_t i = 0; i < obj.size(); ++i) {
                Value& e = obj.at(i).second;
                if (e.is_array() || e.is_object()) stack.push_back({&e, &map[i].second});
            }
        }
    }
    return out;
}

}  // namespace json
