/*
 * Measures a take in one pass over its interleaved samples, then derives the decibel figures, the
 * length in bars and a level class from the totals. Timing against the beat grid is added only
 * when the take is loud enough and has a rate, and it works on a mono mix.
 */
#include "domain/take_cut/take_levels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "domain/onset_grid.hpp"
#include "domain/take_cut/take_cut.hpp"

namespace session_take {

TakeLevels measure_levels(std::span<const float> samples, std::size_t channels, double bpm, double beats_per_bar,
                          std::uint32_t rate, bool calibrated) {
    const std::size_t ch = std::max<std::size_t>(channels, 1);
    const std::size_t frames = samples.size() / ch;
    float peak = 0.0f;
    double sum = 0.0;
    std::uint64_t clipped = 0;
    for (float x : samples) {
        // NaN samples add nothing to the peak or the sum but still count in the RMS divisor, so
        // they act as zeros there.
        if (std::isnan(x)) continue;
        const float a = std::fabs(x);
        peak = std::max(peak, a);
        sum += static_cast<double>(x) * x;
        if (a >= 0.999f) ++clipped;
    }
    const double rms = samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
    TakeLevels out;
    const double r = rate == 0 ? 1.0 : static_cast<double>(rate);
    // For example, 4 s at 120 BPM is 8 beats, which at 6 beats per bar gives 1.33.
    out.duration_bars = take_cut::round_even(static_cast<double>(frames) / r * bpm / 60.0 / beats_per_bar, 2);
    out.peak_dbfs = peak > 0.0f ? take_cut::round_even(20.0 * std::log10(static_cast<double>(peak)), 1) : -120.0;
    out.rms_dbfs = rms > 0.0 ? take_cut::round_even(20.0 * std::log10(rms), 1) : -120.0;
    out.clipped_samples = clipped;
    out.latency_calibrated = calibrated;
    // A peak of 0.01 is -40 dBFS; at or below it the two grid fields stay empty.
    if (peak > 0.01f && rate > 0) {
        std::vector<float> mono;
        std::span<const float> view = samples;
        if (ch >= 2) {
            mono.resize(frames);
            for (std::size_t f = 0; f < frames; ++f) {
                float s = 0.0f;
                for (std::size_t c = 0; c < ch; ++c) s += samples[f * ch + c];
                mono[f] = s / static_cast<float>(ch);
            }
            view = mono;
        }
        if (auto timing = onset_grid::measure_grid_deviation(view, rate, bpm, 0.0)) {
            out.grid_offset_ms = timing->grid_offset_ms;
            out.grid_median_deviation_ms = timing->median_deviation_ms;
        }
    }
    // Tests the peak already rounded to 0.1 dB, so -3.04 counts as -3.0 and is ok, not hot.
    // Clipping is tested before hot because a clipped take would pass both.
    if (out.peak_dbfs < -24.0) out.level = LevelClass::quiet;
    else if (clipped > 0) out.level = LevelClass::clipped;
    else if (out.peak_dbfs > -3.0) out.level = LevelClass::hot;
    else out.level = LevelClass::ok;
    return out;
}

}  // namespace session_take
