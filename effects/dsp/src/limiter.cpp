/*
 * Peak limiting runs as one chain: each frame is driven, stored in a ring and scanned for peaks
 * between samples, and the gain those peaks call for is applied to the oldest frame in the ring.
 * The gain comes from a sliding minimum, an envelope that drops at once and recovers slowly, and a
 * running average, whose states carry over from block to block. prepare sizes the rings and must
 * succeed before process accepts samples. process works in chunks with a vectorised peak search
 * and hands lines shorter than one interpolation window to process_frames, which does the same
 * arithmetic one frame at a time.
 */
#include "dsp/src/limiter.hpp"

#include "dsp/src/simd.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <numbers>

namespace dsp {

namespace {
// NaN compares unequal to every value, so a cache holding it is refreshed at the first comparison.
constexpr float kInvalid = std::numeric_limits<float>::quiet_NaN();
constexpr double kPhasePositions[limiter::kPhases] = {0.25, 0.5, 0.75};

// One-pole coefficient for a time constant in milliseconds: 100 ms at 48000 Hz is 4800 samples,
// giving exp(-1/4800), about 0.99979. The time constant is held to at least one sample, so a tiny
// release cannot bring the coefficient below about 0.37.
double release_law(float release_ms, double sample_rate) noexcept {
    return std::exp(-1.0 / std::max(1.0, release_ms * 0.001 * sample_rate));
}
}  // namespace

limiter::Taps limiter::interpolation_taps() noexcept {
    Taps taps{};
    for (std::size_t p = 0; p < kPhases; ++p) {
        double sum = 0.0;
        for (std::size_t t = 0; t < kTaps; ++t) {
            // Tap 3 sits at offset 0 and tap 4 at offset 1, so each phase estimates a point
            // between those two entries, with three more samples on either side.
            const double k = static_cast<double>(t) - 3.0;
            const double x = k - kPhasePositions[p];
            // The guard supplies the limit of sinc at 0, where the quotient would be 0/0; with
            // phases a quarter step from the nearest sample, x stays at least 0.25 away from it.
            const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            // A raised cosine that reaches zero at a distance of 4; the offsets used run from
            // -3.75 to 3.75, so the taps stay inside it.
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / 4.0);
            taps[p][t] = sinc * window;
            sum += taps[p][t];
        }
        // Truncating the sinc leaves a sum slightly off 1; dividing by it makes a constant signal
        // interpolate to itself.
        for (double& tap : taps[p]) tap /= sum;
    }
    return taps;
}

// 48000 Hz gives 72 frames. The floor of 1 matters because the result sizes the averaging ring and
// divides its sum.
std::size_t limiter::lookahead_frames(double sample_rate) noexcept {
    return static_cast<std::size_t>(std::max(1.0, std::round(0.0015 * sample_rate)));
}

std::expected<Limiter, Error> Limiter::create(unsigned channels, float ceiling_db, float release_ms,
                                              float drive_db) {
    // process keeps its rows and driven frames in stack arrays sized for two channels, so a larger
    // count must not get through.
    if (channels != 1 && channels != 2) return std::unexpected(Error::unsupported_channels);
    return Limiter(channels, ceiling_db, release_ms, drive_db);
}

// The frame counts stay 0 here, which is how process recognises a limiter that has not been
// prepared.
Limiter::Limiter(unsigned channels, float ceiling_db, float release_ms, float drive_db) noexcept
    : channels_(channels),
      ceiling_db_(ceiling_db),
      release_ms_(release_ms),
      drive_(drive_db, 0.01),
      cached_drive_db_(kInvalid),
      taps_(limiter::interpolation_taps()) {}

