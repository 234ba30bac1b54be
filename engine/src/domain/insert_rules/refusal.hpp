#pragma once
// A refusal of the insert rules: a dotted key and its params in the order
// given. The editor turns it into the answer's refusal of kind "session".

#include <string>
#include <utility>

#include "json/value.hpp"

namespace insert_rules {

struct Refusal {
    std::string key;
    json::Object params;
};

inline Refusal refusal(std::string key, json::Object params = {}) { return {std::move(key), std::move(params)}; }

}  // namespace insert_rules
