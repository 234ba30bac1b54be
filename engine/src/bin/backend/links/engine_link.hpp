#pragma once
// The stand-in's road to the engine: the discovery file read afresh for each
// call, one HTTP exchange with the engine's token, and the raw relay of an
// event stream.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "entrypoints/control/http_server.hpp"

namespace backend_standin {

struct EngineEndpoint {
    std::uint16_t port = 0;
    std::string token;
    std::int64_t pid = 0;
};

// CORVANE_ENGINE_DISCOVERY when set and not empty, else
// <local application data>/Corvane/engine.json; none without either.
std::optional<std::filesystem::path> discovery_path();

// The published record: `port`, `token` (not empty) and `pid` of engine.json.
std::expected<EngineEndpoint, std::string> read_endpoint(const std::filesystem::path& file);
// The same for the current discovery path.
std::expected<EngineEndpoint, std::string> current_endpoint();

struct EngineReply {
    std::uint16_t status = 0;
    std::string content_type;
    std::string body;
};

inline constexpr auto kEngineCallLimit = std::chrono::seconds(200);

// One exchange with the engine now published: target is the path and query,
// the token goes in X-Engine-Token, a body is sent as JSON.
std::expected<EngineReply, std::string> call_engine(std::string_view method, std::string_view target,
                                                    std::optional<std::string_view> json_body,
                                                    std::chrono::milliseconds limit = kEngineCallLimit);

// GETs target from the engine with the token and copies the engine's answer,
// head and chunks as they come, to the client until either side ends. The
// engine's status, or none when the engine could not be reached.
std::optional<std::uint16_t> relay_stream(control::RawConnection& client, std::string_view target);

}  // namespace backend_standin
