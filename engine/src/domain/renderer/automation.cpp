/*
 * Lane requests become checked lanes with sorted, finite points, which are then evaluated over a
 * run of frames or at a single frame. Compiling works down from the tracks to one track's requests
 * to one request, and the first error ends the run, so a caller gets every lane or none.
 * Evaluation depends on the sorting done at compile time and keeps no state between calls.
 */
#include "domain/renderer/automation.hpp"

#include <algorithm>
#include <cmath>

#include "json/write.hpp"

namespace automation {

std::expected<AutomationLane, std::string> compile_lane(const AutomationLaneRequest& request) {
    AutomationLane lane;
    const std::string& t = request.target;
    if (t == "volume") {
        lane.target = LaneTarget::volume;
    } else if (t == "pan") {
        lane.target = LaneTarget::pan;
    } else if (t == "mute") {
        lane.target = LaneTarget::mute;
    } else if (t == "insert") {
        if (!request.insert_id) return std::unexpected(std::string("an insert lane needs insert_id"));
        if (!request.param) return std::unexpected(std::string("an insert lane needs param"));
        lane.target = LaneTarget::insert;
        lane.insert_id = *request.insert_id;
        lane.param = *request.param;
    } else if (t == "instrument") {
        if (!request.param) return std::unexpected(std::string("an instrument lane needs param"));
        lane.target = LaneTarget::instrument;
        lane.param = *request.param;
    } else {
        std::string text = "unknown automation target ";
        json::append_escaped(text, t);
        return std::unexpected(std::move(text));
    }
    // NaN and infinite values are dropped without an error, so a lane can compile with no points
    // at all; lane_values then writes nothing for it.
    for (const auto& p : request.points)
        if (std::isfinite(p.value)) lane.points.push_back({p.frame, p.value});
    // Points on the same frame must keep their request order, because the last of them wins from
    // that frame on. With 0.2 and then 0.8 both at frame 100, the curve climbs towards 0.2 and
    // jumps to 0.8 at frame 100.
    std::stable_sort(lane.points.begin(), lane.points.end(),
                     [](const AutomationPoint& a, const AutomationPoint& b) { return a.frame < b.frame; });
    return lane;
}

std::expected<LaneList, std::string> compile_track_lanes(std::span<const AutomationLaneRequest> requests) {
    LaneList lanes;
    lanes.reserve(requests.size());
    for (const auto& r : requests) {
        auto lane = compile_lane(r);
        if (!lane) return std::unexpected(lane.error());
        lanes.push_back(std::move(*lane));
    }
    return lanes;
}

std::expected<std::vector<std::pair<std::uint32_t, LaneList>>, std::string> collect_track_lanes(
    std::span<const TrackLaneRequests> tracks) {
    std::vector<std::pair<std::uint32_t, LaneList>> out;
    for (const auto& t : tracks) {
        if (t.lanes.empty()) continue;
        auto lanes = compile_track_lanes(t.lanes);
        if (!lanes) return std::unexpected(lanes.error());
        out.emplace_back(t.track_id, std::move(*lanes));
    }
    return out;
}

void lane_values(const AutomationLane& lane, std::int64_t start, std::span<float> out) {
    const auto& p = lane.points;
    if (p.empty()) return;
    // First point after `start`.
    std::size_t next = static_cast<std::size_t>(
        std::upper_bound(p.begin(), p.end(), start,
                         [](std::int64_t f, const AutomationPoint& q) { return f < q.frame; }) -
        p.begin());
    const bool step = lane.target == LaneTarget::mute;
    for (std::size_t k = 0; k < out.size(); ++k) {
        const std::int64_t frame = start + static_cast<std::int64_t>(k);
        while (next < p.size() && p[next].frame <= frame) ++next;
        // Before the first point its value is held, for mute lanes too.
        if (next == 0) {
            out[k] = p.front().value;
        } else if (next >= p.size() || step) {
            out[k] = p[next - 1].value;
        } else {
            const auto& a = p[next - 1];
            const auto& b = p[next];
            // Interpolation runs in double so that large frame numbers keep their precision.
            // Between value 0 at frame 0 and value 1 at frame 100, frame 25 gives 0 + 1 * 25 / 100
            // = 0.25.
            const double span = static_cast<double>(std::max<std::int64_t>(b.frame - a.frame, 1));
            out[k] = static_cast<float>(a.value + (static_cast<double>(b.value) - a.value) *
                                                      static_cast<double>(frame - a.frame) / span);
        }
    }
}

std::optional<float> lane_value_at(const AutomationLane& lane, std::int64_t frame) {
    return value_at(std::span<const AutomationPoint>(lane.points), frame,
                    [](const AutomationPoint& q) { return static_cast<double>(q.value); });
}

}  // namespace automation
