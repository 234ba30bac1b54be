#include "entrypoints/control/api_error.hpp"

#include "adapters/engine_files.hpp"
#include "entrypoints/control/error_body.hpp"
#include "json/write.hpp"

namespace control {

ControlApiError api_error(std::uint16_t status, std::string_view code, std::string_view message) {
    return ControlApiError{status, std::string(code), std::string(message)};
}

ControlApiError api_error_with_message(std::uint16_t status, std::string_view code, std::string message) {
    return ControlApiError{status, std::string(code), std::move(message)};
}

AnswerText answer_text(const RouteAnswer& answer) {
    if (answer) {
        try {
            return {answer->status, json::to_compact(answer->value)};
        } catch (...) {
            return {answer->status, "{}"};
        }
    }
    try {
        std::string body;
        body.reserve(128);
        body = error_body_text(ErrorBody{answer.error().message, answer.error().code});
        return {answer.error().status, std::move(body)};
    } catch (...) {
        return {answer.error().status, R"({"error":"serialization failed"})"};
    }
}

TraceTimer stamp_request(std::string_view label) {
    return TraceTimer{std::string(label), std::chrono::steady_clock::now()};
}

std::string elapsed_line(const TraceTimer& timer, std::chrono::steady_clock::time_point now) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - timer.start).count();
    if (ms < 0) ms = 0;
    return timer.label + " " + std::to_string(ms) + " ms";
}

void log_elapsed(const TraceTimer& timer) noexcept {
    try {
        engine_files::append_trace_log(elapsed_line(timer, std::chrono::steady_clock::now()));
    } catch (...) {
    }
}

}  // namespace control
