#pragma once
// corvane-backend, the stand-in for the studio backend: the few routes the
// web pages and the engine's relay need of it. Every request passes the
// browser's host and origin check; /mcp answers a JSON-RPC error (no tools
// are served); the preferences and the trace of the pages are kept under
// the studio root; every other path is 404 without a `code`, which pages
// read as "this backend has no such route". Nothing is forwarded anywhere.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "entrypoints/control/http_server.hpp"

namespace backend_standin {

inline constexpr std::size_t kTraceBatch = 256;
inline constexpr std::size_t kTraceEvent = 1024;

struct BackendConfig {
    std::optional<std::filesystem::path> root;  // CORVANE_ROOT
};

// <root>/.backend, where the backend keeps its own files.
std::filesystem::path state_folder(const std::filesystem::path& root);

// The JSON-RPC error answering an MCP message (its id, or null).
std::string mcp_error(std::string_view body);

// A trace event text on one line: CR, LF, backslash and other control
// characters written as escapes.
std::string escape_trace(std::string_view text);

void handle(control::Request request, const BackendConfig& config);

}  // namespace backend_standin
