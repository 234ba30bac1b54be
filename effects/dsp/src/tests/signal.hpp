#pragma once
// Test signals and measurements shared by the effect tests.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace dsp::test {

inline constexpr double kPi = std::numbers::pi;

// Interleaved sine on every channel.
inline std::vector<float> sine(double freq, double rate, std::size_t frames, unsigned channels = 1,
                               double amplitude = 1.0, double phase = 0.0) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(2 * kPi * freq * static_cast<double>(i) / rate + phase));
        for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

// Deterministic white noise in [-amplitude, amplitude).
inline std::vector<float> noise(std::size_t samples, std::uint64_t seed, double amplitude = 1.0) {
    std::vector<float> out(samples);
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    for (auto& x : out) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        x = static_cast<float>(amplitude * (static_cast<double>(s >> 40) / 8388608.0 - 1.0));
    }
    return out;
}

// One channel of an interleaved block, from frame `first`.
inline std::vector<double> channel_of(std::span<const float> x, unsigned channels, unsigned channel,
                                      std::size_t first = 0) {
    std::vector<double> out;
    for (std::size_t i = first * channels + channel; i < x.size(); i += channels) out.push_back(x[i]);
    return out;
}

// Amplitude of the sinusoid at `freq` in the signal, by a least-squares fit
// of a sine and a cosine (exact for a pure tone, whatever the period count).
inline double amplitude_at(const std::vector<double>& x, double freq, double rate) {
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * kPi * freq * static_cast<double>(i) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    return std::hypot(a, b);
}

inline double db(double linear) { return 20.0 * std::log10(linear); }

inline double rms(const std::vector<double>& x) {
    double sum = 0;
    for (double v : x) sum += v * v;
    return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

inline double peak(std::span<const float> x) {
    double m = 0;
    for (float v : x) m = std::max(m, std::fabs(static_cast<double>(v)));
    return m;
}

// Feeds `buffer` to `process` in blocks whose frame counts cycle through
// `blocks`.
template <class F>
void in_blocks(std::vector<float>& buffer, unsigned channels, std::span<const std::size_t> blocks, F process) {
    std::size_t frame = 0, b = 0;
    const std::size_t frames = buffer.size() / channels;
    while (frame < frames) {
        const std::size_t n = std::min(blocks[b++ % blocks.size()], frames - frame);
        process(std::span<float>(buffer.data() + frame * channels, n * channels));
        frame += n;
    }
}

// Block-size patterns used across the tests, odd sizes included.
inline constexpr std::size_t kOneBlock[] = {1u << 30};
inline constexpr std::size_t kSingleFrames[] = {1};
inline constexpr std::size_t kOddBlocks[] = {7, 1, 511, 33, 4096, 3};
inline constexpr std::size_t kEngineBlocks[] = {512};

// The sample rates of the matrices.
inline constexpr float kRates[] = {22050.0f, 44100.0f, 48000.0f, 88200.0f, 96000.0f, 192000.0f};

}  // namespace dsp::test
