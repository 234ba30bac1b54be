/*
 * Decides whether two JSON documents are equal, the first given as a tree, the second as a tree or
 * as text. Two trees are walked in pairs of nodes, while a text is matched against the tree by a
 * TextReader. If the first document's own text is at hand, a byte comparison runs before that and
 * leaves to the reader only what it cannot settle.
 */
#include "json/compare.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "json/text_reader.hpp"

namespace json {

bool deep_equal(const Value& a, const Value& b) {
    std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
    // Pending pairs wait in a vector, so deep nesting does not use up the call stack. They point
    // into a and b, which must not change meanwhile.
    while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        if (x->type() != y->type()) return false;
        switch (x->type()) {
            case Value::Type::null: break;
            case Value::Type::boolean:
                if (x->as_bool() != y->as_bool()) return false;
                break;
            case Value::Type::number:
                if (!same_number(x->number(), y->number())) return false;
                break;
            case Value::Type::string:
                if (x->as_string() != y->as_string()) return false;
                break;
            case Value::Type::array: {
                const auto& xa = x->as_array();
                const auto& ya = y->as_array();
                if (xa.size() != ya.size()) return false;
                for (std::size_t i = 0; i < xa.size(); ++i) todo.push_back({&xa[i], &ya[i]});
                break;
            }
            case Value::Type::object: {
                const auto& xo = x->as_object();
                const auto& yo = y->as_object();
                if (xo.size() != yo.size()) return false;
                // Sizes are equal and an object holds no key twice, so finding every key of x in y
                // is enough.
                for (std::size_t i = 0; i < xo.size(); ++i) {
                    const auto& [k, v] = xo.at(i);
                    // Keys mostly stand in the same order on both sides.
                    const auto& same_place = yo.at(i);
                    const Value* w = same_place.first == k ? &same_place.second : yo.find(k);
                    if (!w) return false;
                    todo.push_back({&v, w});
                }
                break;
            }
        }
    }
    return true;
}

bool deep_equal_text(const Value& v, std::string_view text) {
    TextReader r(text);
    return r.matches(v) && r.end_of_input().has_value();
}

bool deep_equal_compact(const Value& v, std::string_view v_text, std::string_view text) {
    const std::size_t shorter = std::min(v_text.size(), text.size());
    std::size_t head = 0;
    constexpr std::size_t kBlock = 256;
    while (head + kBlock <= shorter && std::memcmp(v_text.data() + head, text.data() + head, kBlock) == 0)
        head += kBlock;
    while (head < shorter && v_text[head] == text[head]) ++head;
    if (head == v_text.size() && head == text.size()) return true;
    std::size_t tail = 0;
    // Keeps the common tail from overlapping the common head. For "[1,1]" and "[1,1,1]" head is 4
    // and room is 1, so tail stops at 1, and the differing parts are nothing and ",1".
    const std::size_t room = shorter - head;
    while (tail + kBlock <= room && std::memcmp(v_text.data() + v_text.size() - tail - kBlock,
                                                 text.data() + text.size() - tail - kBlock, kBlock) == 0)
        tail += kBlock;
    while (tail < room && v_text[v_text.size() - tail - 1] == text[text.size() - tail - 1]) ++tail;
    std::array<std::int64_t, 256> balance{};
    for (std::size_t i = head; i < v_text.size() - tail; ++i) ++balance[static_cast<unsigned char>(v_text[i])];
    for (std::size_t i = head; i < text.size() - tail; ++i) --balance[static_cast<unsigned char>(text[i])];
    // Reordered keys leave every count at zero. A minus is let through because 0.0 equals -0.0:
    // "[0.0]" and "[-0.0]" differ by just that byte. Passing proves nothing yet, as "[12]" and
    // "[21]" pass too, hence the full comparison below.
    for (std::size_t b = 0; b < balance.size(); ++b)
        if (balance[b] != 0 && b != static_cast<unsigned char>('-')) return false;
    return deep_equal_text(v, text);
}

}  // namespace json
