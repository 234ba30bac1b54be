#pragma once
// The body of every failed control request: the message, then a machine code.

#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace control {

struct ErrorBody {
    std::string error;
    std::string code;
};

// Compact text, `error` first and `code` second.
std::string error_body_text(const ErrorBody& body);

}  // namespace control

template <>
struct json::Record<control::ErrorBody> {
    static constexpr std::string_view name = "struct ErrorBody";
    static constexpr auto fields = std::tuple{
        field("error", &control::ErrorBody::error, required),
        field("code", &control::ErrorBody::code, required),
    };
};
