#pragma once
// The pitch ratio side of the live shifter, apart from the library: the
// 2-cent quantiser.

#include <algorithm>
#include <cmath>

namespace stretch_shim {

// 2^((2s - 1200) / 1200) for the step s = round((cents + 1200) / 2) of the
// ratio's cents clamped to +-1200; 1.0 for a ratio that is not finite or not
// positive.
inline float quantise_pitch_ratio(double ratio) {
    if (!std::isfinite(ratio) || ratio <= 0.0) return 1.0f;
    const double cents = std::clamp(1200.0 * std::log2(ratio), -1200.0, 1200.0);
    const long s = std::clamp(std::lround((cents + 1200.0) * 0.5), 0L, 1200L);
    return static_cast<float>(std::pow(2.0, static_cast<double>(2 * s - 1200) / 1200.0));
}

}  // namespace stretch_shim
