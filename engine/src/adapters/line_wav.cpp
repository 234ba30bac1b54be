#include "adapters/line_wav.hpp"

#include "adapters/wav.hpp"

namespace line {

std::expected<MonoSignal, ServiceError> read_mono_wav(const std::filesystem::path& path) {
    auto decoded = wav::read_wav_f32(path);
    if (!decoded) return std::unexpected(invalid_request("cannot read " + path.string() + ": " + decoded.error().display()));
    MonoSignal out;
    out.sample_rate = decoded->sample_rate;
    if (decoded->samples) out.samples = mono_mix(*decoded->samples, decoded->channels);
    return out;
}

}  // namespace line
