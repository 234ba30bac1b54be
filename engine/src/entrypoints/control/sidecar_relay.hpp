#pragma once
// The relay to the studio backend: /mcp and the browser paths under /api/
// that the engine does not serve go to the backend on a thread of their own,
// over a new HTTP/1.1 connection; the backend's status, three of its headers
// and its body come back to the client re-chunked as they arrive.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entrypoints/control/http_server.hpp"
#include "entrypoints/control/request_threads.hpp"

namespace control {

inline constexpr auto kBackendConnectLimit = std::chrono::milliseconds(2000);
inline constexpr auto kBackendReadWait = std::chrono::milliseconds(250);
// Bytes of an upload passed on per write.
inline constexpr std::size_t kUploadPiece = 262144;

// accept, content-type, authorization, last-event-id, mcp-session-id and
// mcp-protocol-version, ASCII case ignored.
bool is_forwarded_header(std::string_view name);
// Those headers of head, in their order, names and values as received.
std::vector<Header> forwarded_headers(const RequestHead& head);

// GET, HEAD, POST, PUT, DELETE and PATCH as they are; any other as GET.
std::string_view forward_method(std::string_view method);

// The backend authority a configuration names, when forwarding may use it:
// a loopback host (localhost, 127.x.y.z, [::1]) with a port that is not the
// engine's. Else why forwarding is off.
std::expected<std::string, std::string> loopback_backend(std::string_view authority, std::uint16_t engine_port);

struct ForwardRequest {
    std::string backend;  // host:port
    std::string method;
    std::string target;   // path and query, as received
    std::vector<Header> headers;
    std::string body;
    // Content-Length when the body is streamed after the head (else the body's size).
    std::optional<std::uint64_t> length = std::nullopt;
};

// The request head written to the backend.
std::string forward_head(const ForwardRequest& request);

struct BackendStatus {
    std::uint16_t status = 502;
    std::string reason;
};
// A status line split at single spaces: the code (an optional "+", then a
// u16) and the trimmed reason; an unreadable code gives 502.
BackendStatus parse_status_line(std::string_view line);

// One forwarding, start to end; every outcome is written to the client.
void proxy_to_sidecar(Request& request, const ForwardRequest& forward, RequestThreads& threads);

// Copies what travels out of request and relays it on a thread of its own;
// 400 bad_request for a target that is not a path, 503 busy when no thread
// starts.
void spawn_sidecar_forward(Request request, std::string backend, std::string body,
                           std::shared_ptr<RequestThreads> threads);

// A request whose body its route reads itself (Request::streamed_length):
// the body goes to the backend as it arrives, never whole in memory, and the
// backend's answer comes back as above. A client that goes away mid-body
// cuts the backend's body short; a backend that answers first (a refusal)
// stops the relay of the body.
void proxy_upload_to_sidecar(Request& request, ForwardRequest forward, RequestThreads& threads);
void spawn_sidecar_upload(Request request, std::string backend, std::shared_ptr<RequestThreads> threads);

}  // namespace control
