#pragma once
// Warp markers: a clip's source region stretched so that the audio at each
// marker's source offset sounds at its target offset, rendered into a new take
// that the clip then plays. The `warp` record on the clip remembers the source
// region and the markers, so the clip can be warped again from its source,
// un-warped, or known as already rendered; `warp_marks` keeps the user's
// marker lists for that region.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "application/plevik/clips/clip.hpp"
#include "application/plevik/requests/clip_edit.hpp"
#include "application/plevik/core/context.hpp"
#include "json/value.hpp"

namespace plevik::warp {

// (source offset, target offset) in seconds: from the start of the clip's
// source region, and from the start of the warped clip.
using WarpMarker = std::pair<double, double>;

// (source frame, target frame), from the first frame of the source slice and
// of the stretched output.
struct KeyFrame {
    std::int64_t source = 0;
    std::int64_t target = 0;
    friend bool operator==(const KeyFrame&, const KeyFrame&) = default;
};

struct WarpPlan {
    std::vector<KeyFrame> key_frames;
    double target_s = 0.0;  // length of the warped audio
};

// The op "warp" of the clip editor: renders, recognises an unchanged render,
// or un-warps (no markers); keeps the user lists. The detail is
// {"take": 1-based take the clip plays, "markers": count[, "rendered": false]}.
EditOutcome apply_warp(EditContext& ctx, std::string_view track, std::int64_t clip,
                       std::span<const WarpMarker> markers, const std::optional<std::vector<double>>& added,
                       const std::optional<std::vector<double>>& ignored);
// The clip edit "warp" as read.
EditOutcome apply_clip_warp(const ClipEdit::Warp& edit, EditContext& ctx);

// (take, start_s, duration_s) of the audio the clip stands for: its own, or
// the source recorded in its `warp` record while it plays the rendered take
// from the start at full length.
std::tuple<std::uint64_t, double, double> warp_source(const Clip& clip);

// Checks the markers against a region of duration_s (kind "clip",
// "clip.warp_markers" {"at_s"}) and answers the key frames at sample_rate:
// the kept markers, then the unstretched tail pinned every half second.
std::expected<WarpPlan, RefusalDto> warp_key_frames(std::span<const WarpMarker> markers, double duration_s,
                                                    std::uint32_t sample_rate);

// Elements that are arrays starting with two numbers; others skipped.
std::vector<WarpMarker> marker_pairs_from_json(const json::Array& array);
// The numbers of the array, in order.
std::vector<double> numbers_from_json(const json::Array& array);
json::Array markers_to_json(std::span<const WarpMarker> markers);

// "session.broken" {"detail": text}.
RefusalDto broken_from_error(std::string_view text);

}  // namespace plevik::warp
