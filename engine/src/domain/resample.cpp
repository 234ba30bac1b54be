/*
 * Computes every output frame on its own, as a weighted sum of the input frames around its
 * position in the input. When the rate goes down, the sinc's cutoff drops and its window widens by
 * the same ratio, which keeps out frequencies the new rate cannot hold. From 96000 to 48000 the
 * step is 2, the cutoff 0.5 and the window reaches 48 frames to each side.
 */
#include "domain/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace resample {

std::vector<float> resample_sinc(std::span<const float> samples, unsigned channels, std::uint32_t from_rate,
                                 std::uint32_t to_rate) {
    if (from_rate == 0 || to_rate == 0 || from_rate == to_rate) return {samples.begin(), samples.end()};
    const std::size_t ch = std::max(channels, 1u);
    const std::size_t frames = samples.size() / ch;
    const double step = static_cast<double>(from_rate) / static_cast<double>(to_rate);
    const double cutoff = std::min(static_cast<double>(to_rate) / static_cast<double>(from_rate), 1.0);
    // 1001 frames at a step of 2 give 500.5, which rounds away from zero to 501.
    const double n_out = std::round(static_cast<double>(frames) / step);
    const std::size_t out_frames = n_out > 0.0 ? static_cast<std::size_t>(n_out) : 0;
    std::vector<float> out(out_frames * ch, 0.0f);
    const auto half = static_cast<std::int64_t>(std::ceil(24.0 / cutoff));
    const double w = static_cast<double>(half);
    const double pi = std::numbers::pi;
    const bool stereo = channels >= 2;

    for (std::size_t i = 0; i < out_frames; ++i) {
        const double u = static_cast<double>(i) * step;
        const auto base = static_cast<std::int64_t>(std::floor(u));
        double left = 0.0, right = 0.0;
        // Clamping to the input keeps the indices valid; for the first frame `lo` becomes 0
        // instead of 1 - half.
        const std::int64_t lo = std::max<std::int64_t>(base - half + 1, 0);
        const std::int64_t hi = std::min<std::int64_t>(base + half, static_cast<std::int64_t>(frames) - 1);
        for (std::int64_t j = lo; j <= hi; ++j) {
            const double x = u - static_cast<double>(j);
            if (std::abs(x / w) >= 1.0) continue;
            const double window = 0.5 + 0.5 * std::cos(pi * x / w);
            const double a = pi * x * cutoff;
            // At x = 0 the quotient would be 0/0, so its limit of 1 is used, times the cutoff.
            const double s = std::abs(x * cutoff) < 1e-12 ? cutoff : std::sin(a) / a * cutoff;
            const double weight = window * s;
            const std::size_t at = static_cast<std::size_t>(j) * ch;
            left += static_cast<double>(samples[at]) * weight;
            if (stereo) right += static_cast<double>(samples[at + 1]) * weight;
        }
        out[i * ch] = static_cast<float>(left);
        if (stereo) out[i * ch + 1] = static_cast<float>(right);
    }
    return out;
}

}  // namespace resample
