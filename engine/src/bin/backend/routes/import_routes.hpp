#pragma once
// Audio files brought into a song: the uploaded file is kept under the song's
// studio folder (imports/<name>, the first free name, created there and never
// through a link), checked as audio, converted to WAV when it is another
// format libsndfile reads, and laid on a new audio track in one session edit.
// The body is never held whole: it streams to a hidden file of our own beside
// the kept ones, a WAV is checked from its header and another format is
// converted block by block. Recording imports (/imports, separation into
// stems) are not available in this backend.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "bin/backend/backend.hpp"
#include "entrypoints/control/http_server.hpp"

namespace backend_standin {

// The answer when call is an import, else none.
std::optional<Answer> import_route(Standin& standin, const Call& call);

// An import's body, read piece by piece: the next bytes (0 at its end), or
// the answer when it cannot be read whole.
struct BodySource {
    std::uint64_t length = 0;
    std::function<std::expected<std::size_t, Reply>(std::span<char>)> read;
};

// POST /session/{song}/import, whose body the route reads itself.
bool is_streamed_import(std::string_view method, std::string_view api_path);
// The import of a body that streams in after its head: written to a hidden
// file of its own in the imports folder as it comes, and removed when the
// client goes away or the file is refused.
Reply import_upload(std::string_view api_path, std::string_view query, control::BodyStream& stream);

// Whether name can be kept as an uploaded file's name: not empty, at most 200
// bytes, not "." or "..", and free of "/", "\\", NUL and control characters.
bool is_upload_name(std::string_view name);

}  // namespace backend_standin
