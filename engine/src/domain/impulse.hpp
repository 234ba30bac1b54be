#pragma once
// Impulse responses of the convolver insert read from WAV files: one sample
// list per file channel, at most ten seconds of each, and the file's rate so
// that the convolver can resample to the session rate. The WAV decoding is
// handed in, so this knows no files itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace inserts {

struct LoadedImpulse {
    std::vector<std::vector<float>> channels;  // planar, channel 0 first
    float sample_rate = 0;
};

// What a WAV decoder yields: interleaved samples, channels, rate.
struct DecodedWav {
    std::shared_ptr<const std::vector<float>> samples;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};
using WavDecoder = std::function<std::expected<DecodedWav, std::string>(std::string_view path)>;

// Frames kept per channel: 10 x rate, computed in single precision.
std::size_t impulse_frame_limit(float sample_rate);

// De-interleaves channels of the samples, keeping at most the limit of each.
LoadedImpulse split_impulse(std::span<const float> interleaved, std::size_t channels, float sample_rate);

// Decodes path with decode; a failure is "impulse response <path>: <error>".
std::expected<LoadedImpulse, std::string> read_impulse_file(std::string_view path, const WavDecoder& decode);

}  // namespace inserts