std::expected<void, Error> Limiter::prepare(float sample_rate) {
    // Negating the comparison also rejects NaN, and checking before any assignment leaves the
    // earlier setup intact on error.
    if (!(sample_rate > 0.0f)) return std::unexpected(Error::non_positive_rate);
    sample_rate_ = sample_rate;
    lookahead_ = limiter::lookahead_frames(sample_rate_);
    // The line holds the newest frame and the lookahead + 4 before it, so the oldest is exactly
    // one latency old: 77 frames and a latency of 76 at 48000 Hz.
    line_frames_ = lookahead_ + 5;
    line_.assign(line_frames_ * channels_, 0.0f);
    required_.assign(lookahead_ + 1, Required{0, 1.0});
    average_.assign(lookahead_, 1.0);
    drive_.prepare(sample_rate_);
    release_coefficient_ = release_law(release_ms_, sample_rate_);
    // This comes last because reset derives the average's sum and the seeded minimum from the
    // sizes set above.
    reset();
    return {};
}

// Clears the signal and gain history but leaves the drive smoother and its cached linear value
// alone. It also works before prepare, when the rings are empty.
void Limiter::reset() noexcept {
    std::fill(line_.begin(), line_.end(), 0.0f);
    // The window starts full of 1.0: one candidate stands for all of it.
    if (!required_.empty()) required_[0] = {-1, 1.0};
    required_head_ = 0;
    required_count_ = required_.empty() ? 0 : 1;
    // The seed's stamp of -1 precedes frame 0. The first frame replaces the seed in any case,
    // since no required gain exceeds 1.0.
    frame_ = 0;
    std::fill(average_.begin(), average_.end(), 1.0);
    // Must equal the sum of the entries just filled with 1.0, because later frames adjust it only
    // by differences until the ring wraps.
    average_sum_ = static_cast<double>(lookahead_);
    write_ = 0;
    average_position_ = 0;
    envelope_ = 1.0;
    gain_reduction_ = 0.0f;
}

void Limiter::set_ceiling_db(float db) noexcept { ceiling_db_ = std::clamp(db, -24.0f, 0.0f); }

void Limiter::set_release_ms(float ms) noexcept {
    release_ms_ = std::clamp(ms, 1.0f, 2000.0f);
    // Before prepare there is no rate to convert with; the time is kept and prepare computes the
    // coefficient.
    if (sample_rate_ > 0.0) release_coefficient_ = release_law(release_ms_, sample_rate_);
}

void Limiter::set_drive_db(float db) noexcept { drive_.set_target(std::clamp(db, 0.0f, 24.0f)); }

