#pragma once
// Signal measurements shared by the audio tests.

#include <cmath>
#include <cstddef>
#include <vector>

namespace testing_support {

// Frequency from the upward zero crossings (linearly interpolated) of x[from, to).
inline double crossing_hz(const std::vector<float>& x, double rate, std::size_t from, std::size_t to) {
    double first = -1, last = -1;
    int count = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = t;
            last = t;
            ++count;
        }
    return count > 1 ? (count - 1) * rate / (last - first) : 0;
}

}  // namespace testing_support
