#pragma once
// A track's live inserts under /session/{song}/track/{track}/inserts: the
// live chain, live parameter and bypass changes, the soloed band, the watched
// spectrum and the plug-in editor, each onto the engine's insert routes at
// the track's engine number ("@master" is the master bus).

#include <optional>

#include "bin/backend/backend.hpp"

namespace backend_standin {

// The answer when call is one of these operations, else none.
std::optional<Answer> insert_route(Standin& standin, const Call& call);

}  // namespace backend_standin
