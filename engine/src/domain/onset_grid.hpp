#pragma once
// How a take sits against the beat grid: the take is resampled to 22050 Hz,
// an onset strength envelope is taken from a 128-band mel spectrogram with a
// hop of 128 samples, and a grid of the session tempo is fitted to it window
// by window. The result is the systematic offset of the playing from the
// beats and the median of how far the windows stray from that offset.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace onset_grid {

inline constexpr std::uint32_t kEnvelopeRate = 22050;
inline constexpr std::size_t kHop = 128;
inline constexpr double kEnvelopeFps = 22050.0 / 128.0;  // 172.265625

struct GridTiming {
    double grid_offset_ms = 0.0;                    // one decimal, within half a beat
    std::optional<double> median_deviation_ms;      // one decimal
};

// None when no window of beats holds onsets (too short, too fast a tempo).
std::optional<GridTiming> measure_grid_deviation(std::span<const float> samples, std::uint32_t sample_rate,
                                                 double tempo_bpm, double grid_origin_s);

// Mono rate conversion with a Kaiser-windowed sinc (beta 8.6) of
// ceil(32 / cutoff) taps each side, one filter phase per output position of
// the reduced ratio.
std::vector<float> resample_kaiser(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);

// floor(n / 128) values; the first two are always 0.
std::vector<float> onset_envelope(std::span<const float> samples, std::uint32_t sample_rate);

std::optional<GridTiming> fit_grid(std::span<const float> envelope, double frames_per_second, double tempo_bpm,
                                   double grid_origin_s);

// The zeroth-order modified Bessel function by its power series.
double bessel_i0(double x);

struct KaiserPlan {
    std::uint32_t up = 1;    // U: phases
    std::uint32_t down = 1;  // V
    double cutoff = 0.0;
    std::int64_t half_width = 0;  // L
};
KaiserPlan kaiser_plan(std::uint32_t from_rate, std::uint32_t to_rate);

// Slaney mel scale and its inverse.
double hz_to_mel(double hz);
double mel_to_hz(double mel);

}  // namespace onset_grid
