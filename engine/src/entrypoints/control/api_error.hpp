#pragma once
// The two answers of a control route, the error builders and the request
// timer that puts non-GET token requests into the trace log.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "adapters/engine_files.hpp"
#include "json/value.hpp"

namespace control {

// A failed request: status, a stable machine code and a message for people.
struct ControlApiError {
    std::uint16_t status = 500;
    std::string code;
    std::string message;
    json::Value params;  // a refusal's params, written after the code when an object
};

// A successful request: status and the JSON value written as its body, or
// that value's compact text when it is written already.
struct JsonReply {
    std::uint16_t status = 200;
    json::Value value;
    std::shared_ptr<const std::string> text = nullptr;
};

using RouteAnswer = std::expected<JsonReply, ControlApiError>;

ControlApiError api_error(std::uint16_t status, std::string_view code, std::string_view message);
ControlApiError api_error_with_message(std::uint16_t status, std::string_view code, std::string message);

// Status and body text of an answer: compact JSON ("{}" should writing fail)
// or the ErrorBody ({"error":"serialization failed"} should writing fail).
struct AnswerText {
    std::uint16_t status = 200;
    std::string body;
};
AnswerText answer_text(const RouteAnswer& answer);

using TraceTimer = engine_files::ElapsedTimer;

}  // namespace control
