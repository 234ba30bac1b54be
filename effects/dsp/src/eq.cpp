#include "dsp/src/eq.hpp"

#include <algorithm>

namespace dsp {

namespace {

constexpr unsigned kMaxFrameChannels = 2;

std::uint16_t normalised_slope(std::uint8_t kind, std::uint16_t slope) noexcept {
    return (kind == eq::kHighPass || kind == eq::kLowPass) && slope > 23 ? 24 : 12;
}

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
    band.settings = s;
    return {};
}

void Eq::set_band_count(unsigned count) noexcept { band_count_ = std::clamp(count, 1u, eq::kBands); }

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
    if (band.cache_valid && freq == band.cached_frequency && gain == band.cached_gain && q == band.cached_q &&
        kind == band.cached_kind && slope == band.cached_slope)
        return;
    band.cache_valid = true;
    band.cached_frequency = freq;
    band.cached_gain = gain;
    band.cached_q = q;
    band.cached_kind = kind;
    band.cached_slope = slope;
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

void Eq::process(std::span<float> samples) noexcept {
    const std::size_t ch = channels_;
    const std::size_t frames = samples.size() / ch;
    float* p = samples.data();
    const bool solo_activity = requested_solo_band_ >= 0 || active_solo_band_ >= 0 || solo_fade_ > 0.0f;
    float dry[kMaxFrameChannels] = {0.0f, 0.0f};
    for (std::size_t i = 0; i < frames; ++i, p += ch) {
        if (solo_activity) {
            for (std::size_t c = 0; c < ch; ++c) dry[c] = solo_fade_ > 0.0f ? p[c] : 0.0f;
        }
        for (unsigned b = 0; b < band_count_; ++b) {
            EqBand& band = bands_[b];
            band.frequency.step();
            band.gain.step();
            band.q.step();
            design_band(band);
            if (band.settings.enabled) biquad::process_frame(band.section, p);
        }
        if (!solo_activity) continue;
        float target;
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
            for (std::size_t c = 0; c < ch; ++c) p[c] = flush(dry[c] * solo_fade_ + p[c] * (1.0f - solo_fade_));
        }
    }
}

}  // namespace dsp
