#pragma once
// Buffered content: a JSON value read once and held as a tree in which object
// members stay in document order and a key that occurs twice is kept twice.
// Tagged unions take their tag out of it and read their body from the rest.

#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace json {

namespace detail {
struct ContentNodes;
}

class Content {
public:
    using Seq = std::vector<Content>;
    using Map = std::vector<std::pair<std::string, Content>>;
    enum class Type : std::uint8_t { null, boolean, number, string, seq, map };

    Content() = default;
    Content(bool b) : s_(detail::kBoolTag, b, nullptr) {}
    Content(Number n) : s_(n) {}
    Content(std::string s) : s_(detail::kStringTag, false, new std::string(std::move(s))) {}
    Content(Seq s);
    Content(Map m);

    Content(const Content& o);
    // A moved-from string, sequence or map is left empty, of its type.
    Content(Content&& o) noexcept : s_(o.s_) { o.s_.rep.p = o.s_.tag() >= detail::kStringTag ? nullptr : o.s_.rep.p; }
    Content& operator=(const Content& o);
    Content& operator=(Content&& o) noexcept {
        detail::NodeStorage old = s_;
        s_ = o.s_;
        if (o.s_.tag() >= detail::kStringTag) o.s_.rep.p = nullptr;
        if (old.tag() >= detail::kStringTag) release(old);
        return *this;
    }
    // As for values: destroying deep content neither recurses nor allocates.
    ~Content() {
        if (s_.tag() >= detail::kStringTag) release(s_);
    }

    Type type() const { return kTypeOf[static_cast<std::uint8_t>(s_.tag())]; }
    bool is_null() const { return s_.tag() == detail::kNullTag; }
    bool as_bool() const { return check(detail::kBoolTag).rep.b; }
    const Number& number() const {
        if (s_.tag() > Number::Kind::f64) bad_access();
        return s_.num;
    }
    // An empty string, sequence or map may own no block yet (a null pointer).
    std::string& as_string() { return held<std::string>(detail::kStringTag); }
    const std::string& as_string() const { return held<std::string>(detail::kStringTag); }
    Seq& as_seq() { return held<Seq>(detail::kListTag); }
    const Seq& as_seq() const { return held<Seq>(detail::kListTag); }
    Map& as_map() { return held<Map>(detail::kMapTag); }
    const Map& as_map() const { return held<Map>(detail::kMapTag); }

    friend bool operator==(const Content& a, const Content& b);

private:
    friend struct detail::ContentNodes;
    static constexpr Type kTypeOf[8] = {Type::number, Type::number, Type::number, Type::null,
                                        Type::boolean, Type::string, Type::seq,    Type::map};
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

namespace detail {
// Node access for destruction and for the reader.
struct ContentNodes {
    static NodeStorage& raw(Content& c) { return c.s_; }
    static NodeStorage* last(NodeStorage& s) {
        if (s.rep.p == nullptr) return nullptr;
        if (s.tag() == kListTag) {
            auto& a = *static_cast<Content::Seq*>(s.rep.p);
            return a.empty() ? nullptr : &a.back().s_;
        }
        auto& m = *static_cast<Content::Map*>(s.rep.p);
        return m.empty() ? nullptr : &m.back().second.s_;
    }
    static void pop(NodeStorage& s) {
        if (s.tag() == kListTag)
            static_cast<Content::Seq*>(s.rep.p)->pop_back();
        else
            static_cast<Content::Map*>(s.rep.p)->pop_back();
    }
    static void free(NodeStorage& s) {
        if (s.tag() == kListTag)
            delete static_cast<Content::Seq*>(s.rep.p);
        else
            delete static_cast<Content::Map*>(s.rep.p);
    }
};
}  // namespace detail

std::string describe(const Content& c);

// A value from content: a repeated key keeps its first place and takes the later value.
Value to_value(Content&& c);
// Content from a value (objects never repeat keys).
Content to_content(Value&& v);

}  // namespace json
