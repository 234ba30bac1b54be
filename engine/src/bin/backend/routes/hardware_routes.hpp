#pragma once
// The latency calibration of the audio settings: the engine's click-loopback
// measurement in frames, answered in samples and milliseconds at the open
// device's rate.

#include <optional>

#include "bin/backend/backend.hpp"

namespace backend_standin {

// Runs of the engine's measurement, all of which must hear the click.
inline constexpr int kCalibrationRuns = 5;

// POST hardware/calibrate {input}: {latency_ms, latency_samples, quality}.
std::optional<Answer> hardware_route(Standin& standin, const Call& call);

}  // namespace backend_standin
