#pragma once
// The level analysis of one take: length in bars, peak and RMS, clipped
// samples, timing against the beat grid and the level class.

#include <cstdint>
#include <optional>
#include <span>

namespace session_take {

enum class LevelClass : std::uint8_t { quiet = 0, clipped = 1, hot = 2, ok = 3 };

struct TakeLevels {
    std::optional<double> grid_offset_ms;
    std::optional<double> grid_median_deviation_ms;
    double duration_bars = 0.0;
    double peak_dbfs = -120.0;
    double rms_dbfs = -120.0;
    std::uint64_t clipped_samples = 0;
    bool latency_calibrated = false;
    LevelClass level = LevelClass::quiet;
};

TakeLevels measure_levels(std::span<const float> samples, std::size_t channels, double bpm, double beats_per_bar,
                          std::uint32_t rate, bool calibrated);

}  // namespace session_take
