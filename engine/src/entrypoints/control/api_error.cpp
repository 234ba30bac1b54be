/*
 * Builds the errors of control routes and turns a route's answer into a status and body text.
 * Writing JSON may throw, so answer_text catches everything and falls back to a fixed body,
 * keeping the status the route chose.
 */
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
            // Text that is written already goes out as it stands, and value is then ignored.
            if (answer->text) return {answer->status, *answer->text};
            return {answer->status, json::to_compact(answer->value)};
        } catch (...) {
            return {answer->status, "{}"};
        }
    }
    try {
        std::string body;
        body.reserve(128);
        const ControlApiError& e = answer.error();
        // ErrorBody has no place for params, so this body is built by hand with error and code in
        // the same order.
        if (e.params.is_object()) {
            json::Object o;
            o.push_unique("error", json::Value(e.message));
            o.push_unique("code", json::Value(e.code));
            o.push_unique("params", e.params);
            return {e.status, json::to_compact(json::Value(std::move(o)))};
        }
        body = error_body_text(ErrorBody{e.message, e.code});
        return {answer.error().status, std::move(body)};
    } catch (...) {
        return {answer.error().status, R"({"error":"serialization failed"})"};
    }
}

}  // namespace control