// Frame by frame, reading the line modulo its length: the form for lines
// too short for a whole window.
std::expected<float, Error> Limiter::process_frames(std::span<float> samples) noexcept {
    const double ceiling = std::pow(10.0, ceiling_db_ / 20.0);
    // The largest float not above the ceiling, so that the clip never crosses it.
    float ceiling_f = static_cast<float>(ceiling);
    if (static_cast<double>(ceiling_f) > ceiling) ceiling_f = std::nextafter(ceiling_f, 0.0f);
    const std::size_t ch = channels_;
    const std::size_t frames = samples.size() / ch;
    const std::size_t n = line_frames_;
    const std::size_t lookahead = lookahead_;
    float* line = line_.data();
    Required* required = required_.data();
    const std::size_t window = lookahead + 1;
    double* average = average_.data();
    double block_min = 1.0;
    float* p = samples.data();
    for (std::size_t f = 0; f < frames; ++f, p += ch) {
        drive_.step();
        const float drive_db = drive_.value();
        // The power is recomputed only when the smoothed value moves, so a settled drive costs one
        // comparison per frame.
        if (drive_db != cached_drive_db_) {
            cached_drive_db_ = drive_db;
            drive_linear_ = static_cast<float>(std::pow(10.0, drive_db / 20.0));
        }
        // The position advances before the store, so write_ names the newest frame and the slot
        // after it the oldest.
        write_ = write_ + 1 == n ? 0 : write_ + 1;
        float* slot = line + write_ * ch;
        for (std::size_t c = 0; c < ch; ++c) slot[c] = flush(p[c] * drive_linear_);

        // Frames w-7 .. w, oldest first; the interval estimated is w-4 .. w-3.
        std::size_t index[limiter::kTaps];
        // (At the smallest look-ahead the line holds 6 frames and the oldest
        // two of these wrap onto newer ones, as positions modulo L + 5 do.)
        for (std::size_t t = 0; t < limiter::kTaps; ++t) {
            // Adding the length twice keeps the unsigned sum from going below zero on lines of 6
            // or 7 frames. With n = 6 and write_ = 0, t = 0 gives 5, and t = 6 gives 11, which
            // wraps to 5 as well.
            std::size_t i = write_ + 2 * n - 7 + t;
            while (i >= n) i -= n;
            index[t] = i * ch;
        }
        double peak = 0.0;
        for (std::size_t c = 0; c < ch; ++c) {
            // The stored sample itself is the first of four points checked in the interval; the
            // three phases supply the others.
            double channel_peak = std::fabs(static_cast<double>(line[index[3] + c]));
            for (std::size_t ph = 0; ph < limiter::kPhases; ++ph) {
                double sum = 0.0;
                for (std::size_t t = 0; t < limiter::kTaps; ++t) sum += taps_[ph][t] * line[index[t] + c];
                channel_peak = std::max(channel_peak, std::fabs(sum));
            }
            // The louder channel decides for both, so one gain applies to the frame and the stereo
            // balance is kept.
            peak = std::max(peak, channel_peak);
        }

        // Sliding minimum: drop the candidate leaving the window, then those
        // not smaller than the new value.
        const double need = peak > ceiling ? ceiling / peak : 1.0;
        // Stamps are distinct and rising, so at most one candidate expires per frame. With a
        // window of 73, stamp 27 goes at frame 100, leaving 28 to 100. Doing this before the
        // insertion keeps the count within the ring's slots.
        if (required_count_ > 0 && required[required_head_].frame + static_cast<std::int64_t>(window) <= frame_) {
            required_head_ = required_head_ + 1 == window ? 0 : required_head_ + 1;
            --required_count_;
        }
        // Equal gains are dropped too, since the newer one lasts longer. Candidates 0.5, 0.8, 0.9
        // and a need of 0.8 leave 0.5 and the new 0.8, so the head remains the smallest.
        while (required_count_ > 0 && required[(required_head_ + required_count_ - 1) % window].gain >= need)
            --required_count_;
        required[(required_head_ + required_count_) % window] = {frame_, need};
        ++required_count_;
        ++frame_;
        const double smallest = required[required_head_].gain;

        // A lower gain is taken at once and a higher one approached exponentially: from 0.5
        // towards 1.0 with a coefficient of 0.9 the next value is 0.55. The envelope therefore
        // does not rise above the window's minimum.
        envelope_ = smallest < envelope_ ? smallest : smallest + (envelope_ - smallest) * release_coefficient_;

        // The slot at average_position_ holds the value from lookahead frames ago, so one
        // difference updates the whole sum.
        average_sum_ += envelope_ - average[average_position_];
        average[average_position_] = envelope_;
        if (++average_position_ == lookahead) {
            average_position_ = 0;
            // Summing afresh once per turn of the ring discards the rounding error the running
            // differences build up.
            double sum = 0.0;
            for (std::size_t i = 0; i < lookahead; ++i) sum += average[i];
            average_sum_ = sum;
        }
        // Rounding could leave the sum a little above the entry count; the bound prevents a gain
        // above unity.
        const double gain = std::min(average_sum_ / static_cast<double>(lookahead), 1.0);

        // A need found at frame k stays in the window through k + lookahead. By then the averaged
        // envelopes are all at or below it, just as the sample that starts its interval comes out
        // here.
        const float* oldest = line + (write_ + 1 == n ? 0 : write_ + 1) * ch;
        for (std::size_t c = 0; c < ch; ++c) {
            const float y = static_cast<float>(oldest[c] * gain);
            p[c] = flush(std::clamp(y, -ceiling_f, ceiling_f));
        }
        block_min = std::min(block_min, gain);
    }
    // Reports the deepest gain of the block: 0.5 becomes about -6.02 dB, and with no frames the
    // initial 1.0 gives 0.
    gain_reduction_ = static_cast<float>(20.0 * std::log10(block_min));
    return gain_reduction_;
}

