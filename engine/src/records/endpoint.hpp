#pragma once
// The engine's discovery record in engine.json: where and how to reach this
// engine. Written by the control server, read by the shell and the tools.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace control {

struct Endpoint {
    std::uint16_t port = 0;
    std::string token;
    std::uint32_t pid = 0;
};

}  // namespace control

template <>
struct json::Record<control::Endpoint> {
    static constexpr std::string_view name = "struct Endpoint";
    static constexpr auto fields = std::tuple{
        field("port", &control::Endpoint::port, required),
        field("token", &control::Endpoint::token, required),
        field("pid", &control::Endpoint::pid, required),
    };
};
