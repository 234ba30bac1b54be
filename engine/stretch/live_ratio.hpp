#pragma once
// The pitch ratio side of the live shifter, apart from the library: the
// 2-cent quantiser and the history that decides which ratio each full block
// is shifted with. A ratio below 1 takes effect D frames after it was first
// passed (D = 38 ms of frames); a ratio above 1 at once, unless the ratio D
// frames earlier was below 1.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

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

class RatioHistory {
public:
    explicit RatioHistory(double sample_rate)
        : delay_(static_cast<std::size_t>(std::max(0L, std::lround(sample_rate * 0.038)))) {
        std::size_t r = 1;
        while (r <= delay_) r <<= 1;
        ring_.assign(r, 1.0f);
    }

    std::size_t delay() const { return delay_; }
    std::size_t size() const { return ring_.size(); }

    void reset() {
        std::fill(ring_.begin(), ring_.end(), 1.0f);
        pos_ = 0;
    }

    // Records the ratio of one frame.
    void push(float d) {
        ring_[pos_] = d;
        pos_ = (pos_ + 1) & (ring_.size() - 1);
    }

    // The pitch for a block that ends with the frame just pushed at ratio d.
    float pitch_for_block(float d) const {
        const std::size_t mask = ring_.size() - 1;
        const float p = ring_[(pos_ + ring_.size() - delay_ - 1) & mask];
        return p < 1.0f ? p : std::max(1.0f, d);
    }

private:
    std::size_t delay_;
    std::vector<float> ring_;
    std::size_t pos_ = 0;
};

}  // namespace stretch_shim
