/*
 * Metronome clicks are mixed into a stereo segment from nothing but its frame position and the
 * tempo map. Each call works out which beats can sound in the segment and adds the part of each
 * burst that falls inside it. As no phase or tail is stored, segments may be rendered in any order
 * and a click cut by a boundary carries on exactly in the next one.
 */
#include "domain/renderer/click.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace click {

namespace {

std::int64_t to_i64(double v) {
    if (std::isnan(v)) return 0;
    // Casting a double outside the int64 range is undefined, so values close to the limits
    // saturate first.
    if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

const tempo::SignatureSegment& signature_at_beat(const tempo::TempoMap& map, double beat) {
    const auto segs = map.signature_segments();
    std::size_t lo = 0, hi = segs.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (segs[mid].start_beat <= beat) lo = mid + 1;
        else hi = mid;
    }
    // A beat before the first segment takes the first one, so the map must have at least one
    // segment.
    return segs[lo == 0 ? 0 : lo - 1];
}

}  // namespace

ClickState click_state(std::uint32_t sample_rate) {
    const double v = static_cast<double>(sample_rate) * 0.025;
    return {static_cast<std::uint64_t>(std::max(0.0, v)), sample_rate};
}

void render_click(const ClickState& state, std::span<float> segment, std::int64_t first, ClickMode mode,
                  std::int64_t count_in_end, const tempo::TempoMap& map) {
    if (mode == ClickMode::Off || segment.size() < 2 || state.sample_rate == 0) return;
    const double rate = static_cast<double>(state.sample_rate);
    const std::int64_t n = static_cast<std::int64_t>(segment.size() / 2);
    const std::int64_t w = first + n;
    const auto len = static_cast<std::int64_t>(std::min<std::uint64_t>(state.length, 1u << 30));
    // Starting a click length early, and one more beat back, catches a burst that began before
    // this segment and still rings into it.
    const std::int64_t b0 =
        to_i64(std::floor(tempo::seconds_to_beat(map, static_cast<double>(first - len) / rate))) - 1;
    const std::int64_t b1 = to_i64(std::floor(tempo::seconds_to_beat(map, static_cast<double>(w) / rate))) + 1;
    for (std::int64_t b = b0; b <= b1 && b >= b0; ++b) {
        const double beat = static_cast<double>(b);
        const std::int64_t j0 = to_i64(std::floor(tempo::beat_to_seconds(map, beat) * rate));
        const std::int64_t from = std::max(j0, first);
        const std::int64_t to = std::min(w, j0 + len);
        if (from >= to) continue;
        const auto& sig = signature_at_beat(map, beat);
        double m = std::fmod(beat - sig.start_beat, sig.beats_per_bar);
        // fmod keeps the sign of the beat: with 4 beats per bar, beat -1 gives -1 and becomes 3,
        // the last beat of its bar.
        if (m < 0) m += sig.beats_per_bar;
        const bool accent = std::abs(m) < 1e-9;
        const double omega = 2.0 * std::numbers::pi * (accent ? 2500.0 : 1500.0);
        const double amp = (accent ? 1.0 : 0.6) * 0.35;
        for (std::int64_t j = from; j < to; ++j) {
            if (mode == ClickMode::CountIn && j >= count_in_end) break;
            const double t = static_cast<double>(j - j0) / rate;
            const float v = static_cast<float>(std::sin(omega * t) * std::exp(-200.0 * t) * amp);
            const std::size_t k = static_cast<std::size_t>(j - first) * 2;
            segment[k] += v;
            segment[k + 1] += v;
        }
        if (b == std::numeric_limits<std::int64_t>::max()) break;
    }
}

}  // namespace click
