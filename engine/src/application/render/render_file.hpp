#pragma once
// Render files: 2-channel 32-bit float WAV files, written to a temporary
// sibling and renamed over the target only when complete, so a failed write
// leaves whatever was at the target as it was.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace offline {

// Takes samples in order; a failure ends whatever feeds it, with its text.
using SampleSink = std::function<std::expected<void, std::string>(std::span<const float>)>;

// Fails with "create render file: {}", "write render file: {}" or
// "finalize render file: {}" and the system's text; no temporary is left.
std::expected<void, std::string> write_render_file(const std::filesystem::path& path,
                                                   std::span<const float> samples, std::uint32_t sample_rate);

// The same file, its samples handed piece by piece to the sink `produce`
// is given; a failure of `produce` that is not the sink's own is returned
// as it is. The sink's failures read "write render file: {}".
std::expected<void, std::string> write_render_file(const std::filesystem::path& path, std::uint32_t sample_rate,
                                                   const std::function<std::expected<void, std::string>(const SampleSink&)>& produce);

}  // namespace offline
