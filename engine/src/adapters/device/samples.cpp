/*
 * Copies an interleaved stereo float block into an interleaved device buffer of float, 32-bit or
 * 16-bit samples. The three public writers share one template and differ only in the conversion
 * function given to it. Full scale maps to the integer limits, and NaN becomes 0 in the integer
 * formats.
 */
#include "adapters/device/samples.hpp"

#include <algorithm>
#include <cmath>

namespace samples {

namespace {

inline float as_f32(float x) { return x; }

template <class T, T (*Convert)(float)>
void write_frames(T* chunk, std::size_t len, const float* stereo, std::size_t n, std::size_t channels) {
    if (channels < 2) return;
    // Stops at the shorter side: len 8, 2 channels and n 5 give min(4, 3) = 3 frames.
    const std::size_t frames = std::min(len / channels, (n + 1) / 2);
    // An odd block gives its last frame a silent right channel.
    auto right = [&](std::size_t f) { return 2 * f + 1 < n ? stereo[2 * f + 1] : 0.0f; };
    if (channels == 2) {
        for (std::size_t f = 0; f < frames; ++f) {
            chunk[2 * f] = Convert(stereo[2 * f]);
            chunk[2 * f + 1] = Convert(right(f));
        }
        return;
    }
    for (std::size_t f = 0; f < frames; ++f) {
        T* frame = chunk + f * channels;
        frame[0] = Convert(stereo[2 * f]);
        frame[1] = Convert(right(f));
        std::fill(frame + 2, frame + channels, T{0});
    }
}

}  // namespace

std::int32_t to_i32(float x) {
    if (std::isnan(x)) return 0;
    const float v = x * 2147483648.0f;
    // 2147483520 is the largest float below 2^31. An input of 1.0 gives 2^31, which the cast could
    // not hold, so it becomes the maximum here.
    if (v > 2147483520.0f) return 2147483647;
    if (v < -2147483648.0f) return -2147483647 - 1;
    return static_cast<std::int32_t>(v);
}

std::int16_t to_i16(float x) {
    if (std::isnan(x)) return 0;
    // 1.0 gives 32768 and is clamped to 32767.
    const float v = std::clamp(x * 32768.0f, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(v);
}

void write_f32_frames(float* chunk, std::size_t len, const float* stereo, std::size_t n, std::size_t channels) {
    write_frames<float, as_f32>(chunk, len, stereo, n, channels);
}
void write_i32_frames(std::int32_t* chunk, std::size_t len, const float* stereo, std::size_t n, std::size_t channels) {
    write_frames<std::int32_t, to_i32>(chunk, len, stereo, n, channels);
}
void write_i16_frames(std::int16_t* chunk, std::size_t len, const float* stereo, std::size_t n, std::size_t channels) {
    write_frames<std::int16_t, to_i16>(chunk, len, stereo, n, channels);
}

}  // namespace samples
