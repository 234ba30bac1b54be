/*
 * Opens a WAV file through the shared reader and copies its format into a HeaderInfo, counting
 * each attempt in a per-thread counter that a caller can compare before and after a piece of work.
 */
#include "adapters/wav_probe.hpp"

#include <algorithm>
#include <limits>

#include "adapters/wav_io.hpp"

namespace wav {

namespace {
thread_local std::uint64_t probed = 0;
}  // namespace

std::uint64_t headers_probed_here() { return probed; }

std::expected<HeaderInfo, std::string> probe_header(const std::filesystem::path& file) {
    // Counted before the open, so a probe that fails is counted too.
    ++probed;
    auto reader = WavFileReader::open(file);
    if (!reader) return std::unexpected(reader.error());
    const WavFormat& format = reader->format();
    if (format.channels == 0) return std::unexpected("invalid header: 0 channels");
    if (format.sample_rate == 0) return std::unexpected("invalid header: sample rate 0");
    HeaderInfo info;
    info.channels = format.channels;
    info.sample_rate = format.sample_rate;
    info.bits_per_sample = format.bits_per_sample;
    // The field holds 32 bits, so a larger count is pinned at 4294967295 instead of wrapping to a
    // small number.
    info.samples = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(reader->sample_count(), std::numeric_limits<std::uint32_t>::max()));
    return info;
}

}  // namespace wav
