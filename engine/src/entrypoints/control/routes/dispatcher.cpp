/*
 * Carries a request from its method and path to the answer of one route, and turns exceptions
 * thrown on the way into 500 replies. RouteDispatcher owns the services and the studio root; each
 * call lends them by reference to a RouteRequest that lives only for that call. Song edits from
 * the browser route come in by a second entry, which parses the body itself and sends info reads
 * to the reusable answers.
 */
#include "entrypoints/control/routes/dispatcher.hpp"

#include <exception>
#include <new>

#include "entrypoints/control/route_helpers.hpp"
#include "entrypoints/control/routes/info_answers.hpp"
#include "entrypoints/control/routes/loose_routes.hpp"
#include "entrypoints/control/routes/route_support.hpp"
#include "entrypoints/control/url_decode.hpp"

namespace routes {

bool starts_with(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool ends_with(std::string_view s, std::string_view p) { return s.ends_with(p); }

// A repeated folder key adds one entry each time, in the order walked, and other keys are passed
// over. No folder key gives an empty list.
std::vector<std::string> folder_query_values(std::string_view query) {
    std::vector<std::string> out;
    for_each_query_piece(query, [&](std::string_view key, std::string_view value) {
        if (key == "folder") out.push_back(control::decode_query_value(value));
        return true;
    });
    return out;
}

// Splits "/track/3/insert/eq" into track 3 and id "eq". A path of another shape is an unknown
// endpoint, while a right shape with a bad number or id gets a 404 that names the part at fault.
std::expected<TrackInsert, ControlApiError> parse_track_insert_path(std::string_view path) {
    constexpr std::string_view prefix = "/track/", middle = "/insert/";
    if (!path.starts_with(prefix)) return std::unexpected(unknown_endpoint());
    std::string_view rest = path.substr(prefix.size());
    auto at = rest.find(middle);
    if (at == std::string_view::npos) return std::unexpected(unknown_endpoint());
    auto track = read_decimal<std::uint32_t>(rest.substr(0, at));
    if (!track) return std::unexpected(control::api_error(404, "not_found", "unknown track"));
    std::string_view id = rest.substr(at + middle.size());
    // The split is at the first "/insert/", so any later slash lands in the id and is refused
    // here.
    if (id.empty() || id.find('/') != std::string_view::npos)
        return std::unexpected(control::api_error(404, "not_found", "unknown insert"));
    return TrackInsert{*track, std::string(id)};
}

control::RouteAnswer dispatch(std::string_view method, std::string_view path, std::string_view query,
                              std::string_view body, const Services& services,
                              const std::optional<std::filesystem::path>& studio_root) {
    // Runs before matching, because below everything that is not GET is treated as a POST.
    if (auto refused = method_rule(method)) return failed(std::move(*refused));
    const RouteRequest request{path, query, body, services, studio_root};
    // bad_alloc derives from std::exception, so its handler has to stand first to give the fixed
    // message instead of what().
    try {
        return method == "GET" ? match_get(request) : match_post(request);
    } catch (const std::bad_alloc&) {
        return failed(control::api_error(500, "internal", "out of memory"));
    } catch (const std::exception& e) {
        return failed(control::api_error(500, "internal", e.what()));
    } catch (...) {
        return failed(control::api_error(500, "internal", "unexpected failure"));
    }
}

control::RouteAnswer RouteDispatcher::dispatch(std::string_view method, std::string_view path,
                                               std::string_view query, std::string_view body) {
    return routes::dispatch(method, path, query, body, services_, studio_root_);
}

control::RouteAnswer RouteDispatcher::api_song_edit(std::string_view body) {
    // This entry does not pass through dispatch, so it needs a handler of its own to turn
    // exceptions into a 500.
    try {
        auto request = control::parse_json_body<plevik::SongEditRequest>(body);
        if (!request) return failed(std::move(request.error()));
        if (is_info_read(request->edit)) return info_read_answer(services_, studio_root_, std::move(*request));
        return apply_song_edit(services_, studio_root_, std::move(*request));
    } catch (const std::exception& e) {
        return failed(control::api_error(500, "internal", e.what()));
    }
}

}  // namespace routes
