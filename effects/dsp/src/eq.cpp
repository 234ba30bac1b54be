/*
 * Filters interleaved blocks in place through a series of biquad bands, with an optional audition
 * of a single band. The setters store targets and requests, and process acts on them. When a
 * stereo block has no solo activity and its active bands are settled, process designs each band
 * once, gathers coefficients and states into StereoStages, runs all stages together and writes the
 * states back. Otherwise it steps, redesigns and filters frame by frame and cross-fades the
 * audition. Both routes keep their states in the bands' sections, so successive blocks can switch
 * between them without losing the filter tails.
 */
#include "dsp/src/eq.hpp"

#include "dsp/src/simd.hpp"

#include <utility>

#include <algorithm>

namespace dsp {

namespace {

constexpr unsigned kMaxFrameChannels = 2;

// An unknown kind designs as a high-pass but gets 12 here whatever slope was asked for, as the
// test names just the two pass kinds.
std::uint16_t normalised_slope(std::uint8_t kind, std::uint16_t slope) noexcept {
    return (kind == eq::kHighPass || kind == eq::kLowPass) && slope > 23 ? 24 : 12;
}

// Gain and Q keep the struct's 0 dB and 1, so the shelf and the peaks start flat. Indices 5 to 7
// share the last case and lie outside the initial band count of 5.
BandSettings default_band(unsigned index) noexcept {
    BandSettings s;
    switch (index) {
        case 0: s.kind = eq::kHighPass, s.enabled = false, s.freq = 80.0f; break;
        case 1: s.kind = eq::kLowShelf, s.enabled = true, s.freq = 120.0f; break;
        case 2: s.kind = eq::kPeak, s.enabled = true, s.freq = 400.0f; break;
        case 3: s.kind = eq::kPeak, s.enabled = true, s.freq = 2500.0f; break;
        case 4: s.kind = eq::kLowPass, s.enabled = false, s.freq = 12000.0f; break;
        default: s.kind = eq::kPeak, s.enabled = true, s.freq = 1000.0f; break;
    }
    return s;
}

}  // namespace

std::expected<Eq, Error> Eq::create(unsigned channels) {
    if (channels != 1 && channels != 2) return std::unexpected(Error::unsupported_channels);
    return Eq(channels);
}

// The smoothers start at the band's own settings, so nothing glides at first. The designs made
// here use the initial 48000 Hz, which also serves a process call made before any prepare.
Eq::Eq(unsigned channels) noexcept : solo_section_(channels, 0), channels_(channels) {
    for (unsigned i = 0; i < eq::kBands; ++i) {
        EqBand& band = bands_[i];
        band.settings = default_band(i);
        band.frequency = Smoother(band.settings.freq);
        band.gain = Smoother(band.settings.gain, 0.01);
        band.q = Smoother(band.settings.q, 0.01);
        band.section = BiquadSection(channels, 1);
        design_band(band);
        band.cache_valid = false;
    }
    // A full fade takes 10 ms: at 48000 Hz the step is 1/480, about 480 frames from 0 to 1.
    solo_fade_step_ = static_cast<float>(1.0 / (0.010 * sample_rate_));
}

std::expected<void, Error> Eq::prepare(float sample_rate) noexcept {
    if (!(sample_rate > 0.0f)) return std::unexpected(Error::non_positive_rate);
    sample_rate_ = sample_rate;
    for (EqBand& band : bands_) {
        band.frequency.prepare(sample_rate_);
        band.gain.prepare(sample_rate_);
        band.q.prepare(sample_rate_);
        biquad::clear(band.section);
        // The rate is not part of the cache key. Without this, a band with unchanged settings
        // would keep the coefficients of the old rate.
        band.cache_valid = false;
        design_band(band);
    }
    solo_fade_step_ = static_cast<float>(1.0 / (0.010 * sample_rate_));
    biquad::clear(solo_section_);
    solo_cache_valid_ = false;
    active_solo_band_ = -1;
    requested_solo_band_ = -1;
    solo_fade_ = 0.0f;
    return {};
}

// Coefficients, smoothers and the solo fade stay as they are; just the filter memory goes.
void Eq::reset() noexcept {
    for (EqBand& band : bands_) biquad::clear(band.section);
    biquad::clear(solo_section_);
}

std::expected<void, Error> Eq::set_band(unsigned index, const BandSettings& settings) noexcept {
    if (index >= eq::kBands) return std::unexpected(Error::band_out_of_range);
    BandSettings s = settings;
    s.freq = std::clamp(s.freq, 20.0f, 20000.0f);
    s.gain = std::clamp(s.gain, -18.0f, 18.0f);
    s.q = std::clamp(s.q, 0.1f, 10.0f);
    s.slope = normalised_slope(s.kind, s.slope);
    EqBand& band = bands_[index];
    band.frequency.set_target(s.freq);
    band.gain.set_target(s.gain);
    band.q.set_target(s.q);
    // settings holds the targets, while the smoothers hold the values in use. Kind, slope and
    // enabled have no smoother, so the next design or frame picks them up directly.
    band.settings = s;
    return {};
}

// Bands past the count are neither stepped nor filtered in process: their smoothers and states
// stand still until the count rises again.
void Eq::set_band_count(unsigned count) noexcept { band_count_ = std::clamp(count, 1u, eq::kBands); }

// Records the request alone; process swaps the audition band once the fade has reached 0. When
// enabled is false the band argument is ignored.
std::expected<void, Error> Eq::solo_band(bool enabled, unsigned band) noexcept {
    if (enabled && band >= eq::kBands) return std::unexpected(Error::band_out_of_range);
    requested_solo_band_ = enabled ? static_cast<int>(band) : -1;
    return {};
}

void Eq::design_band(EqBand& band) noexcept {
    const float freq = band.frequency.value();
    const float gain = band.gain.value();
    const float q = band.q.value();
    const std::uint8_t kind = band.settings.kind;
    const std::uint16_t slope = band.settings.slope;
    // The comparisons are exact, so during a glide each changed value brings a new design, while a
    // resting band costs just this test.
    if (band.cache_valid && freq == band.cached_frequency && gain == band.cached_gain && q == band.cached_q &&
        kind == band.cached_kind && slope == band.cached_slope)
        return;
    band.cache_valid = true;
    band.cached_frequency = freq;
    band.cached_gain = gain;
    band.cached_q = q;
    band.cached_kind = kind;
    band.cached_slope = slope;
    // Relies on the order of the kind constants: those above kLowPass are the shelves and the
    // peak, which get one stage.
    biquad::set_stages(band.section, slope < 24 || kind > eq::kLowPass ? 1 : 2);
    BiquadCoefficients c;
    switch (kind) {
        case eq::kLowPass: c = biquad::low_pass(freq, sample_rate_); break;
        case eq::kLowShelf: c = biquad::shelf(biquad::Shelf::low, freq, gain, q, sample_rate_); break;
        case eq::kHighShelf: c = biquad::shelf(biquad::Shelf::high, freq, gain, q, sample_rate_); break;
        case eq::kPeak: c = biquad::peaking(freq, gain, q, sample_rate_); break;
        default: c = biquad::high_pass(freq, sample_rate_); break;
    }
    biquad::set_coefficients(band.section, c);
}

// Chooses a filter that lets the band's own region be heard: a low shelf is auditioned through a
// low-pass, a high shelf through a high-pass and a peak through a band-pass. Gain is missing from
// the cache key because none of these designs uses it.
void Eq::design_solo() noexcept {
    if (active_solo_band_ < 0 || active_solo_band_ >= static_cast<int>(eq::kBands)) return;
    const EqBand& band = bands_[static_cast<unsigned>(active_solo_band_)];
    const float freq = band.frequency.value();
    const float q = band.q.value();
    const std::uint8_t kind = band.settings.kind;
    const std::uint16_t slope = band.settings.slope;
    if (solo_cache_valid_ && solo_cached_band_ == active_solo_band_ && freq == solo_cached_frequency_ &&
        q == solo_cached_q_ && kind == solo_cached_kind_ && slope == solo_cached_slope_)
        return;
    solo_cache_valid_ = true;
    solo_cached_band_ = active_solo_band_;
    solo_cached_frequency_ = freq;
    solo_cached_q_ = q;
    solo_cached_kind_ = kind;
    solo_cached_slope_ = slope;
    BiquadCoefficients c;
    // Shelves and peaks keep two stages; the pass kinds follow their slope below.
    unsigned stages = 2;
    switch (kind) {
        case eq::kLowPass:
            c = biquad::low_pass(freq, sample_rate_);
            stages = slope < 24 ? 1 : 2;
            break;
        case eq::kLowShelf: c = biquad::low_pass(freq, sample_rate_); break;
        case eq::kHighShelf: c = biquad::high_pass(freq, sample_rate_); break;
        case eq::kPeak: c = biquad::band_pass(freq, q, sample_rate_); break;
        default:
            c = biquad::high_pass(freq, sample_rate_);
            stages = slope < 24 ? 1 : 2;
            break;
    }
    biquad::set_stages(solo_section_, stages);
    biquad::set_coefficients(solo_section_, c);
}

namespace {

using D2 = double __attribute__((vector_size(16)));
using F2 = float __attribute__((vector_size(8)));

// Works lane by lane, so one channel can be flushed while the other passes. A NaN fails both
// comparisons and comes through unchanged.
DSP_INLINE D2 flush2(D2 x) noexcept {
    const D2 magnitude = x < 0.0 ? -x : x;
    return magnitude < kDenormalFloor ? D2{0.0, 0.0} : x;
}

// The biquad stages of the enabled bands in order, both channels side by
// side; a band's output is narrowed to 32 bits after its last stage.
struct StereoStages {
    static constexpr unsigned kMax = eq::kBands * 2;
    D2 b0[kMax], b1[kMax], b2[kMax], a1[kMax], a2[kMax];
    D2 z1[kMax], z2[kMax];
    bool narrow[kMax];
    unsigned count = 0;
};

// The wavefront over N stages with the states held in locals: at step t
// stage k takes frame t - k, so the stages' recurrences run side by side
// instead of one after another. Each stage still sees its frames in order
// and does the arithmetic of biquad::process_sample in the same order, so
// the results are those of filtering frame by frame.
template <unsigned N>
DSP_INLINE void run_stages(StereoStages& st, float* p, std::size_t frames) noexcept {
    // pipe[k] carries the output of stage k to stage k + 1 in the following step.
    D2 z1[N], z2[N], pipe[N];
    for (unsigned k = 0; k < N; ++k) {
        z1[k] = st.z1[k];
        z2[k] = st.z2[k];
        pipe[k] = D2{0.0, 0.0};
    }
    auto stage = [&](unsigned k, D2 x) __attribute__((always_inline)) {
        x = flush2(x);
        const D2 y = st.b0[k] * x + z1[k];
        // z1 takes the old z2, so it has to be updated before z2 is overwritten.
        z1[k] = flush2(st.b1[k] * x - st.a1[k] * y + z2[k]);
        z2[k] = flush2(st.b2[k] * x - st.a2[k] * y);
        x = flush2(y);
        // The round trip through float gives the next band the same rounded input it gets in the
        // frame-by-frame route, where bands hand samples on through the float block.
        return st.narrow[k] ? __builtin_convertvector(__builtin_convertvector(x, F2), D2) : x;
    };
    // The last frame needs N - 1 further steps to leave the chain: 4 frames through 3 stages take
    // 6 steps, frame 0 coming out at t = 2 and frame 3 at t = 5.
    const std::size_t steps = frames + N - 1;
    for (std::size_t t = 0; t < steps; ++t) {
        const bool edge = t < N - 1 || t >= frames;
#pragma GCC unroll 16
        // Stages run from last to first so that pipe[k - 1] still holds the previous step's
        // output, which belongs to frame t - k. Ascending order would overwrite it with a later
        // frame.
        for (unsigned j = 0; j < N; ++j) {
            const unsigned k = N - 1 - j;
            // t < k is tested first because t - k is unsigned and would wrap.
            if (edge && (t < k || t - k >= frames)) continue;
            const D2 in = k == 0 ? D2{p[2 * t], p[2 * t + 1]} : pipe[k - 1];
            pipe[k] = stage(k, in);
        }
        // Writing in place is possible because frame f was read at step f, no later than this one.
        if (t >= N - 1) {
            const std::size_t f = t - (N - 1);
            p[2 * f] = static_cast<float>(pipe[N - 1][0]);
            p[2 * f + 1] = static_cast<float>(pipe[N - 1][1]);
        }
    }
    for (unsigned k = 0; k < N; ++k) {
        st.z1[k] = z1[k];
        st.z2[k] = z2[k];
    }
}

// Turns the run-time count into a compile-time N: a count of 3 matches N = 2 in the pack and calls
// run_stages<3>. A count of 0, with every active band off or flat, matches nothing and leaves the
// block as it is.
template <unsigned... N>
DSP_INLINE void dispatch(StereoStages& st, float* p, std::size_t frames, std::integer_sequence<unsigned, N...>) noexcept {
    ((st.count == N + 1 ? run_stages<N + 1>(st, p, frames) : void()), ...);
}

DSP_TARGETS void run_stereo(StereoStages& st, float* p, std::size_t frames) noexcept {
    dispatch(st, p, frames, std::make_integer_sequence<unsigned, StereoStages::kMax>{});
}

// A band whose every stage is exactly the identity with empty states (a flat
// peak or shelf: b0 1, b1 a1, b2 a2) leaves each sample as it is: y = x and
// both states stay 0; only magnitudes under the denormal floor, which the
// stages would flush to 0, pass as they are.
bool passes_through(const EqBand& band) noexcept {
    for (unsigned c = 0; c < band.section.channels; ++c)
        for (unsigned s = 0; s < band.section.stages; ++s) {
            const Biquad& q = band.section.biquads[c][s];
            // The state test keeps a band in the chain while its tail rings out after a return to
            // 0 dB; skipping it at once would cut the tail off.
            if (q.b0 != 1.0 || q.b1 != q.a1 || q.b2 != q.a2 || q.z1 != 0.0 || q.z2 != 0.0) return false;
        }
    return true;
}

}  // namespace

void Eq::process(std::span<float> samples) noexcept {
    const std::size_t ch = channels_;
    const std::size_t frames = samples.size() / ch;
    float* p = samples.data();
    // active_solo_band_ stays set during a fade-out, after the request has gone back to -1, so the
    // frame loop remains in charge until the fade ends.
    const bool solo_activity = requested_solo_band_ >= 0 || active_solo_band_ >= 0 || solo_fade_ > 0.0f;
    bool settled = ch == 2 && !solo_activity;
    for (unsigned b = 0; b < band_count_ && settled; ++b)
        settled = bands_[b].frequency.settled() && bands_[b].gain.settled() && bands_[b].q.settled();
    if (settled && frames > 0) {
        // Settled parameters: stepping leaves them as they are and every frame
        // would design the same sections, so design once and filter.
        StereoStages st;
        unsigned k = 0;
        for (unsigned b = 0; b < band_count_; ++b) {
            EqBand& band = bands_[b];
            design_band(band);
            if (!band.settings.enabled || band.section.stages == 0 || passes_through(band)) continue;
            // k runs on across bands. A two-stage high-pass followed by a peak fills slots 0 to 2
            // with narrow false, true, true, and count ends at 3.
            for (unsigned s = 0; s < band.section.stages; ++s, ++k) {
                st.narrow[k] = s + 1 == band.section.stages;
                st.count = k + 1;
                const Biquad& l = band.section.biquads[0][s];
                const Biquad& r = band.section.biquads[1][s];
                st.b0[k] = D2{l.b0, r.b0};
                st.b1[k] = D2{l.b1, r.b1};
                st.b2[k] = D2{l.b2, r.b2};
                st.a1[k] = D2{l.a1, r.a1};
                st.a2[k] = D2{l.a2, r.a2};
                st.z1[k] = D2{l.z1, r.z1};
                st.z2[k] = D2{l.z2, r.z2};
            }
        }
        run_stereo(st, p, frames);
        k = 0;
        for (unsigned b = 0; b < band_count_; ++b) {
            EqBand& band = bands_[b];
            // This must skip the same bands as the gathering loop, or k would pair states with the
            // wrong stages. It does, since the sections are unchanged until their own states are
            // written below.
            if (!band.settings.enabled || band.section.stages == 0 || passes_through(band)) continue;
            for (unsigned s = 0; s < band.section.stages; ++s, ++k) {
                band.section.biquads[0][s].z1 = st.z1[k][0];
                band.section.biquads[1][s].z1 = st.z1[k][1];
                band.section.biquads[0][s].z2 = st.z2[k][0];
                band.section.biquads[1][s].z2 = st.z2[k][1];
            }
        }
        return;
    }
    float dry[kMaxFrameChannels] = {0.0f, 0.0f};
    for (std::size_t i = 0; i < frames; ++i, p += ch) {
        if (solo_activity) {
            // Copied before the bands filter p in place. While the fade is 0 the copy is silence,
            // so the first frame of a fade-in feeds zeros to the cleared audition filter.
            for (std::size_t c = 0; c < ch; ++c) dry[c] = solo_fade_ > 0.0f ? p[c] : 0.0f;
        }
        for (unsigned b = 0; b < band_count_; ++b) {
            EqBand& band = bands_[b];
            // Disabled bands are stepped and designed too, so one that is switched on starts at
            // its current values.
            band.frequency.step();
            band.gain.step();
            band.q.step();
            design_band(band);
            if (band.settings.enabled) biquad::process_frame(band.section, p);
        }
        if (!solo_activity) continue;
        float target;
        // Going from band 2 to band 5 first fades down to 0 with band 2, then swaps here with
        // cleared states and fades up. The test against 0 is exact because the std::max below
        // stops on the target itself.
        if (solo_fade_ == 0.0f && active_solo_band_ != requested_solo_band_) {
            active_solo_band_ = requested_solo_band_;
            biquad::clear(solo_section_);
            solo_cache_valid_ = false;
            target = active_solo_band_ >= 0 ? 1.0f : 0.0f;
        } else if (active_solo_band_ != requested_solo_band_) {
            target = 0.0f;
        } else {
            target = active_solo_band_ >= 0 ? 1.0f : 0.0f;
        }
        if (solo_fade_ < target)
            solo_fade_ = std::min(solo_fade_ + solo_fade_step_, target);
        else if (solo_fade_ > target)
            solo_fade_ = std::max(solo_fade_ - solo_fade_step_, target);
        if (solo_fade_ > 0.0f) {
            design_solo();
            biquad::process_frame(solo_section_, dry);
            // At a fade of 0.25 the output is a quarter audition and three quarters equalised
            // signal.
            for (std::size_t c = 0; c < ch; ++c) p[c] = flush(dry[c] * solo_fade_ + p[c] * (1.0f - solo_fade_));
        }
    }
}

}  // namespace dsp
