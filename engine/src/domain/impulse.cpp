#include "domain/impulse.hpp"

#include <algorithm>

namespace inserts {

std::size_t impulse_frame_limit(float sample_rate) {
    const float frames = 10.0f * sample_rate;
    if (!(frames > 0.0f)) return 0;  // NaN and negatives keep nothing
    return static_cast<std::size_t>(frames);
}

LoadedImpulse split_impulse(std::span<const float> interleaved, std::size_t channels, float sample_rate) {
    LoadedImpulse out;
    out.sample_rate = sample_rate;
    if (channels == 0) return out;
    const std::size_t limit = impulse_frame_limit(sample_rate);
    // Samples k, k + N, k + 2N ... belong to channel k; a short last frame
    // gives its channels one sample more than the others.
    out.channels.resize(channels);
    for (std::size_t k = 0; k < channels; ++k) {
        std::vector<float>& channel = out.channels[k];
        const std::size_t available = interleaved.size() > k ? (interleaved.size() - k + channels - 1) / channels : 0;
        const std::size_t keep = std::min(available, limit);
        channel.reserve(keep);
        for (std::size_t f = 0; f < keep; ++f) channel.push_back(interleaved[k + f * channels]);
    }
    return out;
}

std::expected<LoadedImpulse, std::string> read_impulse_file(std::string_view path, const WavDecoder& decode) {
    auto wav = decode(path);
    if (!wav) return std::unexpected("impulse response " + std::string(path) + ": " + wav.error());
    static const std::vector<float> kNoSamples;
    const std::vector<float>& samples = wav->samples ? *wav->samples : kNoSamples;
    return split_impulse(samples, wav->channels, static_cast<float>(wav->sample_rate));
}

}  // namespace inserts
