/*
 * Reverberation is computed frame by frame from delay lines that share one buffer. prepare lays
 * out the lines for the sample rate and must succeed before process will run. Within a frame the
 * input enters the pre-delay, is read back at a fractional position, feeds the parallel combs, and
 * their average passes through the all-passes; width, low cut and mix follow. Parameters glide
 * through smoothers, and the coefficients derived from them are recomputed only when a smoothed
 * value changes.
 */
#include "dsp/src/reverb.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace dsp {

namespace {
// NaN differs from every value, so a cache set to it forces its coefficient to be computed on the
// next frame.
constexpr float kInvalid = std::numeric_limits<float>::quiet_NaN();
}  // namespace

// Keeps the delay time roughly constant across rates: 1116 becomes 1215 at 48000 Hz.
std::size_t reverb::scaled_length(std::size_t tuning, double sample_rate) noexcept {
    const double scaled = std::round(static_cast<double>(tuning) * sample_rate / 44100.0);
    return std::max<std::size_t>(8, static_cast<std::size_t>(scaled));
}

// Room for 200 ms plus two frames, 9602 at 48000 Hz; process caps the delay at the length minus 2.
std::size_t reverb::pre_delay_frames(double sample_rate) noexcept {
    return static_cast<std::size_t>(std::ceil(0.2 * sample_rate)) + 2;
}

std::expected<Reverb, Error> Reverb::create(unsigned channels, float size, float damping, float pre_delay_ms,
                                            float width, float mix, float low_cut_hz) {
    // channel_ and the wet pair in process hold two channels, so no other count may be built.
    if (channels != 1 && channels != 2) return std::unexpected(Error::unsupported_channels);
    return Reverb(channels, size, damping, pre_delay_ms, width, mix, low_cut_hz);
}

Reverb::Reverb(unsigned channels, float size, float damping, float pre_delay_ms, float width, float mix,
               float low_cut_hz) noexcept
    : channels_(channels),
      size_(size, 0.01),
      damping_(damping, 0.01),
      pre_delay_(pre_delay_ms, 0.002),
      width_(width, 0.01),
      mix_(mix, 0.01),
      low_cut_(low_cut_hz, 4.0),
      cached_size_(kInvalid),
      cached_damping_(kInvalid),
      cached_low_cut_(kInvalid) {}

std::expected<void, Error> Reverb::prepare(float sample_rate) {
    // Written as a negation so that NaN is refused too.
    if (!(sample_rate > 0.0f)) return std::unexpected(Error::non_positive_rate);
    if (sample_rate > reverb::kMaxSampleRate) return std::unexpected(Error::rate_above_maximum);
    sample_rate_ = sample_rate;
    pre_delay_length_ = reverb::pre_delay_frames(sample_rate_);

    // Lay every line out in one buffer.
    std::size_t total = 0;
    // The total is counted first because the lines keep raw pointers into buffer_; growing it
    // while handing them out could move the storage under them.
    for (unsigned c = 0; c < channels_; ++c) {
        const auto& combs = c == 0 ? reverb::kLeftCombs : reverb::kRightCombs;
        const auto& all_passes = c == 0 ? reverb::kLeftAllPasses : reverb::kRightAllPasses;
        total += pre_delay_length_;
        for (std::size_t t : combs) total += reverb::scaled_length(t, sample_rate_);
        for (std::size_t t : all_passes) total += reverb::scaled_length(t, sample_rate_);
    }
    buffer_.assign(total, 0.0f);
    float* next = buffer_.data();
    // Drops pointers from an earlier prepare; with one channel the second entry keeps null lines
    // of length 0.
    channel_ = {};
    for (unsigned c = 0; c < channels_; ++c) {
        Channel& channel = channel_[c];
        const auto& combs = c == 0 ? reverb::kLeftCombs : reverb::kRightCombs;
        const auto& all_passes = c == 0 ? reverb::kLeftAllPasses : reverb::kRightAllPasses;
        channel.pre_delay = next;
        next += pre_delay_length_;
        for (std::size_t i = 0; i < reverb::kCombs; ++i) {
            channel.combs[i].line = {next, reverb::scaled_length(combs[i], sample_rate_), 0};
            next += channel.combs[i].line.length;
        }
        for (std::size_t i = 0; i < reverb::kAllPasses; ++i) {
            channel.all_passes[i] = {next, reverb::scaled_length(all_passes[i], sample_rate_), 0};
            next += channel.all_passes[i].length;
        }
    }
    std::size_t left_total = 0;
    for (const Comb& comb : channel_[0].combs) left_total += comb.line.length;
    // The mean left comb delay in seconds, also applied to the right channel. The left tunings
    // average 1378 frames at 44100 Hz, about 31.2 ms.
    average_comb_delay_ = static_cast<double>(left_total) / static_cast<double>(reverb::kCombs) / sample_rate_;

    for (Smoother* s : {&size_, &damping_, &pre_delay_, &width_, &mix_, &low_cut_}) s->prepare(sample_rate_);
    // The derived coefficients depend on the rate as well, so they must be recomputed even if the
    // parameters have not moved.
    cached_size_ = kInvalid;
    cached_damping_ = kInvalid;
    cached_low_cut_ = kInvalid;
    reset();
    return {};
}

