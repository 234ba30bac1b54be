#pragma once
// Feed-forward compressor: RMS or peak detector with an optional one-pole
// high-pass, soft knee, separate attack and release, manual or automatic
// makeup, a parallel mix applied as one gain, an optional side-chain key and
// a gain-reduction readout (the largest reduction of the last block, dB >= 0).

#include <cstddef>
#include <expected>
#include <span>

#include "dsp/src/error.hpp"
#include "dsp/src/smoothing.hpp"

namespace dsp {

namespace compressor {
// Ratios at or below this (zero) mean limiting.
inline constexpr double kLimitingRatio = 1'000'000.0;
// Gain reduction in dB of the static curve for an overshoot in dB.
double curve(double overshoot_db, float ratio, float knee_db) noexcept;
}  // namespace compressor

class Compressor {
public:
    // A ratio at or below 0 becomes limiting; attack and release both start
    // at initial_time_ms; mix 1, knee 0, makeup 0, detector high-pass off.
    static std::expected<Compressor, Error> create(unsigned channels, float threshold_db, float ratio,
                                                   float initial_time_ms);

    // Error::non_positive_rate unless the rate is above 0 (nothing changes).
    std::expected<void, Error> prepare(float sample_rate) noexcept;

    // Zeroes the envelope and the detector states.
    void reset() noexcept;

    // Targets, with their floors.
    void set_threshold_db(float db) noexcept { threshold_.set_target(db); }
    void set_ratio(float ratio) noexcept;                 // zero or below: limiting
    void set_attack_ms(float ms) noexcept;                // at least 0.1
    void set_release_ms(float ms) noexcept;               // at least 1
    void set_knee_db(float db) noexcept;                  // at least 0
    void set_mix(float mix) noexcept;                     // [0, 1]
    void set_makeup_db(float db) noexcept { makeup_.set_target(db); }
    void set_auto_makeup(bool on) noexcept { auto_makeup_ = on; }
    void set_peak_detector(bool on) noexcept { peak_detector_ = on; }
    void set_detector_hz(float hz) noexcept;              // at least 0

    // Self-keyed: each frame is its own key.
    void process(std::span<float> samples) noexcept;

    // Side-chained. A mono processor, or a key shorter than the block's whole
    // frames' samples, takes the key as mono (frame i uses key[i]); otherwise
    // the key is interleaved like the block. Error::key_too_short (block
    // untouched) when a mono key has fewer samples than the block has frames.
    std::expected<void, Error> process_keyed(std::span<float> samples, std::span<const float> key) noexcept;

    float gain_reduction() const noexcept { return gain_reduction_; }
    unsigned channels() const noexcept { return channels_; }
    double envelope() const noexcept { return envelope_; }
    const Smoother& threshold() const noexcept { return threshold_; }
    const Smoother& attack() const noexcept { return attack_; }
    const Smoother& release() const noexcept { return release_; }

private:
    Compressor(unsigned channels, float threshold_db, float ratio, float initial_time_ms) noexcept;
    // Steps the smoothers (unless told not to) and refreshes what derives from them.
    void update_parameters(bool step) noexcept;
    // Every smoother stepped count frames, nothing derived.
    void step_parameters(std::size_t count) noexcept;
    bool settled() const noexcept;
    // Detection and gain over frames with the parameters of the last update,
    // the detector's logarithm and the gain's exponential taken chunk by chunk.
    void apply_block(float* frames_in, const float* key, unsigned key_channels, std::size_t frames) noexcept;
    // The frames in sub-blocks of kSubBlock: the smoothers step every frame,
    // what derives from them is taken at each sub-block's first frame.
    void process_block(float* p, const float* key, unsigned key_channels, std::size_t frames) noexcept;
    static constexpr unsigned kSubBlock = 16;

    Smoother threshold_;
    Smoother ratio_;
    Smoother attack_;
    Smoother release_;
    Smoother knee_;
    Smoother mix_;
    Smoother makeup_;
    Smoother detector_hz_;
    bool auto_makeup_ = false;
    bool peak_detector_ = false;
    unsigned channels_ = 2;
    double sample_rate_ = 48000.0;
    double hp_x_[2] = {0.0, 0.0};
    double hp_y_[2] = {0.0, 0.0};
    double hp_coefficient_ = 1.0;
    float cached_detector_hz_ = -1.0f;
    double envelope_ = 0.0;
    double attack_coefficient_ = 0.0;
    double release_coefficient_ = 0.0;
    float cached_attack_;
    float cached_release_;
    // Linear makeup for the dB value it was computed from.
    float cached_makeup_db_;
    double makeup_linear_ = 1.0;
    float gain_reduction_ = 0.0f;
    unsigned phase_ = 0;  // frames since prepare, modulo kSubBlock
    float threshold_value_ = 0.0f, ratio_value_ = 1.0f, knee_value_ = 0.0f, mix_value_ = 1.0f;
};

}  // namespace dsp
