#pragma once
// The timeline's waveforms: the peaks of every audio clip of a song, each
// over its part of its take, computed by the engine.

#include <optional>

#include "bin/backend/backend.hpp"

namespace backend_standin {

// GET session/{song}/peaks?pps=<n>[&from_s=<s>&to_s=<s>]; with a window, only
// the clips meeting the whole 30-second windows its bounds fall in, each with
// its number in its track.
std::optional<Answer> peaks_route(Standin& standin, const Call& call);

}  // namespace backend_standin
