// The live shifter's polyphase resampler: a copy at unity, the frequency
// moved by the step with little error, a pending step taking effect at its
// position.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "stretch/polyphase.hpp"

namespace stretch_shim {
namespace {

std::vector<float> tone(std::size_t n, double cycles_per_frame) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * cycles_per_frame * static_cast<double>(i)));
    return v;
}

// Runs mono input through in pieces of 700 frames; returns the output.
std::vector<float> run(PolyphaseResampler& r, const std::vector<float>& in) {
    std::vector<float> out, piece(4096);
    float* op[1] = {piece.data()};
    for (std::size_t at = 0; at < in.size(); at += 700) {
        const float* ip[1] = {in.data() + at};
        r.write(ip, std::min<std::size_t>(700, in.size() - at));
        for (std::size_t made; (made = r.read(op, piece.size())) > 0;) out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(made));
    }
    return out;
}

TEST(Polyphase, UnityIsACopy) {
    PolyphaseResampler r(1, 8192);
    const auto in = tone(5000, 0.01);
    const auto out = run(r, in);
    ASSERT_EQ(out.size(), in.size() - PolyphaseResampler::kHalf);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[i]) << i;
}

TEST(Polyphase, StepsMoveTheToneAndMatchAnExactResampling) {
    for (const double step : {0.5, 0.8, 1.0 + 1.0 / 3.0, 1.9, 2.0}) {
        PolyphaseResampler r(1, 16384);
        r.set_step(step);
        const double f = 0.02;  // cycles per input frame
        const auto out = run(r, tone(12000, f));
        ASSERT_GT(out.size(), 4000u) << step;
        // Output k sits at input position k * step.
        double err = 0.0;
        for (std::size_t k = 100; k < out.size() - 100; ++k) {
            const double want = 0.5 * std::sin(2.0 * std::numbers::pi * f * step * static_cast<double>(k));
            err = std::max(err, std::abs(out[k] - want));
        }
        EXPECT_LT(err, 1e-3) << step;
        EXPECT_NEAR(r.position(), static_cast<double>(out.size()) * step, 1e-6) << step;
    }
}

TEST(Polyphase, DecimationRemovesWhatWouldFoldBack) {
    // At step 2 a tone above the output's Nyquist frequency is filtered out.
    PolyphaseResampler r(1, 16384);
    r.set_step(2.0);
    const auto out = run(r, tone(12000, 0.4));
    float peak = 0.0f;
    for (std::size_t k = 100; k < out.size(); ++k) peak = std::max(peak, std::abs(out[k]));
    EXPECT_LT(peak, 0.5f * 1e-3f);  // below -60 dB
}

TEST(Polyphase, PendingStepStartsAtItsPosition) {
    PolyphaseResampler r(2, 8192);
    r.set_step_at(2.0, 1000.0);
    std::vector<float> a(3000, 0.25f), b(3000, -0.25f), oa(4096), ob(4096);
    const float* ip[2] = {a.data(), b.data()};
    float* op[2] = {oa.data(), ob.data()};
    r.write(ip, a.size());
    const std::size_t made = r.read(op, 4096);
    // 1000 frames at step 1, then (3000 - 16 - 1000) / 2 more.
    EXPECT_EQ(made, 1000u + (3000u - PolyphaseResampler::kHalf - 1000u + 1u) / 2u);
    EXPECT_EQ(r.step(), 2.0);
    EXPECT_NEAR(oa[made - 1], 0.25f, 1e-6f);
    EXPECT_NEAR(ob[made - 1], -0.25f, 1e-6f);
}

}  // namespace
}  // namespace stretch_shim
