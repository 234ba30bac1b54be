#pragma once
// Small helpers of the insert rule tests: JSON from text, compact text, and
// a refusal or success shown as one line.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

#include "domain/insert_rules/refusal.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace insert_rules::test {

inline json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

inline json::Array list(std::string_view text) {
    json::Value v = parsed(text);
    return v.is_array() ? v.as_array() : json::Array{};
}

inline std::string compact(const json::Value& v) { return json::to_compact(v); }
inline std::string compact(const json::Array& a) { return json::to_compact(json::Value(a)); }

inline std::string shown(const Refusal& r) { return r.key + " " + json::to_compact(json::Value(r.params)); }

template <class T>
std::string shown(const std::expected<T, Refusal>& r) {
    if (!r) return shown(r.error());
    if constexpr (std::is_void_v<T>)
        return "ok";
    else if constexpr (std::is_same_v<T, std::string>)
        return *r;
    else
        return json::to_compact(json::Value(*r));
}

}  // namespace insert_rules::test
