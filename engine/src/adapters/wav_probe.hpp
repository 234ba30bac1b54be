#pragma once
// Reads the header of a RIFF/WAVE file without touching its samples.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace wav {

struct HeaderInfo {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint32_t samples = 0;  // all channels together
};

// The header as the WAV reader sees it. A file without channels or with a
// sample rate of 0 is refused, so callers may divide by both.
std::expected<HeaderInfo, std::string> probe_header(const std::filesystem::path& file);

// How many headers this thread has probed so far: a caller can tell whether
// the work it ran looked at any file's header.
std::uint64_t headers_probed_here();

}  // namespace wav
