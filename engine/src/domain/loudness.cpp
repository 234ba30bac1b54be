/*
 * Measures integrated loudness: samples are K-weighted, squared, averaged over overlapping 0.4 s
 * blocks, and the block energies are gated and averaged into one value. There are two routes to
 * the energies. The free functions work on a whole signal through prefix sums, while Meter takes
 * audio in pieces and keeps just running sums and a ring of their values at open block starts.
 * Both share the filter designs, and Meter ends in gate_blocks too.
 */
#include "domain/loudness.hpp"

#include <algorithm>
#include <cmath>

namespace loudness {

namespace {

struct Biquad {
    double b0, b1, b2, a1, a2;

    // Filters in place, starting from zero history, so a signal must be passed whole and not in
    // pieces.
    void run(std::vector<double>& x) const {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& s : x) {
            const double in = s;
            const double out = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = in;
            y2 = y1;
            y1 = out;
            s = out;
        }
    }
};

// Coefficients are divided by a0, since the recurrence takes the leading feedback term as 1. The
// gain is 1 at zero frequency and vh, about 4 dB, at half the sample rate.
Biquad high_shelf(double fs) {
    const double k = std::tan(5284.078578647628 / fs);
    const double vh = 1.5848647011308556;
    const double vb = 1.2587209302325617;
    const double q = 0.7071752369554196;
    const double a0 = 1.0 + k / q + k * k;
    return Biquad{(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                  2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
}

Biquad high_pass(double fs) {
    const double k = std::tan(119.8061151453059 / fs);
    const double q = 0.5003270373238773;
    const double a0 = 1.0 + k / q + k * k;
    // The feed-forward terms 1, -2, 1 add up to 0, which removes any constant offset. Only the
    // feedback terms are divided by a0.
    return Biquad{1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
}

// An energy of 0 gives minus infinity, which fails the comparisons in gate_blocks, so silent
// blocks need no special case.
double block_loudness(double z) { return -0.691 + 10.0 * std::log10(z); }

}  // namespace

std::vector<double> k_weight_channel(const float* samples, std::size_t frames, std::size_t channels,
                                     std::size_t channel, std::uint32_t sample_rate) {
    std::vector<double> y(frames);
    for (std::size_t f = 0; f < frames; ++f) y[f] = static_cast<double>(samples[f * channels + channel]);
    const double fs = static_cast<double>(sample_rate);
    high_shelf(fs).run(y);
    high_pass(fs).run(y);
    return y;
}

// p[j] holds the sum of the first j squares, so the sum over samples s to s + n - 1 is p[s + n] -
// p[s]. The extra leading zero makes this work for s = 0.
std::vector<double> square_prefix_sums(const std::vector<double>& y) {
    std::vector<double> p(y.size() + 1, 0.0);
    for (std::size_t j = 1; j <= y.size(); ++j) p[j] = p[j - 1] + y[j - 1] * y[j - 1];
    return p;
}

std::vector<double> block_energies(const std::vector<std::vector<double>>& prefix_sums, std::size_t frames,
                                   std::size_t block) {
    std::vector<double> z;
    // This must come before the loop: frames - block is unsigned and would wrap when the signal is
    // shorter than a block.
    if (block == 0 || frames < block) return z;
    // Blocks start a quarter block apart, and at least 1 so that the loop advances. With block 4
    // and 6 frames the starts are 0, 1 and 2; a block that would run past the end is dropped.
    const std::size_t step = block < 4 ? 1 : block / 4;
    const double length = static_cast<double>(block);
    for (std::size_t s = 0; s <= frames - block; s += step) {
        double sum = 0;
        for (const std::vector<double>& p : prefix_sums) sum += (p[s + block] - p[s]) / length;
        z.push_back(sum);
    }
    return z;
}

std::optional<double> gate_blocks(const std::vector<double>& energies) {
    double kept = 0;
    std::size_t count = 0;
    for (double z : energies)
        if (block_loudness(z) > -70.0) {
            kept += z;
            ++count;
        }
    if (count == 0) return std::nullopt;
    // The second threshold is 10 below the loudness of the mean kept energy: -23 gives -33. The
    // floor of -70 stops blocks dropped by the first pass from returning in the second, which goes
    // over all energies again.
    const double relative = std::max(block_loudness(kept / static_cast<double>(count)) - 10.0, -70.0);
    double sum = 0;
    std::size_t passed = 0;
    for (double z : energies)
        if (block_loudness(z) > relative) {
            sum += z;
            ++passed;
        }
    // Reached when an energy is infinite: the threshold is then infinite too, and nothing exceeds
    // it.
    if (passed == 0) return std::nullopt;
    return block_loudness(sum / static_cast<double>(passed));
}

// step_ is computed from block_ and state_ from channels_, so the class must declare them in that
// order. At 48 kHz a block is 19200 frames and a step 4800.
Meter::Meter(std::size_t channels, std::uint32_t sample_rate)
    : channels_(channels == 0 ? 1 : channels),
      block_(static_cast<std::size_t>(static_cast<double>(sample_rate) * 0.4)),
      step_(block_ < 4 ? 1 : block_ / 4),
      state_(channels_) {
    const double fs = static_cast<double>(sample_rate);
    const Biquad shelf = high_shelf(fs);
    const Biquad pass = high_pass(fs);
    // run() reads the coefficients back by position, so this order must match the fields of Step.
    const double c[10] = {shelf.b0, shelf.b1, shelf.b2, shelf.a1, shelf.a2, pass.b0, pass.b1, pass.b2, pass.a1, pass.a2};
    std::copy(std::begin(c), std::end(c), coef_);
    // The ring has a slot for each block that can be open at once, with room to spare: 19200 /
    // 4800 + 2 = 6 at 48 kHz, where 4 are open.
    starts_.resize((block_ / step_ + 2) * channels_);
}

// Closes and opens the blocks due at the current frame. It compares for equality, so it must run
// at each boundary; a boundary stepped over would never match again. The loop handles an end and a
// start on one frame: at 48 kHz, frame 19200 closes the first block and opens the fifth.
void Meter::events() {
    if (block_ == 0) return;
    const std::size_t slots = starts_.size() / channels_;
    const double length = static_cast<double>(block_);
    for (;;) {
        if (pending_ > 0 && frames_ == oldest_start_ + block_) {
            const double* at = starts_.data() + first_start_ * channels_;
            // The running sum minus its value at the block start is the energy inside the block,
            // as with the prefix sums.
            double sum = 0;
            for (std::size_t c = 0; c < channels_; ++c) sum += (state_[c].sum - at[c]) / length;
            energies_.push_back(sum);
            first_start_ = (first_start_ + 1) % slots;
            --pending_;
            oldest_start_ += step_;
        } else if (frames_ == next_start_) {
            if (pending_ == 0) oldest_start_ = next_start_;
            double* at = starts_.data() + ((first_start_ + pending_) % slots) * channels_;
            for (std::size_t c = 0; c < channels_; ++c) at[c] = state_[c].sum;
            ++pending_;
            next_start_ += step_;
        } else {
            return;
        }
    }
}

namespace {

// One sample through both filters; the square added to the running sum.
struct Step {
    double b0, b1, b2, a1, a2, c0, c1, c2, d1, d2;
    double operator()(double in, double& sx1, double& sx2, double& sy1, double& sy2, double& hx1, double& hx2,
                      double& hy1, double& hy2) const {
        const double s = b0 * in + b1 * sx1 + b2 * sx2 - a1 * sy1 - a2 * sy2;
        sx2 = sx1;
        sx1 = in;
        sy2 = sy1;
        sy1 = s;
        // The shelf output s is the input of the high pass, so the sample passes the filters in
        // series.
        const double h = c0 * s + c1 * hx1 + c2 * hx2 - d1 * hy1 - d2 * hy2;
        hx2 = hx1;
        hx1 = s;
        hy2 = hy1;
        hy1 = h;
        return h;
    }
};

}  // namespace

void Meter::run(const float* samples, std::size_t frames) {
    const Step k{coef_[0], coef_[1], coef_[2], coef_[3], coef_[4], coef_[5], coef_[6], coef_[7], coef_[8], coef_[9]};
    if (channels_ == 2) {
        // The state is worked on in copies that must be written back, or the next call would
        // resume with old filter history and sums.
        Channel l = state_[0];
        Channel r = state_[1];
        for (std::size_t f = 0; f < frames; ++f) {
            const double hl = k(static_cast<double>(samples[2 * f]), l.sx1, l.sx2, l.sy1, l.sy2, l.hx1, l.hx2, l.hy1,
                                l.hy2);
            const double hr = k(static_cast<double>(samples[2 * f + 1]), r.sx1, r.sx2, r.sy1, r.sy2, r.hx1, r.hx2,
                                r.hy1, r.hy2);
            l.sum = l.sum + hl * hl;
            r.sum = r.sum + hr * hr;
        }
        state_[0] = l;
        state_[1] = r;
        return;
    }
    for (std::size_t c = 0; c < channels_; ++c) {
        Channel m = state_[c];
        const float* in = samples + c;
        for (std::size_t f = 0; f < frames; ++f) {
            const double h = k(static_cast<double>(in[f * channels_]), m.sx1, m.sx2, m.sy1, m.sy2, m.hx1, m.hx2, m.hy1,
                               m.hy2);
            m.sum = m.sum + h * h;
        }
        state_[c] = m;
    }
}

// Cuts the input at block boundaries so that events() sees the sums exactly there. From frame 0 at
// 48 kHz, 10000 frames are run as 4800, 4800 and 400. Samples beyond the last whole frame are
// ignored, so each call should hold whole frames.
void Meter::add(const float* samples, std::size_t sample_count) {
    std::size_t frames = sample_count / channels_;
    events();
    while (frames > 0) {
        std::uint64_t until = frames;
        if (block_ != 0) {
            std::uint64_t next = next_start_;
            if (pending_ > 0) next = std::min<std::uint64_t>(next, oldest_start_ + block_);
            // After events() both boundaries lie ahead of frames_, so the difference is above zero
            // and the loop advances.
            until = std::min<std::uint64_t>(until, next - frames_);
        }
        const auto n = static_cast<std::size_t>(until);
        run(samples, n);
        samples += n * channels_;
        frames -= n;
        frames_ += n;
        events();
    }
}

// Changes nothing, so it can be asked between calls to add(). Blocks still open are left out, and
// there is no value before the first full block or when no block passes the gate.
std::optional<double> Meter::integrated() const {
    if (block_ == 0 || frames_ < block_) return std::nullopt;
    return gate_blocks(energies_);
}

std::optional<double> integrated_lufs(const float* samples, std::size_t sample_count, std::size_t channels,
                                      std::uint32_t sample_rate) {
    Meter meter(channels, sample_rate);
    meter.add(samples, sample_count);
    return meter.integrated();
}

}  // namespace loudness
