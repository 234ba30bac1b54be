#pragma once
// Automation lanes of a track: one timed curve per target (volume, pan, mute,
// an instrument parameter or an insert parameter), points sorted by time.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "application/plevik/core/context.hpp"
#include "application/plevik/requests/mix_edit.hpp"
#include "json/value.hpp"

namespace plevik::mix {

inline constexpr std::size_t kMaxLanePoints = 10000;

using LanePoint = std::pair<double, double>;  // time in seconds, value

// "set", "clear" (a lane) or "clear_all" (every lane of the track).
EditOutcome apply_automation(const MixEdit::Automation& edit, EditContext& ctx);

// Times raised to at least 0 (-0 included), values clamped to low..high and,
// when asked, rounded to whole numbers with halves to even.
std::vector<LanePoint> clamp_points(const std::vector<LanePoint>& points, double low, double high,
                                    bool round_to_whole);

// The point objects {"position_s", "value"}.
json::Array points_json(const std::vector<LanePoint>& points);

// Removes every lane whose "target" (empty when missing or not a string) is
// target; the others keep their order.
void remove_lanes_of_target(json::Array& lanes, std::string_view target);

}  // namespace plevik::mix