namespace {

constexpr std::size_t kChunk = 64;
constexpr std::size_t kHistory = limiter::kTaps - 1;  // frames before the newest of a window
// Rows hold the history, a chunk and room for the last 4-wide read.
constexpr std::size_t kRow = kHistory + kChunk + 4;

using D4 = double __attribute__((vector_size(32)));
using U4 = std::uint64_t __attribute__((vector_size(32)));

// Windows start at consecutive entries, so the address is usually not 32-byte aligned; memcpy
// makes no alignment assumption.
DSP_INLINE D4 load4(const double* p) noexcept {
    D4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Clears the sign bit in each lane, leaving exponent and mantissa untouched.
DSP_INLINE D4 magnitude(D4 x) noexcept { return std::bit_cast<D4>(std::bit_cast<U4>(x) & 0x7fffffffffffffffull); }

// Peak estimates of n frames, four frames side by side: frame i's window is
// entries i .. i + 7 of each channel's row (oldest first), its sample at
// w - 4 the entry i + 3. Per frame the arithmetic and its order are those of
// the frame-by-frame estimate, std::max included.
DSP_TARGETS void estimate_peaks(const double (*rows)[kRow], std::size_t channels, std::size_t n,
                                const limiter::Taps& taps, double* peak) noexcept {
    // The last pass may run beyond n: for n = 5 it also fills peak entries 5 to 7, which is why
    // the caller's arrays have spare room and why it reads just the first n.
    for (std::size_t i = 0; i < n; i += 4) {
        D4 most = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t c = 0; c < channels; ++c) {
            const double* s = rows[c] + i;
            D4 channel_peak = magnitude(load4(s + 3));
            for (std::size_t ph = 0; ph < limiter::kPhases; ++ph) {
                D4 sum = {0.0, 0.0, 0.0, 0.0};
                // Lane j adds entry i + j + t. Floating-point addition is not associative, so
                // summing the taps in another order could change the last bits against
                // process_frames.
                for (std::size_t t = 0; t < limiter::kTaps; ++t) sum += taps[ph][t] * load4(s + t);
                const D4 m = magnitude(sum);
                // A lane-wise select in the operand order of std::max: where the comparison fails,
                // as with NaN, the earlier value stays.
                channel_peak = channel_peak < m ? m : channel_peak;
            }
            most = most < channel_peak ? channel_peak : most;
        }
        std::memcpy(peak + i, &most, sizeof most);
    }
}

}  // namespace

