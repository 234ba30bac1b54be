#pragma once
// The sixteen bytes of one tree node (a value or buffered content): a number
// held in place, or a type tag beside a boolean or a pointer to the string,
// list or map the node owns. The tag shares its byte with the number's kind,
// so tags 0-2 are numbers of that kind and the other types follow.

#include <cstdint>

#include <string>

#include "json/number.hpp"

namespace json::detail {

inline constexpr Number::Kind kNullTag = static_cast<Number::Kind>(3);
inline constexpr Number::Kind kBoolTag = static_cast<Number::Kind>(4);
inline constexpr Number::Kind kStringTag = static_cast<Number::Kind>(5);
inline constexpr Number::Kind kListTag = static_cast<Number::Kind>(6);
inline constexpr Number::Kind kMapTag = static_cast<Number::Kind>(7);

struct NodeRep {
    Number::Kind tag;  // first, like Number::kind: readable whichever member is active
    bool b;
    void* p;
};

union NodeStorage {
    Number num;
    NodeRep rep;
    NodeStorage() : rep{kNullTag, false, nullptr} {}
    explicit NodeStorage(Number n) : num(n) {}
    NodeStorage(Number::Kind tag, bool b, void* p) : rep{tag, b, p} {}
    Number::Kind tag() const { return rep.tag; }
};
static_assert(sizeof(NodeStorage) == 16);

inline bool is_container_tag(Number::Kind t) { return t == kListTag || t == kMapTag; }

// Pops the trailing leaves of the container s (scalars and empty containers)
// and gives its last child once that is a non-empty container, or null once
// s is empty.
template <class P>
NodeStorage* pop_leaves(NodeStorage& s) noexcept {
    while (NodeStorage* last = P::last(s)) {
        if (is_container_tag(last->tag()) && P::last(*last)) return last;
        P::pop(s);
    }
    return nullptr;
}

// Frees a list or map node and everything below it without recursing and
// without allocating: going down, the parent's last slot is turned into the
// link back up (pointer reversal), and comes back out when its child is gone.
// P::last(s) gives the storage of the last child of the container s, or null
// when it is empty; P::pop(s) destroys that child (a scalar or an empty
// container); P::free(s) deletes the empty container. P may bring a faster
// pop_leaves of its own.
template <class P>
void destroy_tree(NodeStorage root) noexcept {
    NodeStorage cur = root;
    NodeStorage up;  // null: cur is the root
    for (;;) {
        NodeStorage* down;
        if constexpr (requires { P::pop_leaves(cur); })
            down = P::pop_leaves(cur);
        else
            down = pop_leaves<P>(cur);
        if (down) {
            NodeStorage child = *down;
            *down = up;
            up = cur;
            cur = child;
            continue;
        }
        P::free(cur);
        if (up.tag() == kNullTag) return;
        cur = up;
        NodeStorage* link = P::last(cur);
        up = *link;
        *link = NodeStorage();
        P::pop(cur);
    }
}

// A deep copy of one node: the string, list or map it owns is copied (and
// copies its children through their own copy constructors); empty and plain
// nodes are copied as they are.
template <class List, class Map>
NodeStorage copy_node(const NodeStorage& s) {
    const auto t = s.tag();
    if (t >= kStringTag && s.rep.p == nullptr) return s;
    if (t == kStringTag) return {t, false, new std::string(*static_cast<const std::string*>(s.rep.p))};
    if (t == kListTag) return {t, false, new List(*static_cast<const List*>(s.rep.p))};
    if (t == kMapTag) return {t, false, new Map(*static_cast<const Map*>(s.rep.p))};
    return s;
}

}  // namespace json::detail
