#pragma once
// Audio files brought into a song: the uploaded file is kept under the song's
// studio folder (imports/<name>, the first free name, created there and never
// through a link), checked as audio, converted to WAV when it is another
// format libsndfile reads, and laid on a new audio track in one session edit.
// Recording imports (/imports) are not available in this backend.

#include <optional>
#include <string_view>

#include "bin/backend/backend.hpp"

namespace backend_standin {

// The answer when call is an import, else none.
std::optional<Answer> import_route(Standin& standin, const Call& call);

// Whether name can be kept as an uploaded file's name: not empty, at most 200
// bytes, not "." or "..", and free of "/", "\\", NUL and control characters.
bool is_upload_name(std::string_view name);

}  // namespace backend_standin
