#pragma once
// Render files: 2-channel 32-bit float WAV files, written to a temporary
// sibling and renamed over the target only when complete, so a failed write
// leaves whatever was at the target as it was.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace offline {

// Fails with "create render file: {}", "write render file: {}" or
// "finalize render file: {}" and the system's text; no temporary is left.
std::expected<void, std::string> write_render_file(const std::filesystem::path& path,
                                                   std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace offline
