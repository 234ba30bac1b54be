#pragma once
// The pitch editor's clip routes: the take's pitch analysis (f0 curve, notes,
// deviations and stored corrections), arming and feeding the track's live
// shifter, corrected takes, and the clip stretch that renders a new take.
// New takes are named here (`pistes/<track>/prise_<n>.wav`, first free
// number), never from the request.

#include <optional>

#include "bin/backend/backend.hpp"

namespace backend_standin {

// GET  session/{song}/track/{track}/clip/{i}/pitch
// POST session/{song}/track/{track}/clip/{i}/pitch/{arm,live,preview,apply}
// POST session/{song}/track/{track}/clip/{i}/transform
std::optional<Answer> pitch_route(Standin& standin, const Call& call);

}  // namespace backend_standin
