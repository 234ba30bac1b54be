#pragma once
// The two server-sent event streams browsers follow: the transport state
// (GET /api/events) and one song's files (GET /api/session/NAME/events).
// Each runs on a thread of its own, takes the connection over and writes a
// fixed head, one chunk per event and, when it ends in order, the end chunk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "application/service/engine_service.hpp"
#include "entrypoints/control/http_server.hpp"
#include "entrypoints/control/request_threads.hpp"

namespace control {

inline constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kEndChunk = "0\r\n\r\n";
inline constexpr auto kTransportPoll = std::chrono::milliseconds(140);
inline constexpr auto kSessionPoll = std::chrono::milliseconds(250);

// "event: transport\ndata: <state>\n\n"
std::string transport_event(std::string_view state_json);
// "event: session\ndata: {"song":..,"revision":..}\n\n"
std::string session_event(std::string_view song, std::string_view revision);

// Modification time (ns since 1970, 0 before it) and size of folder/file_name;
// (0, 0) when they cannot be read.
std::pair<std::uint64_t, std::uint64_t> file_mtime_ns(const std::filesystem::path& folder,
                                                      std::string_view file_name);
// "<session.json mtime>:<size>:<historique.journal mtime>:<size>"
std::string revision_text(const std::filesystem::path& studio);

// Compact transport state text; the stream sends it when it changes.
using StateText = std::function<std::string()>;

// Both poll until the server shuts down (end chunk), the limit is reached
// (end chunk), or the client goes away (seen by a write or by its hang-up
// between polls; no end chunk).
void stream_transport_events(RawConnection connection, const StateText& state, RequestThreads& threads,
                             std::optional<std::uint64_t> limit);
void stream_session_events(RawConnection connection, const std::filesystem::path& studio, std::string song,
                           RequestThreads& threads);

// Starts the transport stream on its own thread; 503 busy when none starts.
void spawn_transport_events(Request request, std::shared_ptr<service::EngineService> service,
                            std::shared_ptr<RequestThreads> threads, std::optional<std::uint64_t> limit);
// Answers 503 engine.root_missing without a root and 400 with the refusal
// key for a name that addresses no folder; else starts the song's stream.
void spawn_session_events(Request request, const std::optional<std::filesystem::path>& studio_root,
                          std::string song, std::shared_ptr<RequestThreads> threads);

}  // namespace control
