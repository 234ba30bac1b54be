#pragma once
// The audio focus's clip route: the detail of one audio clip, its place in
// bars and the attacks picked from the take's onset envelope, each against
// the grid.

#include <optional>
#include <span>
#include <vector>

#include "bin/backend/backend.hpp"

namespace backend_standin {

// GET /session/{m}/track/{n}/clip/{i}/detail?subdivision=; none for other paths.
std::optional<Answer> focus_route(Standin& standin, const Call& call);

// Seconds from the start of the samples of the attacks in an onset envelope
// at frames_per_second: local peaks of at least a quarter of the highest,
// the strongest within 60 ms of each other kept.
std::vector<double> pick_onsets(std::span<const float> envelope, double frames_per_second);

}  // namespace backend_standin
