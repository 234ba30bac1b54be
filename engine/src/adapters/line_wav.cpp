/*
 * Streams a WAV file into one mono signal, mixing each block as it arrives; an open or read error
 * drops what was gathered and is answered as an invalid request.
 */
#include "adapters/line_wav.hpp"

#include <vector>

#include "adapters/wav.hpp"

namespace line {

std::expected<MonoSignal, ServiceError> read_mono_wav(const std::filesystem::path& path) {
    auto fail = [&](const wav::WavError& e) {
        return std::unexpected(invalid_request("cannot read " + path.string() + ": " + e.display()));
    };
    // Mixed block by block: the file's samples are never held whole.
    auto reader = wav::FloatBlockReader::open(path);
    if (!reader) return fail(reader.error());
    MonoSignal out;
    out.sample_rate = reader->sample_rate();
    // Only a reservation: the loop below ends when a read gives 0 samples, whatever count was
    // announced.
    out.samples.reserve(static_cast<std::size_t>(reader->sample_count() / reader->channels() + 1));
    std::vector<float> block(wav::kStreamBlockSamples);
    for (;;) {
        auto n = reader->read(block);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        // Just the n samples of this read are mixed, since the rest of the block may hold older
        // ones.
        const std::vector<float> mono = mono_mix(std::span<const float>(block.data(), *n), reader->channels());
        out.samples.insert(out.samples.end(), mono.begin(), mono.end());
    }
    return out;
}

}  // namespace line
