/*
 * Sorts each request by path prefix in handle_request, whose order of tests decides: /mcp first,
 * then interface files, then "/api/", and the token check for the rest. Credentials are checked
 * before a body is read, and the body before dispatch. A Request has one owner and takes one
 * answer; a branch that streams, relays or changes threads moves it away. Path, query and body are
 * views into that Request, so whatever must survive the move is copied first.
 */
#include "entrypoints/control/front_door.hpp"

#include "entrypoints/control/access.hpp"
#include "entrypoints/control/event_streams.hpp"
#include "entrypoints/control/long_requests.hpp"
#include "entrypoints/control/sidecar_relay.hpp"
#include "entrypoints/control/url_decode.hpp"

namespace routes {
namespace {

using control::ControlApiError;
using control::Request;
using control::RouteAnswer;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test comes first because s.size() - p.size() would wrap for a shorter s and substr
// would throw. starts_with needs none, as substr(0, n) simply stops at the end.
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Callers return right after this, since a request that has been answered ignores further answers.
void send_error(Request& request, ControlApiError error) {
    control::send_json_response(request, std::unexpected(std::move(error)));
}

// Tells only that a token was offered; token_route judges its value. An empty header counts as
// none, so such a request can still get a file.
bool has_token_header(const control::RequestHead& head) {
    auto value = head.header("X-Engine-Token");
    return value && !value->empty();
}

// The engine routes a browser may reach under "/api".
bool is_api_engine_path(std::string_view path) {
    return path == "/api/click" || path == "/api/sessions" || path == "/api/transport" ||
           starts_with(path, "/api/transport/") || starts_with(path, "/api/hardware/") ||
           starts_with(path, "/api/audition/") || starts_with(path, "/api/session/");
}

// Hands request to the long threads, which answer it with `answer` and a
// copy of the door; 503 busy when they cannot take it.
void answer_long(Request& request, const FrontDoor& door, void (*answer)(Request, const FrontDoor&)) {
    // The closure's copy of door shares the dispatcher, service and thread objects through their
    // shared pointers, so they stay alive however long the answer takes.
    auto taken = door.long_requests->submit(
        request, [door, answer](Request& r) { answer(std::move(r), door); });
    // A refused request is still held here, which is why it can be answered.
    if (!taken) send_error(request, control::long_busy());
}

void answer_token_route(Request request, const FrontDoor& door) {
    const auto& head = request.head();
    auto body = control::read_body_text(request);
    if (!body) return send_error(request, body.error());
    std::string_view path = head.path();
    std::optional<control::TraceTimer> timer;
    if (head.method != "GET") timer = control::TraceTimer{"api " + std::string(path)};
    RouteAnswer answer = door.dispatcher->dispatch(head.method, path, head.query(), *body);
    if (timer) timer->write();
    control::send_json_response(request, answer);
}

void token_route(Request request, const FrontDoor& door) {
    const auto& head = request.head();
    if (auto ok = auth::check_engine_token(head, door.token); !ok) return send_error(request, ok.error());
    // Decided after the token check, so that a refused client never takes up a long thread.
    if (control::is_long_route(head.method, head.path())) return answer_long(request, door, answer_token_route);
    answer_token_route(std::move(request), door);
}

// Needs door.backend to be set: it is dereferenced unchecked, and each caller tests it first. The
// body comes as a string of its own because a view into request would dangle once request is
// moved.
void forward(Request request, const FrontDoor& door, std::string body) {
    control::spawn_sidecar_forward(std::move(request), *door.backend, std::move(body), door.threads);
}

// NAME of "/api/session/NAME/events" when it is not empty and holds no "/".
std::optional<std::string_view> song_events_name(std::string_view path) {
    constexpr std::string_view prefix = "/api/session/", suffix = "/events";
    // The length test keeps prefix and suffix from sharing a slash. "/api/session/events" passes
    // both other tests with 19 characters, but 13 + 7 = 20, so it is turned down; otherwise the
    // subtraction below would wrap and "events" would pass for a name. "/api/session/a/events" has
    // 21 and yields "a".
    if (!starts_with(path, prefix) || !ends_with(path, suffix) || path.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    std::string_view name = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (name.find('/') != std::string_view::npos) return std::nullopt;
    return name;
}

// An engine route under "/api": what the engine does not serve goes to the backend.
void api_engine_route(Request request, const FrontDoor& door) {
    const auto& head = request.head();
    std::string_view path = head.path();
    std::string_view body;
    if (head.method == "POST") {
        auto raw = control::read_body(request);
        if (!raw) return send_error(request, raw.error());
        // The dispatcher is given valid UTF-8 only. With a backend the raw bytes go there
        // unjudged; without one the client gets a 400 naming the first bad byte.
        if (auto bad = control::first_invalid_utf8(*raw)) {
            if (door.backend) {
                std::string copy(*raw);
                return forward(std::move(request), door, std::move(copy));
            }
            return send_error(request, control::api_error(400, "body_unreadable",
                                                          "invalid UTF-8 at byte " + std::to_string(*bad)));
        }
        body = *raw;
    }
    // substr(4) drops "/api", so "/api/transport/state" is dispatched as "/transport/state". The
    // body stays empty for methods other than POST.
    RouteAnswer answer = door.dispatcher->dispatch(head.method, path.substr(4), head.query(), body);
    // Only a 404 is passed on; other refusals, such as 400 or 405, are the engine's final answer.
    if (door.backend && !answer && answer.error().status == 404) {
        std::string copy(body);
        return forward(std::move(request), door, std::move(copy));
    }
    control::send_json_response(request, answer);
}

void browser_api(Request request, const FrontDoor& door) {
    const auto& head = request.head();
    if (!auth::has_browser_key(head, door.browser_key, door.token))
        return send_error(request, control::api_error(401, "unauthorized", "invalid engine token"));
    std::string_view path = head.path();
    // Must come before every body read: a streamed upload holds only the bytes that arrived with
    // its head, and read_body would return those as if they were the whole body.
    if (request.streamed_length() && door.backend)
        return control::spawn_sidecar_upload(std::move(request), *door.backend, door.threads);
    // Tested ahead of is_api_engine_path, which also matches "/api/session/" and would send the
    // edit to dispatch instead. The same goes for the song event streams below.
    if (head.method == "POST" && path == "/api/session/edit") {
        auto body = control::read_body_text(request);
        if (!body) return send_error(request, body.error());
        return control::send_json_response(request, door.dispatcher->api_song_edit(*body));
    }
    if (head.method == "GET" && path == "/api/events") {
        // Taken before the move, because head lives inside request.
        auto limit = query_limit(head.target);
        return control::spawn_transport_events(std::move(request), door.service, door.threads, limit);
    }
    if (head.method == "GET") {
        if (auto name = song_events_name(path)) {
            // Decoded after the path was split, so an encoded slash cannot change which route
            // matches; spawn_session_events judges the decoded name. The result is a string of its
            // own and outlives the move of request.
            std::string song = control::percent_decode(*name);
            return control::spawn_session_events(std::move(request), door.studio_root, std::move(song), door.threads);
        }
    }
    if (is_api_engine_path(path)) {
        if (control::is_long_route(head.method, path.substr(4))) return answer_long(request, door, api_engine_route);
        return api_engine_route(std::move(request), door);
    }
    if (!door.backend) return send_error(request, unknown_endpoint());
    // Every method but GET and HEAD may carry a body (the pages rename with PATCH, for one).
    std::string body;
    if (head.method != "GET" && head.method != "HEAD") {
        auto raw = control::read_body(request);
        if (!raw) return send_error(request, raw.error());
        body = std::string(*raw);
    }
    forward(std::move(request), door, std::move(body));
}

}  // namespace

// HEAD is refused here as well, although file answers accept it.
std::optional<ControlApiError> method_rule(std::string_view method) {
    if (method == "GET" || method == "POST") return std::nullopt;
    return control::api_error(405, "method_not_allowed", "OTHER");
}

ControlApiError unknown_endpoint() { return control::api_error(404, "not_found", "unknown endpoint"); }

RouteAnswer UnroutedDispatcher::dispatch(std::string_view method, std::string_view, std::string_view,
                                         std::string_view) {
    // The method is judged before the path, so a PUT to an unknown path gets 405, not 404.
    if (auto refused = method_rule(method)) return std::unexpected(*refused);
    return std::unexpected(unknown_endpoint());
}

RouteAnswer UnroutedDispatcher::api_song_edit(std::string_view) { return std::unexpected(unknown_endpoint()); }

bool is_engine_get_path(std::string_view path) {
    for (std::string_view exact : {"/status", "/metrics", "/devices", "/plugins", "/transport", "/transport/state",
                                   "/transport/finished", "/mix/meters", "/project/held", "/record/preview",
                                   "/hardware/inputs", "/hardware/buffer", "/hardware/devices"})
        if (path == exact) return true;
    if (starts_with(path, "/render/job/")) return true;
    if (starts_with(path, "/track/")) {
        for (std::string_view end : {"/inserts", "/instrument", "/instrument/editor", "/live"})
            if (ends_with(path, end)) return true;
        // Matches, for example, "/track/2/insert/1/editor", where the number in the middle rules
        // out an exact comparison.
        if (path.find("/insert/") != std::string_view::npos && ends_with(path, "/editor")) return true;
    }
    return false;
}

// Keep this in step with handle_request. There is no branch for interface files, so a GET for a
// page that declares a body is held to the token check.
bool may_send_body(const control::RequestHead& head, const FrontDoor& door) {
    std::string_view path = head.path();
    if (path == "/mcp" || starts_with(path, "/mcp/")) return auth::check_browser_request(head).has_value();
    if (starts_with(path, "/api/"))
        return auth::check_browser_request(head) && auth::has_browser_key(head, door.browser_key, door.token);
    return auth::check_engine_token(head, door.token).has_value();
}

std::optional<std::uint64_t> streamed_upload(const control::RequestHead& head, const FrontDoor& door) {
    const std::string_view path = head.path();
    if (!door.backend || head.method != "POST" || !starts_with(path, "/api/session/")) return std::nullopt;
    // "/midi/import" also ends in "/import" and has to be excluded by name; it is read whole like
    // other bodies.
    if (!ends_with(path, "/import") || ends_with(path, "/midi/import")) return std::nullopt;
    return control::kUploadLimit;
}

void handle_request(Request request, const FrontDoor& door) {
    const auto& head = request.head();
    std::string_view path = head.path();

    // The slash in the second test keeps a path such as "/mcpx" out of this branch.
    if (path == "/mcp" || starts_with(path, "/mcp/")) {
        if (auto ok = auth::check_browser_request(head); !ok) return send_error(request, ok.error());
        if (!door.backend) return send_error(request, unknown_endpoint());
        std::string body;
        if (head.method != "GET" && head.method != "HEAD") {
            auto raw = control::read_body(request);
            if (!raw) return send_error(request, raw.error());
            body = std::string(*raw);
        }
        return forward(std::move(request), door, std::move(body));
    }

    bool get_or_head = head.method == "GET" || head.method == "HEAD";
    // A token header or an engine GET path skips the files, so "/status" without a token meets the
    // token check rather than a 404 for an unknown file.
    if (door.ui_folder && get_or_head && !starts_with(path, "/api/") && !has_token_header(head) &&
        !is_engine_get_path(path)) {
        if (auto ok = auth::check_browser_request(head); !ok) return send_error(request, ok.error());
        // A page takes its key from its own address and sends it in a header; nothing is set here.
        return static_ui::respond_file(request, *door.ui_folder, {});
    }

    if (starts_with(path, "/api/")) {
        if (auto ok = auth::check_browser_request(head); !ok) return send_error(request, ok.error());
        return browser_api(std::move(request), door);
    }

    // What is left needs the engine token: requests that offer one, engine GET paths, methods
    // other than GET and HEAD, and, without a ui_folder, all remaining paths.
    token_route(std::move(request), door);
}

}  // namespace routes

namespace static_ui {

void respond_file(control::Request& request, const std::filesystem::path& ui_folder,
                  const std::vector<control::Header>& extra) {
    // send_file takes over the open file and answers HEAD with the length alone.
    if (auto file = serve_file(ui_folder, request.head().path())) return request.send_file(std::move(*file), extra);
    control::send_json_response(request, std::unexpected(control::api_error(404, "not_found", "unknown file")));
}

}  // namespace static_ui
