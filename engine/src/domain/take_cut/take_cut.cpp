/*
 * Decides which frame ranges of a recording become takes and cuts the samples for them. Marks are
 * read as in/out pairs, either snapped and merged by lap_boundaries or taken relative to an origin
 * by pair_lap_points. The resulting range is divided at multiples of the loop length by
 * laps_from_pairs, while split_loop_laps does the same for a take given by offset and length.
 * extract_span copies the audio of one range and pads it with silence. All functions are stateless
 * and treat range ends as exclusive.
 */
#include "domain/take_cut/take_cut.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace take_cut {

namespace {

// Division that rounds down for negative values too, where C++ rounds towards zero. With a loop of
// 192000, frame -1 belongs to lap -1, not lap 0. b must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Goes from frame to seconds to bar or beat, rounds there and comes back, so the snap follows
// tempo changes. At 120 BPM in 4/4 and rate 48000, frame 105600 is 2.2 s or bar 2.1, which snaps
// to bar 2 at frame 96000. Needs a non-zero rate and, for the grid, a non-zero step.
std::int64_t snap_frame(std::int64_t frame, const tempo::TempoMap& map, std::uint32_t rate, const Snapping& s) {
    const double t = static_cast<double>(frame) / rate;
    double seconds = t;
    if (s.kind == Snapping::Kind::bar) {
        seconds = tempo::bar_to_seconds(map, std::nearbyint(tempo::seconds_to_bar(map, t)));
    } else {
        const double beat = tempo::seconds_to_beat(map, t);
        const double snapped = std::nearbyint(beat / s.step_beats) * s.step_beats;
        seconds = tempo::beat_to_seconds(map, snapped);
    }
    return saturate_frame(std::nearbyint(seconds * rate));
}

}  // namespace

double round_even(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::nearbyint(value * scale) / scale;
}

