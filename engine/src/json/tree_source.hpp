/*
 * Walks a Value or Content tree through the same reading calls that TextReader has for text.
 * pending_ marks the node the next read applies to: next_key and next_element point it at a child,
 * and a begin call turns that child into a frame with a position of its own. Reads move data out
 * of the nodes in place and never change how many children an open container has. Every begin that
 * succeeds needs one finish, which drops the frame and rejects arrays with unread elements.
 */
#pragma once
// Reading records out of a tree the engine already holds: a JSON value or
// buffered content. The tree is consumed as it is read (strings are moved out).
// Messages carry no position. The two trees differ where their sources differ:
//  - a value names surplus array elements "fewer elements in array", content
//    names them "<n> elements in sequence";
//  - content may give a union's tag by its index, a value only by its name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/content.hpp"
#include "json/error.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"

namespace json {

namespace detail {
// These overloads give both node types one set of names, so TreeSource needs no branch on the kind
// of tree to inspect or step through it.
inline bool is_array(const Value& v) { return v.is_array(); }
inline bool is_array(const Content& c) { return c.type() == Content::Type::seq; }
inline bool is_object(const Value& v) { return v.is_object(); }
inline bool is_object(const Content& c) { return c.type() == Content::Type::map; }
inline bool is_null(const Value& v) { return v.is_null(); }
inline bool is_null(const Content& c) { return c.is_null(); }
inline bool is_string(const Value& v) { return v.is_string(); }
inline bool is_string(const Content& c) { return c.type() == Content::Type::string; }
inline bool is_bool(const Value& v) { return v.is_bool(); }
inline bool is_bool(const Content& c) { return c.type() == Content::Type::boolean; }
inline bool is_number(const Value& v) { return v.is_number(); }
inline bool is_number(const Content& c) { return c.type() == Content::Type::number; }
inline std::size_t array_size(const Value& v) { return v.as_array().size(); }
inline std::size_t array_size(const Content& c) { return c.as_seq().size(); }
inline std::size_t object_size(const Value& v) { return v.as_object().size(); }
inline std::size_t object_size(const Content& c) { return c.as_map().size(); }
inline Value* element(Value& v, std::size_t i) { return &v.as_array()[i]; }
inline Content* element(Content& c, std::size_t i) { return &c.as_seq()[i]; }
// Entries are reached by position because next_key moves keys out, after which a lookup by name
// could not be relied on. The pointers hold as long as the container is not resized.
inline std::pair<std::string*, Value*> entry(Value& v, std::size_t i) {
    auto& e = v.as_object().at(i);
    return {&e.first, &e.second};
}
inline std::pair<std::string*, Content*> entry(Content& c, std::size_t i) {
    auto& e = c.as_map()[i];
    return {&e.first, &e.second};
}
inline Value take_value(Value& v) { return std::move(v); }
// A node of the wanted kind is moved out whole; one of the other kind is handed to the conversion
// as an rvalue.
inline Value take_value(Content& c) { return to_value(std::move(c)); }
inline Content take_content(Value& v) { return to_content(std::move(v)); }
inline Content take_content(Content& c) { return std::move(c); }
}  // namespace detail

template <class Node>
class TreeSource {
public:
    static constexpr bool kText = false;
    static constexpr bool kIndexTags = std::is_same_v<Node, Content>;

    // Only the address is kept, so root must outlive the source. It is pending from the start, so
    // the first read or begin applies to the root itself.
    explicit TreeSource(Node& root) : pending_(&root) {}

    // There is no text position to add, so the error stays as it is.
    void fix(Error&) const {}

    // On a type mismatch the node is left intact. On success its string is moved out, so reading
    // the same node again would meet a moved-from string.
    Result<std::string> read_string(std::string_view expected) {
        Node& n = take();
        if (!detail::is_string(n)) return fail(invalid_type(describe(n), expected));
        return std::move(n.as_string());
    }
    Result<bool> read_bool(std::string_view expected) {
        Node& n = take();
        if (!detail::is_bool(n)) return fail(invalid_type(describe(n), expected));
        return n.as_bool();
    }
    Result<Number> read_number(std::string_view expected) {
        Node& n = take();
        if (!detail::is_number(n)) return fail(invalid_type(describe(n), expected));
        return n.number();
    }
    Result<bool> take_null() {
        if (detail::is_null(*pending_)) {
            take();
            return true;
        }
        return false;
    }
    // No walk is needed: the subtree stays in its parent, and the next next_key or next_element
    // points past it.
    Result<void> skip() {
        take();
        return {};
    }
    Result<Value> read_value() { return detail::take_value(take()); }