// Each chunk takes three passes: drive the input, estimate the peaks, then run the gain and write
// the output. This split works because neither the drive nor the peaks depend on the gain.
std::expected<float, Error> Limiter::process(std::span<float> samples) noexcept {
    if (line_frames_ == 0) return std::unexpected(Error::limiter_not_prepared);
    // With fewer than 8 frames in the line a window wraps onto newer frames.
    if (line_frames_ < limiter::kTaps) return process_frames(samples);
    const double ceiling = std::pow(10.0, ceiling_db_ / 20.0);
    // The largest float not above the ceiling, so that the clip never crosses it.
    float ceiling_f = static_cast<float>(ceiling);
    if (static_cast<double>(ceiling_f) > ceiling) ceiling_f = std::nextafter(ceiling_f, 0.0f);
    const std::size_t ch = channels_;
    const std::size_t frames = samples.size() / ch;
    const std::size_t n = line_frames_;
    const std::size_t lookahead = lookahead_;
    float* line = line_.data();
    Required* required = required_.data();
    const std::size_t window = lookahead + 1;
    double* average = average_.data();
    double block_min = 1.0;
    float* p = samples.data();

    // Each channel's row: the 7 frames before the chunk, then the chunk's
    // driven frames, as the line will hold them.
    double rows[2][kRow] = {};
    // Entry 6 receives the newest frame and entry 0 the one six before it. With n = 77 and write_
    // = 2 the positions run from 73 to 76, then 0 to 2.
    for (std::size_t k = 0; k < kHistory; ++k) {
        std::size_t i = write_ + n - (kHistory - 1) + k;
        while (i >= n) i -= n;
        for (std::size_t c = 0; c < ch; ++c) rows[c][k] = line[i * ch + c];
    }
    // Driven frames wait here rather than going straight into the line, where storing a chunk
    // ahead would overwrite old frames that have yet to be output.
    float driven[kChunk * 2];
    double peak[kChunk + 4];
    // The recurrences in locals (the rings could alias the members).
    std::size_t w = write_, head = required_head_, count_required = required_count_, position = average_position_;
    std::int64_t frame = frame_;
    double envelope = envelope_, sum_average = average_sum_;
    const double release = release_coefficient_;
    for (std::size_t done = 0; done < frames; done += kChunk) {
        // 150 frames split into 64, 64 and 22. Samples beyond the last whole frame stay untouched.
        const std::size_t count = std::min(kChunk, frames - done);
        for (std::size_t f = 0; f < count; ++f) {
            drive_.step();
            const float drive_db = drive_.value();
            if (drive_db != cached_drive_db_) {
                cached_drive_db_ = drive_db;
                drive_linear_ = static_cast<float>(std::pow(10.0, drive_db / 20.0));
            }
            // p stays at the chunk's start during this pass and moves in the gain pass, so input
            // is read before the output replaces it.
            for (std::size_t c = 0; c < ch; ++c) {
                const float x = flush(p[f * ch + c] * drive_linear_);
                driven[f * ch + c] = x;
                rows[c][kHistory + f] = x;
            }
        }
        estimate_peaks(rows, ch, count, taps_, peak);

        for (std::size_t f = 0; f < count; ++f, p += ch) {
            w = w + 1 == n ? 0 : w + 1;
            float* slot = line + w * ch;
            for (std::size_t c = 0; c < ch; ++c) slot[c] = driven[f * ch + c];

            // Sliding minimum: drop the candidate leaving the window, then those
            // not smaller than the new value.
            const double need = peak[f] > ceiling ? ceiling / peak[f] : 1.0;
            // From here to the clip the steps mirror process_frames; a change made in one place
            // alone would make the sound depend on the line length.
            if (count_required > 0 && required[head].frame + static_cast<std::int64_t>(window) <= frame) {
                head = head + 1 == window ? 0 : head + 1;
                --count_required;
            }
            // (head + count < 2 x window: one subtraction wraps a position.)
            const auto wrap = [window](std::size_t i) { return i >= window ? i - window : i; };
            while (count_required > 0 && required[wrap(head + count_required - 1)].gain >= need) --count_required;
            required[wrap(head + count_required)] = {frame, need};
            ++count_required;
            ++frame;
            const double smallest = required[head].gain;

            envelope = smallest < envelope ? smallest : smallest + (envelope - smallest) * release;

            sum_average += envelope - average[position];
            average[position] = envelope;
            if (++position == lookahead) {
                position = 0;
                double sum = 0.0;
                for (std::size_t i = 0; i < lookahead; ++i) sum += average[i];
                sum_average = sum;
            }
            const double gain = std::min(sum_average / static_cast<double>(lookahead), 1.0);

            const float* oldest = line + (w + 1 == n ? 0 : w + 1) * ch;
            for (std::size_t c = 0; c < ch; ++c) {
                const float y = static_cast<float>(oldest[c] * gain);
                p[c] = flush(std::clamp(y, -ceiling_f, ceiling_f));
            }
            block_min = std::min(block_min, gain);
        }
        // The last seven entries become the next chunk's history. After a chunk of 5, entries 5 to
        // 11 move to 0 to 6; ascending order reads each source before it is overwritten.
        for (std::size_t c = 0; c < ch; ++c)
            for (std::size_t k = 0; k < kHistory; ++k) rows[c][k] = rows[c][count + k];
    }
    // The next block resumes from these members, so each local recurrence has to be stored back.
    write_ = w;
    required_head_ = head;
    required_count_ = count_required;
    average_position_ = position;
    frame_ = frame;
    envelope_ = envelope;
    average_sum_ = sum_average;
    gain_reduction_ = static_cast<float>(20.0 * std::log10(block_min));
    return gain_reduction_;
}

}  // namespace dsp
