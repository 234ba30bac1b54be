#pragma once
// What the route files share: answers, query pieces and number readers.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/service/service_error.hpp"
#include "entrypoints/control/api_error.hpp"
#include "entrypoints/control/json_body.hpp"
#include "entrypoints/control/routes/dispatcher.hpp"
#include "entrypoints/control/service_errors.hpp"
#include "json/value.hpp"

namespace routes {

using control::ControlApiError;
using control::JsonReply;
using control::RouteAnswer;

inline RouteAnswer empty_reply() { return JsonReply{200, json::Value(json::Object{})}; }
inline RouteAnswer value_reply(json::Value value, std::uint16_t status = 200) {
    return JsonReply{status, std::move(value)};
}
inline RouteAnswer failed(ControlApiError error) { return std::unexpected(std::move(error)); }
inline RouteAnswer failed(service::ServiceError error) {
    return std::unexpected(service_error_response(std::move(error)));
}

// {} on success, the mapped service error otherwise.
inline RouteAnswer empty_or_error(service::ServiceResult<void> result) {
    if (!result) return failed(std::move(result.error()));
    return empty_reply();
}

// The record of a service result, or its mapped error.
template <class T>
RouteAnswer record_or_error(service::ServiceResult<T> result) {
    if (!result) return failed(std::move(result.error()));
    return control::json_reply(std::move(*result));
}

// Reads the body as R, then runs call(record).
template <class R, class Call>
RouteAnswer with_body(const RouteRequest& r, Call&& call) {
    auto body = control::parse_json_body<R>(r.body);
    if (!body) return failed(std::move(body.error()));
    return call(*body);
}

// Calls each (key, raw value) of the "&"-separated query in order; a piece
// without "=" has an empty value. Stops when f returns false.
template <class F>
void for_each_query_piece(std::string_view query, F&& f) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        if (!f(key, value)) return;
    }
}

// Decimal with at most one leading "+" ("-" too for signed types).
template <class T>
std::optional<T> read_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    if constexpr (std::is_unsigned_v<T>)
        if (text.front() == '-') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The decoded values of every "folder" piece, in order.
std::vector<std::string> folder_query_values(std::string_view query);

bool starts_with(std::string_view s, std::string_view p);
bool ends_with(std::string_view s, std::string_view p);

// "/track/<n>/insert/<id>": the track (u32, one "+" allowed) and the id (not
// empty, no "/"); else 404 unknown track, unknown insert or unknown endpoint.
struct TrackInsert {
    std::uint32_t track = 0;
    std::string insert_id;
};
std::expected<TrackInsert, ControlApiError> parse_track_insert_path(std::string_view path);

// GET and POST matchings after the method rule.
RouteAnswer match_get(const RouteRequest& request);
RouteAnswer match_post(const RouteRequest& request);

}  // namespace routes
