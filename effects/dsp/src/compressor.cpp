/*
 * Scales a block of samples in place by a gain that follows the level of a key signal, which may
 * be the block itself. The two process methods pass their block to process_block, which cuts it
 * into sub-blocks and, unless the parameters are at rest, steps the smoothers by as many frames.
 * Thresholds, coefficients and makeup are derived at a sub-block's first frame and held in members
 * for apply_block, which follows the envelope over a chunk and then turns it into gains. Envelope,
 * high-pass state and sub-block phase live on between calls, so a stream can arrive in blocks of
 * differing size. prepare has to run before the first block, because the coefficients depend on
 * the sample rate.
 */
#include "dsp/src/compressor.hpp"

#include "dsp/src/fast_math.hpp"
#include "dsp/src/simd.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <numbers>

namespace dsp {

namespace {
// NaN compares unequal to everything, itself included, so a cache holding it forces a
// recomputation at the next update.
constexpr float kInvalid = std::numeric_limits<float>::quiet_NaN();
// Half the smallest positive float (2^-149), so a value that came from a float passes the test
// when it is zero or negative and at no other time.
constexpr double kZero = 0x1p-150;  // at or below counts as zero
constexpr unsigned kMaxKeyChannels = 2;

double limit_ratio(double ratio) noexcept { return ratio <= kZero ? compressor::kLimitingRatio : ratio; }
}  // namespace

// Above the knee the reduction is overshoot times slope; inside it a parabola joins zero to that
// line without a step. With ratio 4 and knee 6 the slope is 0.75: an overshoot of 0 gives 0.75 * 3
// * 3 / 12 = 0.5625 dB, and at +3 the parabola gives 0.75 * 36 / 12 = 2.25 dB, the same as 3 *
// 0.75.
double compressor::curve(double overshoot_db, float ratio, float knee_db) noexcept {
    // Ratios below 1 count as 1, giving slope 0, so the curve cannot turn into expansion.
    const double slope = 1.0 - 1.0 / std::max(static_cast<double>(ratio), 1.0);
    const double knee = knee_db;
    // A zero knee has to leave here, since the parabola below divides by it.
    if (knee <= kZero) return overshoot_db > 0.0 ? overshoot_db * slope : 0.0;
    const double half = knee / 2.0;
    if (overshoot_db <= -half) return 0.0;
    if (overshoot_db >= half) return overshoot_db * slope;
    const double x = overshoot_db + half;
    return slope * x * x / (2.0 * knee);
}

std::expected<Compressor, Error> Compressor::create(unsigned channels, float threshold_db, float ratio,
                                                    float initial_time_ms) {
    // The high-pass state arrays hold two entries, so two channels is also the most the detector
    // can serve.
    if (channels != 1 && channels != 2) return std::unexpected(Error::unsupported_channels);
    return Compressor(channels, threshold_db, ratio, initial_time_ms);
}

// The initial times are taken without the floors of the setters; update_parameters applies its own
// floor before dividing by them.
Compressor::Compressor(unsigned channels, float threshold_db, float ratio, float initial_time_ms) noexcept
    : threshold_(threshold_db, 0.01),
      ratio_(ratio <= 0.0f ? compressor::kLimitingRatio : ratio, 0.01),
      attack_(initial_time_ms),
      release_(initial_time_ms),
      knee_(0.0, 0.01),
      mix_(1.0, 0.01),
      makeup_(0.0, 0.01),
      detector_hz_(0.0),
      channels_(channels),
      cached_attack_(kInvalid),
      cached_release_(kInvalid),
      cached_makeup_db_(kInvalid) {}

std::expected<void, Error> Compressor::prepare(float sample_rate) noexcept {
    // Written as a negated comparison so that a NaN rate is refused as well.
    if (!(sample_rate > 0.0f)) return std::unexpected(Error::non_positive_rate);
    sample_rate_ = sample_rate;
    for (Smoother* s : {&threshold_, &ratio_, &attack_, &release_, &knee_, &mix_, &makeup_, &detector_hz_})
        s->prepare(sample_rate_);
    reset();
    // reset leaves the phase alone, so it is cleared here; the next block then starts a sub-block
    // and derives its parameters before using them.
    phase_ = 0;
    // The time coefficients depend on the rate, so they must be recomputed even if the times are
    // unchanged. The makeup does not depend on it, and its cache stays valid.
    cached_attack_ = kInvalid;
    cached_release_ = kInvalid;
    // Below the setter's floor of 0, so no cutoff can match it and the first update computes the
    // coefficient.
    cached_detector_hz_ = -1.0f;
    return {};
}

// The smoothers, the sub-block phase and the gain-reduction readout keep their values.
void Compressor::reset() noexcept {
    envelope_ = 0.0;
    hp_x_[0] = hp_x_[1] = 0.0;
    hp_y_[0] = hp_y_[1] = 0.0;
}

void Compressor::set_ratio(float ratio) noexcept { ratio_.set_target(limit_ratio(ratio)); }
void Compressor::set_attack_ms(float ms) noexcept { attack_.set_target(std::max(ms, 0.1f)); }
void Compressor::set_release_ms(float ms) noexcept { release_.set_target(std::max(ms, 1.0f)); }
void Compressor::set_knee_db(float db) noexcept { knee_.set_target(std::max(db, 0.0f)); }
void Compressor::set_mix(float mix) noexcept { mix_.set_target(std::clamp(mix, 0.0f, 1.0f)); }
void Compressor::set_detector_hz(float hz) noexcept { detector_hz_.set_target(std::max(hz, 0.0f)); }

// Manual makeup is left out while makeup is automatic: its smoother is not stepped then, so an
// unreached target would keep process_block off its steady path.
bool Compressor::settled() const noexcept {
    return threshold_.settled() && ratio_.settled() && knee_.settled() && mix_.settled() &&
           (auto_makeup_ || makeup_.settled()) && attack_.settled() && release_.settled() && detector_hz_.settled();
}

namespace {

// Smoother::step over count frames for eight smoothers at once, one a lane.
DSP_TARGETS void step_lanes(Smoother* const* s, std::size_t count) noexcept {
    // Two vectors of four lanes hold the eight smoothers, so the caller must supply exactly eight
    // valid pointers.
    fast::D4 current[2], target[2], coefficient[2], step[2];
    for (unsigned h = 0; h < 2; ++h)
        for (unsigned k = 0; k < 4; ++k) {
            current[h][k] = s[4 * h + k]->current;
            target[h][k] = s[4 * h + k]->target;
            coefficient[h][k] = s[4 * h + k]->coefficient;
            step[h][k] = s[4 * h + k]->max_step;
        }
    for (std::size_t i = 0; i < count; ++i)
        for (unsigned h = 0; h < 2; ++h) {
            // The move is a fraction of the remaining distance, which the next two lines hold
            // within plus or minus max_step.
            fast::D4 delta = (target[h] - current[h]) * coefficient[h];
            delta = delta > step[h] ? step[h] : delta;
            delta = delta < -step[h] ? -step[h] : delta;
            const fast::D4 sum = current[h] + delta;
            // The mask clears the sign bit, giving the absolute value.
            const fast::D4 magnitude = std::bit_cast<fast::D4>(std::bit_cast<fast::U4>(sum) & 0x7fffffffffffffffull);
            const fast::D4 next = magnitude < kDenormalFloor ? fast::D4{} : sum;
            // A nonzero delta that rounding or the flush to zero swallows would leave the value
            // stuck short of its target for good, so the lane jumps to the target instead.
            current[h] = next == current[h] && delta != 0.0 ? target[h] : next;
        }
    for (unsigned h = 0; h < 2; ++h)
        for (unsigned k = 0; k < 4; ++k) s[4 * h + k]->current = current[h][k];
}

}  // namespace

void Compressor::step_parameters(std::size_t count) noexcept {
    if (count == 0) return;
    // The makeup is not stepped while it is automatic: its lane steps a copy.
    Smoother spare = makeup_;
    // The lanes do not affect one another, so the order is free, but all eight slots must be
    // filled.
    Smoother* const lanes[8] = {&threshold_, &ratio_,  &knee_,        &mix_,
                                &attack_,    &release_, &detector_hz_, auto_makeup_ ? &spare : &makeup_};
    step_lanes(lanes, count);
}

// With step set, this takes the one smoother step that belongs to the sub-block's first frame;
// process_block adds the steps of the remaining frames afterwards.
void Compressor::update_parameters(bool step) noexcept {
    if (step) {
        threshold_.step();
        ratio_.step();
        knee_.step();
        mix_.step();
    }
    const float threshold = threshold_.value();
    const float ratio = ratio_.value();
    const float knee = knee_.value();
    // These copies are what apply_block reads, so stepping the smoothers further within the
    // sub-block does not shift its law.
    threshold_value_ = threshold;
    ratio_value_ = ratio;
    knee_value_ = knee;
    mix_value_ = mix_.value();

    float makeup_db;
    if (auto_makeup_) {
        // Automatic makeup gives back the reduction the curve yields at a level of -18 dB. With
        // threshold -30, ratio 4 and no knee the overshoot is 12 dB, the reduction 9 dB, and so
        // the makeup is 9 dB.
        makeup_db = static_cast<float>(compressor::curve(-18.0 - threshold, ratio, knee));
    } else {
        if (step) makeup_.step();
        makeup_db = makeup_.value();
    }
    // The power is recomputed when the dB value moves, not at each sub-block.
    if (makeup_db != cached_makeup_db_) {
        cached_makeup_db_ = makeup_db;
        makeup_linear_ = std::pow(10.0, makeup_db / 20.0);
    }

    if (step) {
        attack_.step();
        release_.step();
    }
    const float attack = attack_.value(), release = release_.value();
    if (attack != cached_attack_ || release != cached_release_) {
        cached_attack_ = attack;
        cached_release_ = release;
        // The coefficient is the share of the old envelope kept per frame. At 48000 Hz, 10 ms is
        // 480 frames and exp(-1/480) is about 0.9979, so after 480 frames about 37% of the
        // distance to a constant level remains. The floor of 0.1 ms keeps a zero or negative
        // initial time from breaking the division.
        attack_coefficient_ = std::exp(-1.0 / (sample_rate_ * std::max(static_cast<double>(attack), 0.1) / 1000.0));
        release_coefficient_ = std::exp(-1.0 / (sample_rate_ * std::max(static_cast<double>(release), 0.1) / 1000.0));
    }

    if (step) detector_hz_.step();
    const float detector_hz = detector_hz_.value();
    if (detector_hz != cached_detector_hz_) {
        cached_detector_hz_ = detector_hz;
        // 100 Hz at 48000 Hz gives 1 / (0.01309 + 1), about 0.987. A cutoff of zero gives exactly
        // 1, which apply_block reads as high-pass off.
        hp_coefficient_ =
            detector_hz <= kZero ? 1.0 : 1.0 / (2.0 * std::numbers::pi * detector_hz / sample_rate_ + 1.0);
    }
}

void Compressor::process(std::span<float> samples) noexcept {
    // Sub-blocks raise this value to their own maximum, so it must start from zero for the readout
    // to cover one call.
    gain_reduction_ = 0.0f;
    // The division drops an incomplete last frame, whose samples stay as they are.
    const std::size_t frames = samples.size() / channels_;
    float* p = samples.data();
    process_block(p, p, channels_, frames);
}

std::expected<void, Error> Compressor::process_keyed(std::span<float> samples, std::span<const float> key) noexcept {
    const std::size_t frames = samples.size() / channels_;
    // For a stereo block of 64 frames, a key of 128 samples or more is read as stereo, one of 64
    // to 127 as mono, and a shorter one is refused.
    const bool mono_key = channels_ == 1 || key.size() < frames * channels_;
    // Refused before the readout is cleared, so a failed call also leaves the previous gain
    // reduction in place.
    if (mono_key && key.size() < frames) return std::unexpected(Error::key_too_short);
    gain_reduction_ = 0.0f;
    float* p = samples.data();
    const float* k = key.data();
    const unsigned key_channels = mono_key ? 1 : channels_;
    process_block(p, k, key_channels, frames);
    return {};
}

void Compressor::process_block(float* p, const float* key, unsigned key_channels, std::size_t frames) noexcept {
    // Asked once per call, which is enough: the targets do not change inside the loop.
    const bool steady = settled();
    while (frames > 0) {
        // The law of a sub-block is taken at its first frame; the others
        // only step the smoothers. Sub-blocks count from prepare, so the
        // output does not depend on how the blocks cut the frames.
        const std::size_t n = std::min<std::size_t>(frames, kSubBlock - phase_);
        if (steady) {
            // Stepping would leave every parameter as it is: take them once
            // from the next sub-block on.
            if (phase_ == 0) update_parameters(false);
        } else if (phase_ == 0) {
            update_parameters(true);
            // The update has already stepped the first frame, hence one fewer here.
            step_parameters(n - 1);
        } else {
            // This block resumes a sub-block begun by an earlier call, so the values derived at
            // that sub-block's start stay in force.
            step_parameters(n);
        }
        apply_block(p, key, key_channels, n);
        p += n * channels_;
        // The key moves by its own channel count, which is 1 for a mono key beside a stereo block.
        key += n * key_channels;
        frames -= n;
        // From phase 10, a block of 100 frames is cut into 6, five times 16, and 14, and leaves
        // phase 14 for the next call.
        phase_ = (phase_ + static_cast<unsigned>(n)) % kSubBlock;
    }
}

namespace {

// Small chunks, so that the gains of one chunk overlap the envelope
// recurrence of the next in the processor's instruction window.
constexpr std::size_t kChunk = 32;

// Constants of one sub-block, worked out once so that the per-frame code has no divisions;
// per_double_knee is 1 / (2 * knee), or 0 without a knee.
struct GainLaw {
    bool rms;
    bool reduces;
    double threshold, slope, knee, half, per_double_knee, mix, makeup;
};

// The static curve of compressor::curve without branches, and the gain, from
// the envelope: in RMS mode the logarithm of the detector sqrt(max(e, 1e-12))
// is taken as half that of max(e, 1e-12). Constant divisors are reciprocals.
template <class D>
DSP_INLINE D chunk_gain(D e, D& reduction, const GainLaw& law) noexcept {
    constexpr double ln10 = 2.302585092994046;
    constexpr double db_per_ln = 20.0 / ln10;
    constexpr double ln_per_db = ln10 / 20.0;
    const bool hard = law.knee <= kZero;
    // A zero in D's own type, so the same expressions serve a double and a four-lane vector.
    const D zero = e * 0.0;
    D over;
    if (law.rms) {
        // The RMS envelope is a mean square, hence the factor 10 in place of 20: 0.01 gives -20
        // dB. The floor of 1e-12 limits the level to -120 dB and keeps the logarithm finite.
        over = (0.5 * db_per_ln) * fast::log(e < 1e-12 ? zero + 1e-12 : e) - law.threshold;
    } else {
        // Vector lanes evaluate both arms, so silent lanes take the logarithm of 1 and are then
        // replaced by minus infinity, which lies below the knee and yields no reduction.
        over = e > 0.0 ? db_per_ln * fast::log(e > 0.0 ? e : zero + 1.0) - law.threshold
                       : zero - std::numeric_limits<double>::infinity();
    }
    const D x = over + law.half;
    // The arms are computed in all lanes and picked afterwards. For minus infinity the parabola
    // may come out as NaN, but the first test selects zero.
    const D soft = over <= -law.half ? zero
                                     : (over >= law.half ? over * law.slope : law.slope * x * x * law.per_double_knee);
    const D r = hard ? (over > 0.0 ? over * law.slope : zero) : soft;
    reduction = r;
    // Dry and compressed signal share one gain. With mix 0.5, makeup 1 and a reduction of about
    // 6.02 dB it is 0.5 + 0.5 * 0.5 = 0.75.
    return (1.0 - law.mix) + law.mix * law.makeup * fast::exp(r * -ln_per_db);
}

// Envelope values of a chunk to gains, four at a time, applied to its
// frames; returns the chunk's largest reduction (at least `largest`).
DSP_TARGETS float finish_chunk(const double* envelope, float* p, unsigned channels, std::size_t n,
                               const GainLaw& law, float largest) noexcept {
    // n must not exceed kChunk, the size of this buffer.
    double gain[kChunk];
    if (law.reduces) {
        std::size_t i = 0;
        using F4 = float __attribute__((vector_size(16)));
        F4 most = {largest, largest, largest, largest};
        for (; i + 4 <= n; i += 4) {
            fast::D4 e, r;
            std::memcpy(&e, envelope + i, sizeof e);
            const fast::D4 g = chunk_gain(e, r, law);
            std::memcpy(gain + i, &g, sizeof g);
            // std::max per lane: a NaN reduction never wins, as in the scalar form.
            const F4 rf = __builtin_convertvector(r, F4);
            most = most < rf ? rf : most;
        }
        for (unsigned k = 0; k < 4; ++k) largest = std::max(largest, most[k]);
        // Up to three frames are left over; they go through the same formula with D as double.
        for (; i < n; ++i) {
            double r;
            gain[i] = chunk_gain(envelope[i], r, law);
            largest = std::max(largest, static_cast<float>(r));
        }
    } else {
        // When the law cannot reduce, the gain is exactly 1, and neither mix nor makeup enters;
        // the samples still pass through the flush below.
        std::fill(gain, gain + n, 1.0);
    }
    // Four samples at a time: flush(sample x gain), narrowed.
    using F4 = float __attribute__((vector_size(16)));
    auto scale = [](float* at, fast::D4 g) __attribute__((always_inline)) {
        F4 x;
        std::memcpy(&x, at, sizeof x);
        // The product is formed in double and tested against the denormal floor before it is
        // narrowed to float.
        const fast::D4 y = __builtin_convertvector(x, fast::D4) * g;
        const fast::D4 magnitude = std::bit_cast<fast::D4>(std::bit_cast<fast::U4>(y) & 0x7fffffffffffffffull);
        const F4 out = __builtin_convertvector(magnitude < kDenormalFloor ? fast::D4{} : y, F4);
        std::memcpy(at, &out, sizeof out);
    };
    std::size_t i = 0;
    if (channels == 2) {
        // Both channels of a frame get the same gain, so compression does not shift the stereo
        // image.
        for (; i + 2 <= n; i += 2) scale(p + 2 * i, fast::D4{gain[i], gain[i], gain[i + 1], gain[i + 1]});
        for (; i < n; ++i) {
            p[2 * i] = static_cast<float>(flush(p[2 * i] * gain[i]));
            p[2 * i + 1] = static_cast<float>(flush(p[2 * i + 1] * gain[i]));
        }
    } else {
        for (; i + 4 <= n; i += 4) {
            fast::D4 g;
            std::memcpy(&g, gain + i, sizeof g);
            scale(p + i, g);
        }
        for (; i < n; ++i) p[i] = static_cast<float>(flush(p[i] * gain[i]));
    }
    return largest;
}

struct Detector {
    double hp, attack, release, keep_attack, keep_release, per_channel;
};

// The envelope over a chunk's keys, frame by frame: the arithmetic of
// Compressor::apply in its order. Both candidates of the next envelope are
// formed before the comparison picks one, which shortens the recurrence;
// every term is non-negative (or NaN), so the flush needs no magnitude.
template <bool Peak, unsigned KeyChannels, bool HighPass>
DSP_INLINE const float* envelope_chunk(const float* key, double* detector, std::size_t n, const Detector& k,
                                       double& envelope, double* hx, double* hy) noexcept {
    double env = envelope;
    for (std::size_t i = 0; i < n; ++i, key += KeyChannels) {
        double peak = 0.0, squares = 0.0;
        for (unsigned c = 0; c < KeyChannels; ++c) {
            double x = key[c];
            if constexpr (HighPass) {
                // One-pole high-pass on the key alone: a constant input adds no difference, so the
                // output decays to zero. It needs the previous input, so hx is overwritten after
                // this line.
                const double y = flush(k.hp * (hy[c] + x - hx[c]));
                hx[c] = x;
                hy[c] = y;
                x = y;
            }
            if constexpr (Peak) peak = std::max(peak, std::fabs(x));
            else squares += x * x;
        }
        // The RMS level stays squared; chunk_gain makes up for the missing root by halving the
        // logarithm.
        const double level = Peak ? peak : squares / k.per_channel;
        const double from_attack = k.keep_attack * level + k.attack * env;
        const double from_release = k.keep_release * level + k.release * env;
        const double a = from_attack < kDenormalFloor ? 0.0 : from_attack;
        const double r = from_release < kDenormalFloor ? 0.0 : from_release;
        // A level at or above the envelope uses attack, a lower one release. With attack 0.9,
        // envelope 0.5 and level 1 the next envelope is 0.1 * 1 + 0.9 * 0.5 = 0.55.
        env = level >= env ? a : r;
        detector[i] = env;
    }
    envelope = env;
    return key;
}

// Alternates detection and gain per chunk; the envelope and filter state pass through the
// references from one chunk to the next.
template <bool Peak, unsigned KeyChannels, bool HighPass>
void run_block(const float* key, float* p, unsigned channels, std::size_t frames, const Detector& k,
               const GainLaw& law, double& envelope, double* hx, double* hy, float& largest) noexcept {
    double detector[kChunk];
    for (std::size_t done = 0; done < frames; done += kChunk) {
        const std::size_t n = std::min(kChunk, frames - done);
        key = envelope_chunk<Peak, KeyChannels, HighPass>(key, detector, n, k, envelope, hx, hy);
        largest = finish_chunk(detector, p, channels, n, law, largest);
        p += n * channels;
    }
}

// Turns the runtime high-pass flag into a template argument, so the per-sample loop carries no
// test for it.
template <bool Peak, unsigned KeyChannels>
void run_block(bool high_pass, const float* key, float* p, unsigned channels, std::size_t frames, const Detector& k,
               const GainLaw& law, double& envelope, double* hx, double* hy, float& largest) noexcept {
    if (high_pass) run_block<Peak, KeyChannels, true>(key, p, channels, frames, k, law, envelope, hx, hy, largest);
    else run_block<Peak, KeyChannels, false>(key, p, channels, frames, k, law, envelope, hx, hy, largest);
}

}  // namespace

void Compressor::apply_block(float* frames_in, const float* key, unsigned key_channels, std::size_t frames) noexcept {
    const double knee = knee_value_;
    // Both aggregates are filled by position, so the order here must follow the field order of
    // GainLaw and Detector.
    const GainLaw law{!peak_detector_,
                      threshold_value_ < 0.0f && ratio_value_ > 1.0f,
                      threshold_value_,
                      1.0 - 1.0 / std::max(static_cast<double>(ratio_value_), 1.0),
                      knee,
                      knee / 2.0,
                      knee <= kZero ? 0.0 : 1.0 / (2.0 * knee),
                      mix_value_,
                      makeup_linear_};
    const Detector k{hp_coefficient_,        attack_coefficient_,
                     release_coefficient_,   1.0 - attack_coefficient_,
                     1.0 - release_coefficient_, static_cast<double>(channels_)};
    // The recurrences run in locals (the samples could alias the members).
    double envelope = envelope_;
    // Both entries are copied even for a mono key; the unused one goes back unchanged.
    double hx[kMaxKeyChannels] = {hp_x_[0], hp_x_[1]}, hy[kMaxKeyChannels] = {hp_y_[0], hp_y_[1]};
    // Starts from the earlier sub-blocks' maximum, so the readout grows over the whole call.
    float largest = gain_reduction_;
    // Self-keyed blocks are their own key: each chunk's keys are read before
    // its gains are applied.
    const bool hp = hp_coefficient_ < 1.0;
    if (peak_detector_) {
        if (key_channels == 2) run_block<true, 2>(hp, key, frames_in, channels_, frames, k, law, envelope, hx, hy, largest);
        else run_block<true, 1>(hp, key, frames_in, channels_, frames, k, law, envelope, hx, hy, largest);
    } else {
        if (key_channels == 2) run_block<false, 2>(hp, key, frames_in, channels_, frames, k, law, envelope, hx, hy, largest);
        else run_block<false, 1>(hp, key, frames_in, channels_, frames, k, law, envelope, hx, hy, largest);
    }
    gain_reduction_ = largest;
    envelope_ = envelope;
    for (unsigned c = 0; c < kMaxKeyChannels; ++c) {
        hp_x_[c] = hx[c];
        hp_y_[c] = hy[c];
    }
}

}  // namespace dsp