double round_away(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

std::int64_t saturate_frame(double value) {
    if (std::isnan(value)) return 0;
    // This literal becomes 2^63 as a double, one more than the largest frame, so equality has to
    // saturate as well. The cast below drops fractions, hence callers round first.
    if (value >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::vector<Segment> lap_boundaries(std::span<const std::int64_t> marks, std::int64_t end_limit,
                                    const tempo::TempoMap& map, std::uint32_t rate, const Snapping& snapping) {
    std::vector<std::int64_t> points(marks.begin(), marks.end());
    if (points.size() % 2 == 1) points.push_back(end_limit);
    const bool snap = snapping.kind == Snapping::Kind::bar ||
                      (snapping.kind == Snapping::Kind::grid && snapping.step_beats > 0.0 && rate > 0);
    std::vector<Segment> out;
    for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
        std::int64_t start = points[i];
        std::int64_t end = points[i + 1];
        if (snap && rate > 0) {
            start = snap_frame(start, map, rate, snapping);
            end = snap_frame(end, map, rate, snapping);
        }
        // The limit applies after snapping, because snapping can push an end past it.
        end = std::min(end, end_limit);
        if (end <= start) continue;
        // Touching segments merge as well as overlapping ones. Only the newest segment is
        // compared, so pairs should come in order of start.
        if (!out.empty() && start <= out.back().end) {
            out.back().end = std::max(out.back().end, end);
        } else {
            out.push_back({start, end});
        }
    }
    return out;
}

std::vector<Segment> pair_lap_points(std::span<const std::int64_t> marks, std::int64_t origin,
                                     std::int64_t closing_mark) {
    std::vector<std::int64_t> points;
    points.reserve(marks.size() + 1);
    for (auto m : marks) points.push_back(m - origin);
    // The closing mark is already relative to the origin, so unlike the marks it is not shifted.
    if (points.size() % 2 == 1) points.push_back(closing_mark);
    std::vector<Segment> out;
    for (std::size_t i = 0; i + 1 < points.size(); i += 2)
        if (points[i] < points[i + 1]) out.push_back({points[i], points[i + 1]});
    return out;
}

std::optional<LoopLaps> laps_from_pairs(std::span<const Segment> pairs, std::int64_t origin,
                                        std::int64_t loop_length, std::uint32_t rate, double minimum_s) {
    if (pairs.empty() || loop_length <= 0 || rate == 0) return std::nullopt;
    // Only the outer edges of the pairs count; gaps between pairs do not split or shorten laps.
    const std::int64_t first = pairs.front().start;
    const std::int64_t last = pairs.back().end;
    const std::int64_t k0 = floor_div(first, loop_length);
    // The last recorded frame is last - 1. Using last itself would add an empty lap whenever the
    // range ends on a loop boundary.
    const std::int64_t k1 = floor_div(last - 1, loop_length);
    const double r = rate;
    LoopLaps result{{}, first, last};
    for (std::int64_t k = k0; k <= k1; ++k) {
        const std::int64_t s = std::max(first, k * loop_length);
        const std::int64_t e = std::min(last, (k + 1) * loop_length);
        const std::int64_t length = e - s;
        if (static_cast<double>(length) < minimum_s * r) continue;
        // Numbers count the kept laps, so a piece that is too short leaves no gap. The position is
        // where the lap sits in the session: past the first lap it is the origin itself, since s
        // equals k * loop_length.
        result.laps.push_back({result.laps.size() + 1,
                               round_even(static_cast<double>(origin + s - k * loop_length) / r, 6),
                               round_even(static_cast<double>(s - first) / r, 6),
                               round_even(static_cast<double>(length) / r, 6)});
    }
    if (result.laps.empty()) return std::nullopt;
    return result;
}

Span extract_span(std::span<const float> samples, std::size_t channels, std::int64_t first_frame,
                  std::int64_t start, std::int64_t end, std::uint32_t rate) {
    if (channels == 0) channels = 1;
    const auto frames = static_cast<std::int64_t>(samples.size() / channels);
    const std::int64_t length = end - start;
    // Negative when the capture began before the wanted range, so its first frames are skipped;
    // positive when it began later, so the output opens with that much silence.
    const std::int64_t lead = first_frame - start;
    const double r = rate == 0 ? 1.0 : static_cast<double>(rate);
    std::int64_t src = 0;
    std::int64_t dst = 0;
    if (lead < 0) {
        src = -lead;
        if (src >= frames) return OriginLost{static_cast<double>(lead) / r};
    } else {
        dst = lead;
        // The capture begins only at or after the end of the range, so nothing overlaps and the
        // signed distance is returned instead of audio.
        if (lead >= length) return OriginLost{static_cast<double>(lead) / r};
    }
    // A reversed range would otherwise turn into a huge unsigned size.
    const std::int64_t span_frames = std::max<std::int64_t>(length, 0);
    std::vector<float> out(static_cast<std::size_t>(span_frames) * channels, 0.0f);
    // Bounded by what is left of both source and target; frames beyond the capture's end keep
    // their zeros.
    const std::int64_t n = std::min(frames - src, length - dst);
    if (n > 0) {
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(src * channels),
                    static_cast<std::size_t>(n) * channels,
                    out.begin() + static_cast<std::ptrdiff_t>(dst * channels));
    }
    return out;
}

std::vector<Lap> split_loop_laps(std::int64_t loop_start, std::int64_t loop_end, std::int64_t take_offset,
                                 std::int64_t take_length, std::uint32_t rate, std::int64_t minimum_frames) {
    const std::int64_t loop = loop_end - loop_start;
    std::vector<Lap> out;
    if (loop <= 0 || take_length <= 0 || rate == 0) return out;
    // The offset counts from the loop start. Audio from before the loop belongs to no lap, and
    // with f at 0 or more plain division is enough for the lap index.
    const std::int64_t f = std::max<std::int64_t>(take_offset, 0);
    const std::int64_t end = take_offset + take_length;
    if (end <= f) return out;
    const double r = rate;
    for (std::int64_t k = f / loop; k <= (end - 1) / loop; ++k) {
        const std::int64_t s = std::max(k * loop, f);
        const std::int64_t length = std::min(end, (k + 1) * loop) - s;
        if (length < minimum_frames) continue;
        // start_s counts from the start of the take, so a take beginning 12000 frames early at
        // 48000 has its first lap at 0.25 s.
        out.push_back({out.size() + 1, round_away(static_cast<double>(loop_start + s - k * loop) / r, 6),
                       round_away(static_cast<double>(s - take_offset) / r, 6),
                       round_away(static_cast<double>(length) / r, 6)});
    }
    return out;
}

}  // namespace take_cut
