#pragma once
// Deep equality that ignores key order: objects are equal when they hold the
// same keys with equal values, arrays element by element, numbers only when
// both are integers or both floating point and the values are equal.

#include <string_view>

#include "json/value.hpp"

namespace json {

bool deep_equal(const Value& a, const Value& b);

// deep_equal(v, parse(text)) without building the tree: false too when the
// text does not read. The text holds no repeated key (what the writers give).
bool deep_equal_text(const Value& v, std::string_view text);

// deep_equal_text(v, text) when v_text is v's compact text (write_compact):
// equal bytes are the same document; bytes that differ otherwise than by keys
// in another order (a permutation of the bytes where the texts differ) or a
// zero's sign are another one; only what is left is compared in full.
bool deep_equal_compact(const Value& v, std::string_view v_text, std::string_view text);

}  // namespace json
