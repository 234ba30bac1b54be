// The polyphase resampler of the live shifter.

#include "stretch/polyphase.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace stretch_shim {

namespace {

// Resamples planar audio by an adjustable step, using one FIFO per channel that write() fills and
// read() drains. The kernel tables are computed once, at the first construction, and
// select_table() points the instance at the one for its current step. read() turns the fractional
// position into a pair of neighbouring rows, blends their dot products and then shifts used frames
// out, keeping base_ + pos_ as the absolute position. A change scheduled with set_step_at() takes
// effect inside read(), before the first output frame at or past its position.
constexpr int kClasses = 13;         // step <= 1, then one per semitone up to an octave
constexpr double kCutoff = 0.45;     // of the input rate, at steps up to 1
constexpr double kBeta = 8.0;        // Kaiser window
constexpr std::size_t kRow = PolyphaseResampler::kTaps;
constexpr std::size_t kTableSize = (PolyphaseResampler::kPhases + 1) * kRow;

// Sums the power series of the modified Bessel function I0; each term is the previous one times (x
// / 2k) squared, so no factorial is formed. For arguments up to kBeta the early exit comes well
// before 50 terms.
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

// Rows of phase 0..kPhases: row p holds the kernel at distances
// j - (kHalf - 1) - p / kPhases, each row summing to 1.
std::vector<float> make_table(double cutoff) {
    constexpr int H = PolyphaseResampler::kHalf;
    std::vector<float> t(kTableSize);
    const double norm = bessel_i0(kBeta);
    for (int p = 0; p <= PolyphaseResampler::kPhases; ++p) {
        double row[kRow];
        double sum = 0.0;
        for (int j = 0; j < PolyphaseResampler::kTaps; ++j) {
            // At p = 128 taps 15 and 16 lie at -0.5 and +0.5. The extra row p = kPhases is row 0
            // moved by one tap, which gives phase 255 a neighbour to blend with.
            const double d = static_cast<double>(j - (H - 1)) - static_cast<double>(p) / PolyphaseResampler::kPhases;
            const double x = d / H;
            const double w = std::abs(x) >= 1.0 ? 0.0 : bessel_i0(kBeta * std::sqrt(1.0 - x * x)) / norm;
            const double a = 2.0 * cutoff * d;
            const double sinc = d == 0.0 ? 1.0 : std::sin(std::numbers::pi * a) / (std::numbers::pi * a);
            row[j] = 2.0 * cutoff * sinc * w;
            sum += row[j];
        }
        // Dividing by the sum gives every phase the same gain for a constant signal; otherwise the
        // level would ripple as the phase moves.
        for (int j = 0; j < PolyphaseResampler::kTaps; ++j)
            t[static_cast<std::size_t>(p) * kRow + static_cast<std::size_t>(j)] = static_cast<float>(row[j] / sum);
    }
    return t;
}

const std::vector<float>& tables() {
    static const std::vector<float> all = [] {
        std::vector<float> v;
        v.reserve(kClasses * kTableSize);
        for (int c = 0; c < kClasses; ++c) {
            // Class 12 gets 0.45 / 2 = 0.225 of the input rate, which at step 2 is again 0.45 of
            // the output rate.
            const double top = std::pow(2.0, c / 12.0);  // the class's largest step
            const auto t = make_table(kCutoff / top);
            v.insert(v.end(), t.begin(), t.end());
        }
        return v;
    }();
    return all;
}

using V4 = float __attribute__((vector_size(16)));

inline V4 load4(const float* p) {
    V4 v;
    // A copy instead of a cast, because x may start at any FIFO index and need not be 16-byte
    // aligned.
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The kernel row `a` and the next, both dotted with x.
inline void dot2(const float* x, const float* a, float& ra, float& rb) {
    V4 sa = {0, 0, 0, 0}, sb = {0, 0, 0, 0};
    for (std::size_t j = 0; j < kRow; j += 4) {
        const V4 v = load4(x + j);
        sa += v * load4(a + j);
        sb += v * load4(a + kRow + j);
    }
    ra = (sa[0] + sa[1]) + (sa[2] + sa[3]);
    rb = (sb[0] + sb[1]) + (sb[2] + sb[3]);
}

}  // namespace

PolyphaseResampler::PolyphaseResampler(std::size_t channels, std::size_t capacity)
    : channels_(channels), capacity_(capacity + kTaps), fifo_(channels, std::vector<float>(capacity + kTaps, 0.0f)) {
    (void)tables();
    // The tables are already built at this point, so later step changes only move a pointer.
    reset();
}

void PolyphaseResampler::reset() {
    for (auto& f : fifo_) std::fill(f.begin(), f.end(), 0.0f);
    // The zeroed history puts the first written frame at index 15, the kernel's centre for
    // position 0.
    len_ = kHalf - 1;
    base_ = 0;
    pos_ = 0.0;
    step_ = 1.0;
    pending_ = false;
    select_table();
}

void PolyphaseResampler::select_table() noexcept {
    int c = 0;
    // Rounds up so that the cutoff is low enough: step 1.25 gives 3.86 and class 4. The 1e-9 keeps
    // a step lying exactly on a class edge from slipping into the next class through rounding.
    if (step_ > 1.0) c = std::clamp(static_cast<int>(std::ceil(12.0 * std::log2(step_) - 1e-9)), 1, kClasses - 1);
    table_ = tables().data() + static_cast<std::size_t>(c) * kTableSize;
}

void PolyphaseResampler::set_step(double step) noexcept {
    pending_ = false;
    step_ = step;
    // Back at unity the position snaps to a whole frame: a plain copy again.
    if (step == 1.0) pos_ = std::round(pos_);
    select_table();
}

void PolyphaseResampler::set_step_at(double step, double at) noexcept {
    if (at <= position()) {
        set_step(step);
        return;
    }
    pending_ = true;
    pending_step_ = step;
    pending_at_ = at;
}

void PolyphaseResampler::write(const float* const* in, std::size_t n) noexcept {
    // Relies on len_ never exceeding capacity_, since the subtraction is unsigned.
    const std::size_t take = std::min(n, capacity_ - len_);
    for (std::size_t c = 0; c < channels_; ++c) std::memcpy(fifo_[c].data() + len_, in[c], take * sizeof(float));
    len_ += take;
}

std::size_t PolyphaseResampler::read(float* const* out, std::size_t max_out) noexcept {
    std::size_t made = 0;
    while (made < max_out) {
        // Must come before the index is taken, because set_step() may snap pos_ to another whole
        // frame.
        if (pending_ && position() >= pending_at_) set_step(pending_step_);
        const double whole = std::floor(pos_);
        const auto i = static_cast<std::size_t>(whole);
        // The plain copy waits for the full 32 frames too, so switching between the two paths does
        // not alter how far read() can go.
        if (i + kTaps > len_) break;
        const double f = pos_ - whole;
        if (f == 0.0 && step_ == 1.0) {
            for (std::size_t c = 0; c < channels_; ++c) out[c][made] = fifo_[c][i + kHalf - 1];
        } else {
            // For f = 0.3 the phase is 76.8: row 76 weighs 0.2 and row 77 weighs 0.8.
            const double phase = f * kPhases;
            const auto p = static_cast<std::size_t>(phase);
            const auto w = static_cast<float>(phase - static_cast<double>(p));
            const float* row = table_ + p * kRow;
            for (std::size_t c = 0; c < channels_; ++c) {
                float a, b;
                dot2(fifo_[c].data() + i, row, a, b);
                out[c][made] = a + (b - a) * w;
            }
        }
        ++made;
        pos_ += step_;
    }
    // Drop the frames no kernel reaches any more.
    const auto drop = static_cast<std::size_t>(std::min(std::floor(pos_), static_cast<double>(len_)));
    if (drop > 0) {
        for (std::size_t c = 0; c < channels_; ++c)
            std::memmove(fifo_[c].data(), fifo_[c].data() + drop, (len_ - drop) * sizeof(float));
        len_ -= drop;
        base_ += drop;
        // Lowering pos_ by what base_ gains leaves position() unchanged and keeps pos_ small, so
        // its fraction stays precise in long runs.
        pos_ -= static_cast<double>(drop);
    }
    return made;
}

}  // namespace stretch_shim
