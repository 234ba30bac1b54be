#pragma once
// Bounce and freeze of a track: the song prepared in the engine, one render
// job there over the song's project, followed through the backend's own
// list of jobs; a finished job records its file in the session (a new audio
// track holding the take, or the track frozen on it).

#include <optional>

#include "bin/backend/backend.hpp"

namespace backend_standin {

// The prefix of the backend's render job ids.
inline constexpr std::string_view kTrackJobPrefix = "track-render-";

// The answer when call is a bounce, a freeze or one of the backend's render
// jobs, else none.
std::optional<Answer> render_route(Standin& standin, const Call& call);

}  // namespace backend_standin
