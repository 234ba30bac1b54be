#pragma once
// Writing rendered stereo blocks into device chunks of 32-bit float, signed
// 32-bit or signed 16-bit samples, and reading device input back to float.

#include <cstddef>
#include <cstdint>

namespace samples {

// frames = min(L / C, ceil(n / 2)); channels 1 and 2 get left and right,
// the others silence; samples after the last whole frame are not touched.
// Fewer than 2 channels write nothing.
void write_f32_frames(float* chunk, std::size_t len, const float* stereo, std::size_t n, std::size_t channels);
void write_i32_frames(std::int32_t* chunk, std::size_t len, const float* stereo, std::size_t n, std::size_t channels);
void write_i16_frames(std::int16_t* chunk, std::size_t len, const float* stereo, std::size_t n, std::size_t channels);

std::int32_t to_i32(float x);
std::int16_t to_i16(float x);

inline float from_device(float x) { return x; }
inline float from_device(std::int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }
inline float from_device(std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }

}  // namespace samples