    // What the node ahead is, without taking it.
    bool ahead_string() const { return detail::is_string(*pending_); }
    bool ahead_object() const { return detail::is_object(*pending_); }
    // Ask only after ahead_object() has answered true; on a Value of another type the access
    // throws.
    std::size_t ahead_object_size() const { return detail::object_size(*pending_); }
    // The invalid-type error for the node ahead, which is taken.
    Error invalid_type_here(std::string_view expected) {
        Node& n = take();
        return Error{invalid_type(describe(n), expected), false};
    }
    Result<Content> read_content() { return detail::take_content(take()); }

    // The kind is tested before anything is opened, so a failed begin pushes no frame and must not
    // be followed by finish.
    Result<Compound> begin(std::string_view expected) {
        Node& n = *pending_;
        if (detail::is_object(n)) return open(Form::object);
        if (detail::is_array(n)) return open(Form::array);
        take();
        return fail(invalid_type(describe(n), expected));
    }
    Result<Compound> begin_array(std::string_view expected) {
        if (detail::is_array(*pending_)) return open(Form::array);
        Node& n = take();
        return fail(invalid_type(describe(n), expected));
    }
    Result<Compound> begin_object(std::string_view expected) {
        if (detail::is_object(*pending_)) return open(Form::object);
        Node& n = take();
        return fail(invalid_type(describe(n), expected));
    }
    // Gives the full size of the innermost open container, not what is left: after 2 of 5 elements
    // it still answers 5.
    std::optional<std::size_t> size_hint(const Compound&) const {
        const Frame& f = frames_.back();
        return detail::is_array(*f.node) ? detail::array_size(*f.node) : detail::object_size(*f.node);
    }
    // The position moves on before the value is read, so a caller may leave a value unread and
    // still get the following key. An empty optional marks the end.
    Result<std::optional<std::string>> next_key(Compound&) {
        Frame& f = frames_.back();
        if (f.pos >= detail::object_size(*f.node)) return std::optional<std::string>{};
        auto [k, v] = detail::entry(*f.node, f.pos++);
        pending_ = v;
        return std::optional<std::string>(std::move(*k));
    }
    // next_key has already pointed pending_ at the value, so there is nothing to step over.
    Result<void> colon() { return {}; }
    Result<bool> next_element(Compound& c) {
        Frame& f = frames_.back();
        if (f.pos >= detail::array_size(*f.node)) return false;
        pending_ = detail::element(*f.node, f.pos++);
        // Rises together with the frame's position; finish uses it in the Content message.
        ++c.count;
        return true;
    }
    Result<void> finish(const Compound& c, Result<void> inner) {
        // The frame goes before inner is looked at, so the parent is innermost again even when
        // reading failed.
        Frame f = frames_.back();
        frames_.pop_back();
        if (!inner) return inner;
        if (c.form == Form::array) {
            std::size_t size = detail::array_size(*f.node);
            // Only arrays are checked; unread object members pass. With 3 of 5 elements read, the
            // reported length is 5, and Content also names the 3 that were taken.
            if (f.pos < size) {
                if constexpr (std::is_same_v<Node, Content>)
                    return fail(invalid_length(size, elements_in_sequence(c.count)));
                else
                    return fail(invalid_length(size, "fewer elements in array"));
            }
        }
        return {};
    }

private:
    // One open container and the index of its next child.
    struct Frame {
        Node* node;
        std::size_t pos;
    };
    // Does not advance: pending_ stays on this node until the next key or element is asked for.
    Node& take() { return *pending_; }
    // The caller has checked that the pending node matches form. pending_ still points at the
    // container itself until its first child is requested.
    Result<Compound> open(Form form) {
        frames_.push_back(Frame{pending_, 0});
        return Compound{form};
    }

    Node* pending_;
    // Open containers, innermost last; the nodes belong to the tree, not to this stack.
    std::vector<Frame> frames_;
};

using ValueSource = TreeSource<Value>;
using ContentSource = TreeSource<Content>;

}  // namespace json
