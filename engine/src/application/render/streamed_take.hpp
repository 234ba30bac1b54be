#pragma once
// A take on disk as an offline render's clip buffer: its samples are read
// from the file a window at a time as the render reaches them, with the
// conversion of the whole-file decode, so a render holds a window per clip
// instead of every decoded take.

#include <cstdint>
#include <filesystem>

#include "adapters/wav.hpp"
#include "domain/renderer/project.hpp"

namespace streamed_take {

// Frames each refill reads ahead of the render.
inline constexpr std::size_t kWindowFrames = 1 << 15;

// Checks the file as load_cached would (format, 1 or 2 channels, `rate`)
// and gives a buffer that reads it on demand. The file is opened while the
// render reads it and closed once its last frame is read.
wav::WavResult<renderer::SharedBuffer> open(const std::filesystem::path& path, std::uint32_t rate);

}  // namespace streamed_take
