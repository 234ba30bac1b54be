/*
 * Finds the pitch of a window by comparing it with itself shifted by T samples. The frequency
 * range becomes lags T1 to T2, d holds the squared difference per lag and p its normalised form,
 * and the chosen lag is turned back into Hz. A window too short for the range, or a poor best
 * match, gives a default Detected.
 */
#include "domain/voice_pitch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace voice::pitch {

namespace {

// Saturating conversion; NaN gives 0.
std::int64_t to_i64(double x) {
    if (std::isnan(x)) return 0;
    // Casting an out-of-range double to an integer is undefined, so infinities and huge ratios are
    // caught first.
    if (x >= 9.2e18) return std::numeric_limits<std::int64_t>::max() / 2;
    if (x <= -9.2e18) return std::numeric_limits<std::int64_t>::min() / 2;
    return static_cast<std::int64_t>(x);
}

}  // namespace

Detected detect_f0(std::span<const float> x, float sample_rate, float lowest_hz, float highest_hz) {
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    const double rate = sample_rate;
    const double high = std::fmax(static_cast<double>(highest_hz), 1.0);  // NaN counts as below 1 Hz
    const double low = std::fmax(static_cast<double>(lowest_hz), 1.0);
    const std::int64_t t1 = std::max<std::int64_t>(to_i64(std::floor(rate / high)), 2);
    // At 48000 Hz, 80 to 1000 Hz gives lags 48 to 600, if the window has at least 1200 samples.
    const std::int64_t t2 = std::min<std::int64_t>(to_i64(std::ceil(rate / low)), n / 2);
    if (t2 <= t1 + 1) return {};

    const std::size_t T1 = static_cast<std::size_t>(t1), T2 = static_cast<std::size_t>(t2);
    // Every lag sums over the same W samples, so the sums compare fairly and i + T stays below
    // x.size().
    const std::size_t W = x.size() - T2;
    std::vector<float> d(T2 + 1, 0.0f), p(T2 + 1, 1.0f);
    // Eight running sums in 32-bit floats (so that the loop vectorises), added at the end.
    constexpr std::size_t kLanes = 8;
    const float* data = x.data();
    for (std::size_t T = T1; T <= T2; ++T) {
        float lane[kLanes] = {};
        const float* shifted = data + T;
        std::size_t i = 0;
        for (; i + kLanes <= W; i += kLanes)
            for (std::size_t k = 0; k < kLanes; ++k) {
                const float diff = data[i + k] - shifted[i + k];
                lane[k] += diff * diff;
            }
        float sum = 0.0f;
        for (; i < W; ++i) {
            const float diff = data[i] - shifted[i];
            sum += diff * diff;
        }
        for (float v : lane) sum += v;
        d[T] = sum;
    }
    float running = 0.0f;
    for (std::size_t T = 1; T <= T2; ++T) {
        running += d[T];
        // In pure silence running stays 0, so p is 1 throughout and the 0.6 limit below reports no
        // voice.
        p[T] = running > 0.0f ? d[T] * static_cast<float>(T) / running : 1.0f;
    }

    std::size_t chosen = 0;
    for (std::size_t T = T1 + 1; T + 1 <= T2; ++T)
        if (p[T] < 0.15f && p[T - 1] >= p[T] && p[T + 1] >= p[T]) {
            chosen = T;
            break;
        }
    if (chosen == 0) {
        chosen = T1;
        // The strict comparison keeps the shortest lag on a tie.
        for (std::size_t T = T1 + 1; T <= T2; ++T)
            if (p[T] < p[chosen]) chosen = T;
    }
    if (p[chosen] > 0.6f) return {};

    // T2 has no right neighbour in p, so y2 stands in. With 0.3, 0.1, 0.2 around lag 100, den is
    // 0.3 and offset 0.17, towards the lower neighbour.
    const double y1 = p[chosen - 1], y2 = p[chosen], y3 = chosen == T2 ? y2 : p[chosen + 1];
    const double den = y1 - 2.0 * y2 + y3;
    const double offset = std::abs(den) > 1e-9 ? std::clamp(0.5 * (y1 - y3) / den, -1.0, 1.0) : 0.0;
    const double lag = static_cast<double>(chosen) + offset;
    if (!(lag > 0.0)) return {};
    return {true, static_cast<float>(rate / lag)};
}

}  // namespace voice::pitch
