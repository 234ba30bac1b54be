#pragma once
// Pitch curve of one melodic line: a probabilistic YIN tracker. Each frame's
// cumulative mean normalised difference yields pitch candidates weighted by
// how many of 100 thresholds (under a Beta(2, 18) prior) they win; a hidden
// Markov model over 10-cent pitch bins with voiced and unvoiced states,
// decoded by Viterbi over the whole signal, picks one path.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace line::f0 {

// Frame i stands for the time i * hop_s; f0_hz is 0 on unvoiced frames.
struct PitchTrack {
    std::vector<float> f0_hz;
    std::vector<float> voicing;  // 0 .. 1
    double hop_s = 0.0;
};

// The quantities a call derives from its rate, range and hop.
struct Setup {
    float f_lo = 0;              // lowest frequency, at least 20 Hz
    double f_hi = 0;             // highest frequency
    std::size_t frame_len = 0;   // V, a power of two
    std::size_t hop = 0;         // W, samples
    std::size_t lag_min = 0;     // tau_min
    std::size_t lag_max = 0;     // tau_max
    std::size_t bins = 0;        // B, 10-cent pitch bins from f_lo
    std::size_t step = 0;        // S, the largest bin step between voiced frames
    // Too short a frame or too narrow a lag range: nothing is analysed.
    bool analysable() const { return frame_len >= 8 && lag_max > lag_min + 1; }
};

Setup derive_setup(std::uint32_t sample_rate, float fmin, float fmax, double hop_s);

// beta_k = C(k/100) - C((k-1)/100) for the Beta(2, 18) distribution function C.
std::array<float, 100> threshold_prior();

PitchTrack track_f0(std::span<const float> samples, std::uint32_t sample_rate, float fmin, float fmax,
                    double hop_s);

}  // namespace line::f0

namespace line {
using f0::PitchTrack;
}
