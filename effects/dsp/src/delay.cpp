/*
 * Runs interleaved mono or stereo blocks through one circular line per channel, reading a
 * fractional distance behind a shared write head and storing input plus feedback at that head.
 * prepare sizes the line and has to succeed before process, which takes a zero length_ as the mark
 * of an unprepared object. process has three paths: stereo with settled smoothers, stereo with
 * gliding ones, and a general loop that is left with mono. They repeat the same read, feedback and
 * mix formulas, so a change to one belongs in the others too.
 */
#include "dsp/src/delay.hpp"

#include <algorithm>
#include <cmath>

namespace dsp {

namespace {

// One stereo frame through the lines: the delayed sample read between two
// taps, fed back with the input, mixed into the frame; the write head moves on.
inline void stereo_frame(float* left, float* right, std::size_t length, std::size_t& write, double d, float fb,
                         float mx, float* p) noexcept {
    // With length 96002, write 10 and d 480.5, r is -470.5 and wraps to 95531.5: slot 95531 and
    // the one after it, half of each.
    double r = static_cast<double>(write) - d;
    if (r < 0.0) r += static_cast<double>(length);
    std::size_t i = static_cast<std::size_t>(r);
    const float frac = static_cast<float>(r - static_cast<double>(i));
    // A tiny negative r can round up to exactly length when length is added; the slot is then 0,
    // with frac 0.
    if (i >= length) i -= length;
    const std::size_t next = i + 1 == length ? 0 : i + 1;
    const float zl = left[i] + (left[next] - left[i]) * frac;
    const float zr = right[i] + (right[next] - right[i]) * frac;
    const float il = p[0], ir = p[1];
    // Both taps are read before this store. At d = 1 the second tap is the write slot itself,
    // still holding its oldest frame, but frac is 0 there and gives it no weight.
    left[write] = flush(zl * fb + il);
    right[write] = flush(zr * fb + ir);
    p[0] = flush(mx * zl + (1.0f - mx) * il);
    p[1] = flush(mx * zr + (1.0f - mx) * ir);
    write = write + 1 == length ? 0 : write + 1;
}

}  // namespace

// The 2 extra frames keep the longest read, length - 2, clear of the write head: 44100 Hz gives
// 88202 frames and a longest delay of 88200, exactly 2 s.
std::size_t delay::line_frames(double sample_rate) noexcept {
    return static_cast<std::size_t>(std::ceil(2.0 * sample_rate)) + 2;
}

std::expected<Delay, Error> Delay::create(unsigned channels, float time_ms, float feedback, float mix) {
    if (channels != 1 && channels != 2) return std::unexpected(Error::unsupported_channels);
    return Delay(channels, time_ms, feedback, mix);
}

Delay::Delay(unsigned channels, float time_ms, float feedback, float mix) noexcept
    : time_(time_ms), feedback_(feedback, 0.01), mix_(mix, 0.01), channels_(channels) {}

std::expected<void, Error> Delay::prepare(float sample_rate) {
    // Written as a negation so that a NaN rate is refused as well.
    if (!(sample_rate > 0.0f)) return std::unexpected(Error::non_positive_rate);
    sample_rate_ = sample_rate;
    length_ = delay::line_frames(sample_rate_);
    // A repeated prepare also zeroes the old contents, so no tail survives a rate change.
    line_.assign(length_ * channels_, 0.0f);
    write_ = 0;
    time_.prepare(sample_rate_);
    feedback_.prepare(sample_rate_);
    mix_.prepare(sample_rate_);
    return {};
}

// The smoothers are left alone, so a glide in progress carries on over the emptied line.
void Delay::reset() noexcept {
    std::fill(line_.begin(), line_.end(), 0.0f);
    write_ = 0;
}

std::expected<void, Error> Delay::process(std::span<float> samples) noexcept {
    if (length_ == 0) return std::unexpected(Error::delay_not_prepared);
    const std::size_t ch = channels_;
    // A trailing partial frame is dropped: 5 stereo samples are 2 frames and the last sample stays
    // untouched.
    const std::size_t frames = samples.size() / ch;
    const std::size_t length = length_;
    const double longest = static_cast<double>(length - 2);
    const double frames_per_ms = sample_rate_ / 1000.0;
    float* line = line_.data();
    float* p = samples.data();
    // Settled parameters: stepping would leave them as they are, so the
    // time, feedback and mix are taken once.
    const bool settled = time_.settled() && feedback_.settled() && mix_.settled();
    if (settled && ch == 2) {
        // At 48000 Hz, 10 ms is 480 frames, 0 ms becomes 1 and 3000 ms is held at 96000.
        const double d = std::clamp(std::max(static_cast<double>(time_.value()), 0.0) * frames_per_ms, 1.0, longest);
        const float fb = std::clamp(feedback_.value(), 0.0f, 0.95f);
        const float mx = std::clamp(mix_.value(), 0.0f, 1.0f);
        float* left = line;
        float* right = line + length;
        std::size_t write = write_;
        for (std::size_t f = 0; f < frames; ++f, p += 2) {
            stereo_frame(left, right, length, write, d, fb, mx, p);
        }
        write_ = write;
        return {};
    }
    if (ch == 2) {
        // Gliding: the smoothers step frame by frame into a chunk of values
        // first (in locals, their chains side by side), then the frames of
        // the chunk run as in the settled loop with their own values.
        constexpr std::size_t kChunk = 64;
        float times[kChunk], feedbacks[kChunk], mixes[kChunk];
        // The copies must be stored back after the loop, or the next block would restart the glide
        // from its old values.
        Smoother time = time_, feedback = feedback_, mix = mix_;
        float* left = line;
        float* right = line + length;
        std::size_t write = write_;
        for (std::size_t done = 0; done < frames; done += kChunk) {
            const std::size_t n = std::min(kChunk, frames - done);
            for (std::size_t f = 0; f < n; ++f) {
                times[f] = static_cast<float>(time.step());
                feedbacks[f] = static_cast<float>(feedback.step());
                mixes[f] = static_cast<float>(mix.step());
            }
            for (std::size_t f = 0; f < n; ++f, p += 2) {
                const double d = std::clamp(std::max(static_cast<double>(times[f]), 0.0) * frames_per_ms, 1.0, longest);
                const float fb = std::clamp(feedbacks[f], 0.0f, 0.95f);
                const float mx = std::clamp(mixes[f], 0.0f, 1.0f);
                stereo_frame(left, right, length, write, d, fb, mx, p);
            }
        }
        time_ = time;
        feedback_ = feedback;
        mix_ = mix;
        write_ = write;
        return {};
    }
    // Settled mono blocks come here too and just skip the stepping. Both taps and frac are worked
    // out once per frame and shared by its channels, so the write head moves after the channel
    // loop.
    for (std::size_t f = 0; f < frames; ++f, p += ch) {
        if (!settled) {
            time_.step();
            feedback_.step();
            mix_.step();
        }
        const double d = std::clamp(std::max(static_cast<double>(time_.value()), 0.0) * frames_per_ms, 1.0, longest);
        double r = static_cast<double>(write_) - d;
        if (r < 0.0) r += static_cast<double>(length);
        std::size_t i = static_cast<std::size_t>(r);
        const float frac = static_cast<float>(r - static_cast<double>(i));
        if (i >= length) i -= length;
        const std::size_t next = i + 1 == length ? 0 : i + 1;
        const float fb = std::clamp(feedback_.value(), 0.0f, 0.95f);
        const float mx = std::clamp(mix_.value(), 0.0f, 1.0f);
        for (std::size_t c = 0; c < ch; ++c) {
            float* channel = line + c * length;
            const float z = channel[i] + (channel[next] - channel[i]) * frac;
            const float in = p[c];
            channel[write_] = flush(z * fb + in);
            p[c] = flush(mx * z + (1.0f - mx) * in);
        }
        write_ = write_ + 1 == length ? 0 : write_ + 1;
    }
    return {};
}

}  // namespace dsp
