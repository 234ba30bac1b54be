#pragma once
// Waveform peaks: a pyramid of per-channel absolute maxima. Level 0 holds the
// peak of every 40 frames, each further level halves the resolution, down to
// a single bucket. Values are bucket-major, channel-minor.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace peaks {

inline constexpr std::uint64_t kBucketFrames = 40;

struct WaveformPeaks {
    std::vector<std::vector<float>> levels;
    std::uint64_t channels = 1;
    std::uint64_t frames = 0;
    std::uint32_t sample_rate = 0;

    // Values held in all levels.
    std::uint64_t value_count() const;
};

// Level 0 from interleaved samples (a trailing partial frame is ignored; NaN
// samples leave a bucket unchanged), then every coarser level. Not quantised.
WaveformPeaks compute_peaks(std::span<const float> samples, std::uint64_t channels, std::uint32_t sample_rate);

// Level 0 built block by block: blocks of whole interleaved frames in order
// (a trailing partial frame counts only in the last), the same values as
// compute_peaks of all of them at once.
class PeakBuilder {
public:
    // `expected_frames` reserves level 0 ahead (a hint only).
    PeakBuilder(std::uint64_t channels, std::uint32_t sample_rate, std::uint64_t expected_frames = 0);
    void add(std::span<const float> samples);
    std::uint64_t frames() const { return frames_; }
    // Level 0 alone, not quantised.
    std::vector<float> take_level0() { return std::move(level0_); }
    std::uint64_t channels() const { return ch_; }
    std::uint32_t sample_rate() const { return rate_; }
    WaveformPeaks finish();

private:
    std::uint64_t ch_;
    std::uint32_t rate_;
    std::uint64_t frames_ = 0;
    std::vector<float> level0_;
};

// The pyramid above a given level 0.
WaveformPeaks build_levels(std::vector<float> level0, std::uint64_t channels, std::uint32_t sample_rate,
                           std::uint64_t frames);

// The stored step of a value: round(clamp(v / 4, 0, 1) x 65535), NaN as 0.
std::uint16_t quantise(float v);
// The value a stored step stands for: q / 65535 x 4.
float dequantise(std::uint16_t q);

// The values of a display request: one list per channel, all of one length,
// starting at from_s, at most largest_count points when given.
std::vector<std::vector<float>> peaks_view(const WaveformPeaks& peaks, double pps, double from_s,
                                           std::optional<std::uint64_t> largest_count);

// The level a view at frames_per_point reads.
std::size_t view_level(const WaveformPeaks& peaks, double frames_per_point);

// Float to unsigned 64-bit, saturating; NaN and negatives give 0.
std::uint64_t saturate_u64(double v);

}  // namespace peaks
