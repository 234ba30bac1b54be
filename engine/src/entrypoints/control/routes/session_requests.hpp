#pragma once
// Song reads and edits run in-process through the session editor, and the
// background project synchronisation that a song read or an "info" read
// starts when the song's session.json changed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "application/plevik/core/edit.hpp"
#include "application/service/engine_service.hpp"
#include "entrypoints/control/api_error.hpp"
#include "json/value.hpp"

namespace routes {

// A refusal as an error: its key as the code, its params, and the key with
// the params as the message; 404 for a song without a session, else 400.
control::ControlApiError refusal_error(const plevik::RefusalDto& refusal);

// The edit by song. A missing studio root answers 503 engine.root_missing;
// any other editor failure 500 internal with its text; a refused edit as
// refusal_error.
std::expected<plevik::EditResponse, control::ControlApiError> run_session_request(
    const std::optional<std::filesystem::path>& studio_root, plevik::SongEditRequest request);

// The index of the first element of array whose "name" is the string name.
std::optional<std::size_t> position_by_name(const json::Value& array, std::string_view name);

// session.json's modification time (ns) and size; none when it cannot be read.
struct SessionFingerprint {
    std::int64_t mtime_ns = 0;
    std::uintmax_t size = 0;
    friend bool operator==(const SessionFingerprint&, const SessionFingerprint&) = default;
};
std::optional<SessionFingerprint> session_fingerprint(const std::filesystem::path& studio);

// Starts a background synchronisation of the loaded project with the song in
// studio unless session.json is unchanged since the last successful one
// (a missing file always starts one). At most one runs per folder; a request
// during one makes it run once more. Returns at once.
void sync_if_session_changed(const std::shared_ptr<service::EngineService>& service,
                             const std::filesystem::path& studio);

// Synchronisations started by sync_if_session_changed so far.
std::uint64_t syncs_started();

}  // namespace routes
