#pragma once
// A line file read as one mono signal at the file's own rate, for the line
// services (analyse, isolate, notes and preview).

#include <expected>
#include <filesystem>

#include "domain/line/input.hpp"

namespace line {

// The mean of each frame's channels; no resampling, no gain. A failed read is
// an invalid request "cannot read <path>: <reason>".
std::expected<MonoSignal, ServiceError> read_mono_wav(const std::filesystem::path& path);

}  // namespace line
