#pragma once
// Eight-band equaliser: bands of biquads in series, the first band_count of
// them active, each with smoothed frequency, gain and Q; high- and low-pass
// bands at 12 or 24 dB/octave. A band solo cross-fades (10 ms) the equalised
// signal against the dry input heard through the band's audition filter.

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "dsp/src/biquad.hpp"
#include "dsp/src/error.hpp"
#include "dsp/src/smoothing.hpp"

namespace dsp {

namespace eq {
inline constexpr unsigned kBands = 8;
// Band kinds; any other value designs as a high-pass.
inline constexpr std::uint8_t kHighPass = 0;
inline constexpr std::uint8_t kLowPass = 1;
inline constexpr std::uint8_t kLowShelf = 2;
inline constexpr std::uint8_t kHighShelf = 3;
inline constexpr std::uint8_t kPeak = 4;
}  // namespace eq

struct BandSettings {
    float freq = 1000.0f;  // Hz
    float gain = 0.0f;     // dB
    float q = 1.0f;
    std::uint16_t slope = 12;  // dB per octave: 12 or 24
    std::uint8_t kind = eq::kPeak;
    bool enabled = true;
    friend bool operator==(const BandSettings&, const BandSettings&) = default;
};

struct EqBand {
    Smoother frequency{1000.0};
    Smoother gain{0.0, 0.01};
    Smoother q{1.0, 0.01};
    BiquadSection section;
    BandSettings settings;
    // Design cache; invalid after construction and prepare.
    bool cache_valid = false;
    float cached_frequency = 0.0f;
    float cached_gain = 0.0f;
    float cached_q = 0.0f;
    std::uint16_t cached_slope = 0;
    std::uint8_t cached_kind = 0;
};

class Eq {
public:
    // Error::unsupported_channels unless channels is 1 or 2.
    static std::expected<Eq, Error> create(unsigned channels);

    // Error::non_positive_rate unless the rate is above 0 (nothing changes).
    // Settles every band, clears every state and ends any solo at once.
    std::expected<void, Error> prepare(float sample_rate) noexcept;

    // Zeroes the filter states of the bands and of the audition filter.
    void reset() noexcept;

    // Error::band_out_of_range when index > 7. Clamps freq to [20, 20000],
    // gain to [-18, 18], q to [0.1, 10]; slope becomes 24 for a high- or
    // low-pass asked for more than 23, else 12. Kind, slope and enabled take
    // effect in the next frame.
    std::expected<void, Error> set_band(unsigned index, const BandSettings& settings) noexcept;

    // Clamped to [1, 8].
    void set_band_count(unsigned count) noexcept;

    // Error::band_out_of_range when enabled with band > 7.
    std::expected<void, Error> solo_band(bool enabled, unsigned band) noexcept;

    // Whole frames of the interleaved block, in place.
    void process(std::span<float> samples) noexcept;

    unsigned channels() const noexcept { return channels_; }
    double sample_rate() const noexcept { return sample_rate_; }
    unsigned band_count() const noexcept { return band_count_; }
    // Indices past 7 read band 0.
    const EqBand& band(unsigned index) const noexcept { return bands_[index < eq::kBands ? index : 0]; }
    int active_solo_band() const noexcept { return active_solo_band_; }
    int requested_solo_band() const noexcept { return requested_solo_band_; }
    float solo_fade() const noexcept { return solo_fade_; }

private:
    explicit Eq(unsigned channels) noexcept;
    void design_band(EqBand& band) noexcept;
    void design_solo() noexcept;

    std::array<EqBand, eq::kBands> bands_;
    unsigned band_count_ = 5;
    BiquadSection solo_section_;
    int active_solo_band_ = -1;
    int requested_solo_band_ = -1;
    float solo_fade_ = 0.0f;
    float solo_fade_step_ = 0.0f;
    // Audition design cache.
    bool solo_cache_valid_ = false;
    int solo_cached_band_ = -1;
    float solo_cached_frequency_ = 0.0f;
    float solo_cached_q_ = 0.0f;
    std::uint16_t solo_cached_slope_ = 0;
    std::uint8_t solo_cached_kind_ = 0;
    unsigned channels_ = 2;
    double sample_rate_ = 48000.0;
};

}  // namespace dsp
