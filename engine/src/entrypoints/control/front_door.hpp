#pragma once
// The front door every request passes: it sorts the request by its path,
// runs the browser or the token check before any body is used, serves the
// interface's files and hands token requests (and the engine routes offered
// to browsers under "/api") to the dispatcher, starts the event streams and
// relays /mcp and what the engine does not serve under "/api/" to the
// studio backend.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/service/engine_service.hpp"
#include "entrypoints/control/api_error.hpp"
#include "entrypoints/control/http_server.hpp"
#include "entrypoints/control/long_requests.hpp"
#include "entrypoints/control/request_threads.hpp"

namespace routes {

// The method and path dispatcher the route tables fill.
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // path: the target before "?", without "/api" for browser routes.
    virtual control::RouteAnswer dispatch(std::string_view method, std::string_view path, std::string_view query,
                                          std::string_view body) = 0;
    // POST /api/session/edit with its body text.
    virtual control::RouteAnswer api_song_edit(std::string_view body) = 0;
};

// 405 method_not_allowed "OTHER" for a method other than GET and POST, else
// none: the method rule every dispatch starts with.
std::optional<control::ControlApiError> method_rule(std::string_view method);
// 404 not_found "unknown endpoint".
control::ControlApiError unknown_endpoint();

// A dispatcher that knows no route: the method rule, then unknown endpoint.
class UnroutedDispatcher : public Dispatcher {
public:
    control::RouteAnswer dispatch(std::string_view method, std::string_view path, std::string_view query,
                                  std::string_view body) override;
    control::RouteAnswer api_song_edit(std::string_view body) override;
};

// The engine's own GET paths, never served as files.
bool is_engine_get_path(std::string_view path);

struct FrontDoor {
    std::string token;
    std::string browser_key;  // auth::browser_key(token)
    std::optional<std::filesystem::path> ui_folder;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<service::EngineService> service;  // the transport stream's state
    std::optional<std::filesystem::path> studio_root;
    std::optional<std::string> backend;  // host:port of the studio backend
    std::shared_ptr<control::RequestThreads> threads = std::make_shared<control::RequestThreads>();
    std::shared_ptr<control::LongRequests> long_requests = std::make_shared<control::LongRequests>();
};

// Whether the head carries the credentials its path needs, so that its body
// may be read: the checks handle_request makes before it reads a body.
bool may_send_body(const control::RequestHead& head, const FrontDoor& door);
// The cap of an audio import's body, which goes on to the backend as it
// arrives (POST /api/session/{song}/import with a backend); none otherwise.
std::optional<std::uint64_t> streamed_upload(const control::RequestHead& head, const FrontDoor& door);

// Answers the request, hands it to a stream, relay or long thread, or lets
// it go unanswered (which the server answers with an empty 500).
void handle_request(control::Request request, const FrontDoor& door);

}  // namespace routes

namespace static_ui {

// The file of path under ui_folder, else 404 not_found "unknown file".
// extra headers go with a file answer only.
void respond_file(control::Request& request, const std::filesystem::path& ui_folder,
                  const std::vector<control::Header>& extra = {});

}  // namespace static_ui
