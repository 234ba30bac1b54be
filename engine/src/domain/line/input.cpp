/*
 * Prepares a signal for analysis: mono_mix folds interleaved channels into one, and cut_window
 * copies a time range out of a signal or returns a request error.
 */
#include "domain/line/input.hpp"

#include <algorithm>
#include <cmath>

#include "domain/line/numeric.hpp"

namespace line {

std::vector<float> mono_mix(std::span<const float> interleaved, std::uint16_t channels) {
    // A step of 0 would keep the loop below from advancing.
    const std::size_t ch = channels == 0 ? 1 : channels;
    std::vector<float> mono;
    // Rounds up to count a short last group: 7 values in 2 channels make 4 frames.
    mono.reserve((interleaved.size() + ch - 1) / ch);
    const float divisor = static_cast<float>(ch);
    for (std::size_t i = 0; i < interleaved.size(); i += ch) {
        const std::size_t end = std::min(i + ch, interleaved.size());
        float sum = 0.0f;
        for (std::size_t k = i; k < end; ++k) sum += interleaved[k];
        mono.push_back(sum / divisor);
    }
    return mono;
}

std::expected<std::vector<float>, ServiceError> cut_window(std::span<const float> samples,
                                                           std::uint32_t sample_rate, double from_s,
                                                           std::optional<double> duration_s) {
    if (!std::isfinite(from_s) || from_s < 0.0) return std::unexpected(invalid_request("from_s must be >= 0"));
    const double rate = static_cast<double>(sample_rate);
    // Start and length are rounded separately, so the length in samples does not depend on the
    // start. At 8000 Hz, 0.5 s plus 0.25 s gives samples 4000 up to 6000.
    const std::uint64_t start = num::to_u64(num::round_half(from_s * rate));
    std::uint64_t end = samples.size();
    if (duration_s) {
        const double d = *duration_s;
        if (!std::isfinite(d) || !(d > 0.0)) return std::unexpected(invalid_request("duration_s must be > 0"));
        const std::uint64_t count = num::to_u64(num::round_half(d * rate));
        // Saturating: a huge duration from inside the signal runs to the end
        // instead of wrapping round to before the start.
        end = std::min<std::uint64_t>(num::add_sat(start, count), samples.size());
    }
    // Catches a start at or past the end of the signal as well as a duration that rounds to 0
    // samples, and keeps the iterator range below valid.
    if (end <= start) return std::unexpected(invalid_request("empty window"));
    return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(start),
                              samples.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace line
