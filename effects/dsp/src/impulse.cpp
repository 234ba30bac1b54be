/*
 * Builds stereo reverb impulse responses from named presets. A name selects a preset, each channel
 * is filled with decaying filtered noise, discrete reflections are added on top, and a closing
 * fade shapes the sum. The noise is seeded by channel number alone, so equal inputs repeat the
 * same response while left and right differ.
 */
#include "dsp/src/impulse.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace dsp::impulse {

void noise_tail(std::span<float> out, const Preset& preset, float sample_rate, unsigned channel) noexcept {
    std::uint64_t s = ((std::uint64_t{channel} + 1) * 0xD1B54A32D192ED03ull) ^ 0x9E3779B97F4A7C15ull;
    // 6.907755 is ln 1000, so the envelope falls by 60 dB in decay_s seconds: 0.6 s at 48000 Hz
    // takes 28800 samples.
    const float r = std::exp(-6.907755f / (sample_rate * preset.decay_s));
    const float n = static_cast<float>(out.size());
    float e = 1.0f, y = 0.0f;
    for (std::size_t i = 0; i < out.size(); ++i) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The top 24 bits fit a float exactly and map to [-1, 1).
        const float noise = static_cast<float>(s >> 40) * 0x1p-24f * 2.0f - 1.0f;
        const float k = preset.tone_start + (preset.tone_end - preset.tone_start) * static_cast<float>(i) / n;
        // One-pole low-pass; as k shrinks along the tail, the noise gets darker.
        y = y + (noise - y) * k;
        e = e * r;
        out[i] = e * y * 0.35f;
    }
}

std::optional<Preset> find_preset(std::string_view name) {
    if (name == "room")
        return Preset{"room", 9, 0.6f, 0.75f, 0.25f, {{7, 0.6f}, {11, 0.45f}, {17, 0.35f}, {23, 0.3f}}};
    if (name == "hall")
        return Preset{"hall", 34, 2.8f, 0.7f, 0.15f, {{19, 0.5f}, {31, 0.4f}, {43, 0.35f}, {59, 0.3f}, {71, 0.25f}}};
    if (name == "plate") return Preset{"plate", 22, 1.8f, 0.95f, 0.6f, {}};
    return std::nullopt;
}

std::vector<std::vector<float>> build_channels(const Preset& preset, float sample_rate) {
    const double rate = sample_rate;
    // Nine tenths at 48000 Hz give 43200 samples; a negative or NaN product gives 0.
    const auto n = static_cast<std::size_t>(std::max(0.0, std::floor(rate * preset.length_tenths_s / 10.0)));
    std::vector<std::vector<float>> channels(2, std::vector<float>(n, 0.0f));
    for (unsigned ch = 0; ch < 2; ++ch) {
        std::vector<float>& out = channels[ch];
        // Must precede the reflections, because it overwrites the buffer and they add to it.
        noise_tail(out, preset, sample_rate, ch);
        // Reflections: at time ms on the left, 1.07 x later on the right.
        for (const Reflection& reflection : preset.reflections) {
            const double ms = ch == 0 ? reflection.time_ms : reflection.time_ms * 107.0 / 100.0;
            const double position = std::floor(ms * rate / 1000.0);
            if (position >= 0.0 && position < static_cast<double>(n))
                out[static_cast<std::size_t>(position)] += reflection.gain;
        }
        // With no samples, fade would still be 1 and n - fade would wrap around.
        if (n == 0) continue;
        const std::size_t fade = std::max<std::size_t>(1, n / 20);
        for (std::size_t j = 0; j < fade; ++j)
            out[n - fade + j] *= 1.0f - static_cast<float>(j) / static_cast<float>(fade);
    }
    return channels;
}

std::optional<ImpulseResponse> synthesize_preset(std::string_view name, float sample_rate) {
    const std::optional<Preset> preset = find_preset(name);
    if (!preset) return std::nullopt;
    return ImpulseResponse{build_channels(*preset, sample_rate), sample_rate};
}

}  // namespace dsp::impulse
