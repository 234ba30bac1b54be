#pragma once
// The piano roll's audition route: one note played on a track's instrument
// through the engine's live notes, the track found by its name.

#include <optional>

#include "bin/backend/backend.hpp"

namespace backend_standin {

// POST session/{song}/track/{track}/midi/preview {pitch, velocity, duration_ms}
std::optional<Answer> piano_route(Standin& standin, const Call& call);

}  // namespace backend_standin