// Clears audio and filter memory while the smoothers and derived coefficients keep their values,
// so processing continues with the same settings.
void Reverb::reset() noexcept {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    pre_delay_write_ = 0;
    for (Channel& channel : channel_) {
        for (Comb& comb : channel.combs) {
            comb.line.position = 0;
            comb.state = 0.0;
        }
        for (Line& line : channel.all_passes) line.position = 0;
        channel.low_cut_x = 0.0;
        channel.low_cut_y = 0.0;
    }
}

std::expected<void, Error> Reverb::process(std::span<float> samples) noexcept {
    if (pre_delay_length_ == 0) return std::unexpected(Error::reverb_not_prepared);
    const std::size_t ch = channels_;
    const std::size_t frames = samples.size() / ch;
    const std::size_t p_len = pre_delay_length_;
    const double longest_pre_delay = static_cast<double>(p_len - 2);
    float* p = samples.data();
    for (std::size_t f = 0; f < frames; ++f, p += ch) {
        // Stepped once per frame, not per channel, so both channels see the same parameters and
        // the glide time does not depend on the channel count.
        for (Smoother* s : {&size_, &damping_, &pre_delay_, &width_, &mix_, &low_cut_}) s->step();
        const float size = std::clamp(size_.value(), 0.0f, 1.0f);
        const float damping = std::clamp(damping_.value(), 0.0f, 1.0f);
        const float width = std::clamp(width_.value(), 0.0f, 1.0f);
        const float mix = std::clamp(mix_.value(), 0.0f, 1.0f);
        const float low_cut = std::clamp(low_cut_.value(), 0.0f, 2000.0f);
        const double pre_delay_ms = std::max(pre_delay_.value(), 0.0f);

        if (size != cached_size_) {
            cached_size_ = size;
            // The gain per trip round a comb is chosen to reach 10^-3, or -60 dB, after t60
            // seconds. Size 0.5 gives 4.125 s and, at 44100 Hz, a feedback of about 0.949. One
            // value serves every comb, so shorter ones die away somewhat sooner.
            const double t60 = 0.25 + 7.75 * static_cast<double>(size);
            feedback_ = std::pow(10.0, -3.0 * average_comb_delay_ / t60);
        }
        if (damping != cached_damping_) {
            cached_damping_ = damping;
            // The cutoff falls geometrically from half the sample rate at damping 0 to 300 Hz at
            // damping 1; at 48000 Hz, damping 0.5 gives about 2683 Hz.
            const double cutoff = 300.0 * std::pow(sample_rate_ / 600.0, 1.0 - static_cast<double>(damping));
            damping_coefficient_ = std::exp(-2.0 * std::numbers::pi * cutoff / sample_rate_);
        }
        if (low_cut != cached_low_cut_) {
            cached_low_cut_ = low_cut;
            // First-order high-pass coefficient: 80 Hz at 48000 Hz gives about 0.9896.
            low_cut_coefficient_ =
                1.0 / (2.0 * std::numbers::pi * std::max(static_cast<double>(low_cut), 1.0) / sample_rate_ + 1.0);
        }
        const double g = feedback_;
        const double d = damping_coefficient_;

        // Pre-delay read position, shared by the channels.
        const double delay = std::min(pre_delay_ms * sample_rate_ / 1000.0, longest_pre_delay);
        // 10 ms at 48000 Hz is 480 frames; with the write position at 100 this gives -380, which
        // wraps to 9222 in a line of 9602.
        double position = static_cast<double>(pre_delay_write_) - delay;
        if (position < 0.0) position += static_cast<double>(p_len);
        std::size_t i0 = static_cast<std::size_t>(position);
        const double frac = position - static_cast<double>(i0);
        // A tiny negative position can round to exactly p_len when the length is added, so the
        // index needs its own wrap.
        if (i0 >= p_len) i0 -= p_len;
        const std::size_t i1 = i0 + 1 == p_len ? 0 : i0 + 1;

        double wet[2] = {0.0, 0.0};
        for (std::size_t c = 0; c < ch; ++c) {
            Channel& channel = channel_[c];
            // Stored before the read so that a delay of 0 returns the current sample.
            channel.pre_delay[pre_delay_write_] = flush(p[c]);
            const double a = channel.pre_delay[i0], b = channel.pre_delay[i1];
            const double input = a + (b - a) * frac;

            double sum = 0.0;
            for (Comb& comb : channel.combs) {
                Line& line = comb.line;
                const double v = line.data[line.position];
                // The two weights sum to 1, so low frequencies circulate at the feedback gain
                // alone while high ones lose more on each trip.
                comb.state = flush(comb.state * d + (1.0 - d) * v);
                line.data[line.position] = static_cast<float>(flush(comb.state * g + input));
                line.position = line.position + 1 == line.length ? 0 : line.position + 1;
                // A comb amplifies a constant input by 1 / (1 - g); this factor cancels that, so
                // the level does not grow with size. The 0.125 below then averages the eight
                // combs.
                sum += v * (1.0 - g);
            }
            double x = sum * 0.125;
            for (Line& line : channel.all_passes) {
                // The opposite signs of the two 0.5 terms keep the magnitude response flat: the
                // stage spreads echoes in time without colouring them. The line must be read
                // before the next statement overwrites it.
                const double y = flush(line.data[line.position] - 0.5 * x);
                line.data[line.position] = static_cast<float>(flush(x + 0.5 * y));
                line.position = line.position + 1 == line.length ? 0 : line.position + 1;
                x = y;
            }
            wet[c] = x;
        }
        if (ch == 2) {
            // Width scales only the difference between the channels: 0 makes both equal, 1 leaves
            // them as they were. For 0.6 and 0.2 at width 0.5 the results are 0.5 and 0.3.
            const double m = (wet[0] + wet[1]) / 2.0;
            const double s = width * (wet[0] - wet[1]) / 2.0;
            wet[0] = m + s;
            wet[1] = m - s;
        }
        for (std::size_t c = 0; c < ch; ++c) {
            Channel& channel = channel_[c];
            if (low_cut > 0.0f) {
                const double y = flush(low_cut_coefficient_ * (channel.low_cut_y + wet[c] - channel.low_cut_x));
                channel.low_cut_x = wet[c];
                channel.low_cut_y = y;
                wet[c] = y;
            } else {
                // While the cut is off its history is held at zero, so turning it on later does
                // not bring back old samples.
                channel.low_cut_x = 0.0;
                channel.low_cut_y = 0.0;
            }
            // p[c] still holds the dry input here, because this is the frame's first write to it.
            p[c] = static_cast<float>(flush(mix * wet[c] + (1.0 - mix) * p[c]));
        }
        // Both channels share this position, so it moves once, after each has stored its sample.
        pre_delay_write_ = pre_delay_write_ + 1 == p_len ? 0 : pre_delay_write_ + 1;
    }
    return {};
}

}  // namespace dsp
