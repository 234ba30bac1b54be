#pragma once
// The body parser and the JSON responder of the routes: one template each,
// used once per request record and per answer type.

#include <expected>
#include <optional>
#include <string_view>

#include "entrypoints/control/api_error.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"

namespace control {

// The whole body read as R (json::Value takes any JSON text); else
// 400 invalid_json with the reader's text, position included.
template <class R>
std::expected<R, ControlApiError> parse_json_body(std::string_view body) {
    json::Result<R> read = [&] {
        if constexpr (std::is_same_v<R, json::Value>)
            return json::parse(body);
        else
            return json::from_text<R>(body);
    }();
    if (!read) return std::unexpected(api_error_with_message(400, "invalid_json", std::move(read.error().message)));
    return std::move(*read);
}

// 200 with the answer's JSON form. The writers of our records cannot fail,
// so 500 serialization has no path here.
template <class T>
RouteAnswer json_reply(T answer) {
    json::Value value = json::to_value(answer);
    return JsonReply{200, std::move(value)};
}

// 200 with null while there is nothing to tell.
template <class T>
RouteAnswer json_reply(std::optional<T> answer) {
    if (!answer) return JsonReply{200, json::Value()};
    return json_reply(std::move(*answer));
}

}  // namespace control
