#pragma once
// Impulse responses, and the synthetic spaces "room", "plate" and "hall":
// two channels of exponentially decaying, progressively darker noise with a
// few discrete early reflections (slightly later on the right) and a linear
// fade over the last 5 %. The same name and rate always give the same samples.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace dsp {

// 1 or 2 channels of samples (each non-empty) at their sample rate.
struct ImpulseResponse {
    std::vector<std::vector<float>> channels;
    float sample_rate = 48000.0f;
};

namespace impulse {

struct Reflection {
    float time_ms;
    float gain;
};

struct Preset {
    std::string_view name;
    unsigned length_tenths_s;  // impulse length in tenths of a second
    float decay_s;             // time to -60 dB
    float tone_start;
    float tone_end;
    std::vector<Reflection> reflections;
};

// The preset of that exact name, or nothing.
std::optional<Preset> find_preset(std::string_view name);

// The noise tail of one channel (0 left, 1 right) over the whole of `out`:
// xorshift noise smoothed by a one-pole low-pass whose coefficient moves from
// the preset's start tone to its end tone, under an envelope falling 60 dB
// over the decay time, scaled by 0.35.
void noise_tail(std::span<float> out, const Preset& preset, float sample_rate, unsigned channel) noexcept;

// The two channels of a preset at the rate: noise tails, then the early
// reflections, then the fade.
std::vector<std::vector<float>> build_channels(const Preset& preset, float sample_rate);

// Nothing when the name is not exactly "room", "hall" or "plate".
std::optional<ImpulseResponse> synthesize_preset(std::string_view name, float sample_rate);

}  // namespace impulse
}  // namespace dsp
