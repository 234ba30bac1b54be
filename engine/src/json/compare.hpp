#pragma once
// Deep equality that ignores key order: objects are equal when they hold the
// same keys with equal values, arrays element by element, numbers only when
// both are integers or both floating point and the values are equal.

#include "json/value.hpp"

namespace json {

bool deep_equal(const Value& a, const Value& b);

}  // namespace json
