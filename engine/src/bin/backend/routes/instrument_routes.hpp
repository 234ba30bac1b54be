#pragma once
// A track's instrument as the engine plays it (parameters, live changes, the
// plug-in editor and its patch), the song's sampler kits, the take previews
// of the side panel and the input level test.

#include <optional>

#include "bin/backend/backend.hpp"

namespace backend_standin {

// GET session/{m}/instrument/kits, GET session/{m}/previews,
// GET session/{m}/track/{t}/instrument/params, POST .../instrument/live,
// GET and POST .../instrument/editor, POST .../instrument/preset,
// POST hardware/level.
std::optional<Answer> instrument_route(Standin& standin, const Call& call);

}  // namespace backend_standin
