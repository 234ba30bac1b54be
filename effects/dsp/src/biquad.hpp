#pragma once
// Biquad cascades (transposed direct form II, 64-bit state) and the
// coefficient designs of the equaliser and the filters: the RBJ cookbook
// formulas, normalised so that a0 = 1.

#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/smoothing.hpp"

namespace dsp {

struct BiquadCoefficients {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double z1 = 0.0, z2 = 0.0;
};

// Up to two channels, each a cascade of up to two biquads; channel i of a
// frame goes through channel i's cascade. With 0 stages samples pass unchanged.
struct BiquadSection {
    std::array<std::array<Biquad, 2>, 2> biquads{};  // [channel][stage]
    unsigned channels = 1;
    unsigned stages = 0;

    BiquadSection() = default;
    BiquadSection(unsigned channel_count, unsigned stage_count) noexcept
        : channels(channel_count < 2 ? 1u : 2u), stages(stage_count > 2 ? 2u : stage_count) {}
};

namespace biquad {

inline constexpr double kButterworthQ = 0.70710678118654752440;

inline double process_sample(Biquad& f, double x) noexcept {
    x = flush(x);
    const double y = f.b0 * x + f.z1;
    f.z1 = flush(f.b1 * x - f.a1 * y + f.z2);
    f.z2 = flush(f.b2 * x - f.a2 * y);
    return flush(y);
}

// One frame of `section.channels` samples, in place.
inline void process_frame(BiquadSection& section, float* frame) noexcept {
    for (unsigned c = 0; c < section.channels; ++c) {
        double x = frame[c];
        for (unsigned s = 0; s < section.stages; ++s) x = process_sample(section.biquads[c][s], x);
        if (section.stages != 0) frame[c] = static_cast<float>(x);
    }
}

// Whole frames of the interleaved block, in place; a trailing partial frame
// is left alone.
void process(BiquadSection& section, std::span<float> samples) noexcept;

// Writes the coefficients into every stage in use of every channel.
void set_coefficients(BiquadSection& section, const BiquadCoefficients& c) noexcept;

// Sets the stage count; a change zeroes every state.
void set_stages(BiquadSection& section, unsigned stages) noexcept;

// Zeroes every state, keeping the coefficients.
void clear(BiquadSection& section) noexcept;

// Designs. The frequency is clamped into [1 Hz, 0.475 x rate] first (at rates
// below about 2.1 Hz, where that range is empty, to 0.475 x rate).
BiquadCoefficients high_pass(double freq, double sample_rate) noexcept;
BiquadCoefficients low_pass(double freq, double sample_rate) noexcept;
BiquadCoefficients peaking(double freq, double gain_db, double q, double sample_rate) noexcept;
// Band-pass with a 0 dB peak.
BiquadCoefficients band_pass(double freq, double q, double sample_rate) noexcept;

enum class Shelf : std::uint8_t { low, high };
// Shelf-slope form, S = max(slope, 0.1). Steep slopes on large gains would
// make the cookbook's square root negative; the slope term is held so that
// the shelf's equivalent Q never exceeds 10.
BiquadCoefficients shelf(Shelf kind, double freq, double gain_db, double slope, double sample_rate) noexcept;

}  // namespace biquad
}  // namespace dsp
