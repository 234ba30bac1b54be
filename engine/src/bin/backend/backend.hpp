#pragma once
// corvane-backend, the stand-in for the studio backend. Every request passes
// the browser's host and origin check and every /api path the key check
// (api_access.hpp). /mcp answers a JSON-RPC error (no tools are served). The
// stand-in keeps the pages' own state (preferences, ui/state, trace, config,
// fs, diagnostics), relays the engine paths, the song edit and the event
// streams to the engine with its token, maps a few other operations onto
// engine routes and answers a keyed error for those nothing here can do.
// Every other path is 404 without a `code`: "this backend has no such route".

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "entrypoints/control/http_server.hpp"

namespace backend_standin {

inline constexpr std::size_t kTraceBatch = 256;
inline constexpr std::size_t kTraceEvent = 1024;
inline constexpr std::string_view kVersion = "0.1.0";

struct BackendConfig {
    std::optional<std::filesystem::path> root;        // CORVANE_ROOT
    std::optional<std::filesystem::path> ui_folder;   // CORVANE_UI_FOLDER
    std::optional<std::filesystem::path> plevik;      // CORVANE_PLEVIK
    std::optional<std::filesystem::path> rubberband;  // CORVANE_RUBBERBAND
    std::uint16_t ui_port = 0;
};

// BackendConfig from the environment (the port is the caller's).
BackendConfig config_from_environment();

// What one running stand-in keeps between requests.
struct Standin {
    BackendConfig config;
    std::mutex lock;
    std::string ui_state = "{}";  // the last posted object, as sent
};

// One /api request as the routes see it: path without the "/api" prefix.
struct Call {
    std::string_view method;
    std::string_view path;
    std::string_view query;
    std::string_view body;
    // Came without the key from a local program (the engine's relay, which
    // has already tried its own routes, or the shell).
    bool relayed = false;
};

struct Reply {
    std::uint16_t status = 200;
    std::string body;
    std::string content_type = "application/json";
};

// An event stream the engine serves, relayed as it comes.
struct EngineStream {
    std::string target;
};
// The meters, insert chains and spectra of a song polled about 30 times a
// second while a client listens (mix_routes.hpp).
struct MeterStream {
    std::string song;
};

using Answer = std::variant<Reply, EngineStream, MeterStream>;

// <root>/.backend, where the backend keeps its own files.
std::filesystem::path state_folder(const std::filesystem::path& root);

// The JSON-RPC error answering an MCP message (its id, or null).
std::string mcp_error(std::string_view body);

// A trace event text on one line: its JSON string form without the quotes.
std::string escape_trace(std::string_view text);

// {"error": message} and, with a code, "code" and "params".
Reply failure(std::uint16_t status, std::string_view message, std::optional<std::string_view> code = std::nullopt,
              std::string params = "{}");

// Whether the head (and the socket's owner, for a client without the key)
// may send a body: the checks handle makes before it reads one.
bool may_send_body(const control::RequestHead& head, int fd);

// The cap of a body its route reads as it arrives (an audio import's), else none.
std::optional<std::uint64_t> streamed_body(const control::RequestHead& head);

// Answers a request start to end and logs "corvane-backend: <METHOD> <path> <status>".
void handle(control::Request request, Standin& standin);

// Streams held open at once by the studio's side and by the phone's
// listener; beyond them a stream is answered 503 busy.
inline constexpr int kStudioStreams = 32;
inline constexpr int kPhoneStreams = 8;

// Answers call, made of request after its checks, as handle does; its
// streams count in the phone's budget.
void answer_request(control::Request& request, Standin& standin, const Call& call);

// The /api routes after the checks.
Answer route(Standin& standin, const Call& call);

}  // namespace backend_standin
