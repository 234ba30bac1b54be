#pragma once
// Automation lanes: requests checked and compiled into closed targets with
// clean, sorted points, and their evaluation per frame and at one frame.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace automation {

enum class LaneTarget : std::uint8_t { volume, pan, mute, instrument, insert };

struct AutomationPoint {
    std::int64_t frame = 0;
    float value = 0.0f;
};

struct AutomationLane {
    LaneTarget target = LaneTarget::volume;
    std::string insert_id;  // insert lanes
    std::string param;      // instrument and insert lanes
    std::vector<AutomationPoint> points;  // finite values, sorted by frame (stable)
};

using LaneList = std::vector<AutomationLane>;

struct AutomationPointRequest {
    std::int64_t frame = 0;
    float value = 0.0f;
};

struct AutomationLaneRequest {
    std::string target;
    std::optional<std::string> insert_id;
    std::optional<std::string> param;
    std::vector<AutomationPointRequest> points;
};

std::expected<AutomationLane, std::string> compile_lane(const AutomationLaneRequest& request);
std::expected<LaneList, std::string> compile_track_lanes(std::span<const AutomationLaneRequest> requests);

// A track's id and its lane requests, as the prepared project holds them.
struct TrackLaneRequests {
    std::uint32_t track_id = 0;
    std::vector<AutomationLaneRequest> lanes;
};

// (track id, lanes) for every track with lanes, in order; the first failing
// track's error otherwise.
std::expected<std::vector<std::pair<std::uint32_t, LaneList>>, std::string> collect_track_lanes(
    std::span<const TrackLaneRequests> tracks);

// One value per frame from frame `start`; a lane without points leaves `out`
// untouched. Mute lanes step, the others interpolate.
void lane_values(const AutomationLane& lane, std::int64_t start, std::span<float> out);

// The interpolated value at one frame; nothing without points.
template <class Point, class Value>
std::optional<float> value_at(std::span<const Point> points, std::int64_t frame, Value value_of);

std::optional<float> lane_value_at(const AutomationLane& lane, std::int64_t frame);

}  // namespace automation

namespace automation {

template <class Point, class Value>
std::optional<float> value_at(std::span<const Point> points, std::int64_t frame, Value value_of) {
    if (points.empty()) return std::nullopt;
    if (points.front().frame >= frame) return value_of(points.front());
    std::size_t lo = 0, hi = points.size();  // first point after frame
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (points[mid].frame <= frame) lo = mid + 1;
        else hi = mid;
    }
    if (lo >= points.size()) return value_of(points.back());
    const auto& a = points[lo - 1];
    const auto& b = points[lo];
    const double span = static_cast<double>(std::max<std::int64_t>(b.frame - a.frame, 1));
    const double va = value_of(a), vb = value_of(b);
    return static_cast<float>(va + (vb - va) * static_cast<double>(frame - a.frame) / span);
}

}  // namespace automation
