/*
 * Folds interleaved samples into a pyramid of absolute maxima and reads it back at a display's
 * resolution. PeakBuilder gathers blocks into level 0 while counting the frames seen, finish moves
 * that level into build_levels, which halves the bucket count until fewer than two remain, and
 * peaks_view reads the level that view_level picks. The stages share one layout, value index =
 * bucket x channels + channel, and take zero channels as one. Since finish moves level 0 out of
 * the builder, all blocks must be added before it.
 */
#include "domain/peaks.hpp"

#include <algorithm>
#include <cmath>

namespace peaks {

namespace {

// The larger of two values, NaN ignored (a NaN candidate never wins).
float larger(float kept, float candidate) { return candidate > kept ? candidate : kept; }

}  // namespace

std::uint64_t WaveformPeaks::value_count() const {
    std::uint64_t n = 0;
    for (const auto& l : levels) n += l.size();
    return n;
}

std::uint64_t saturate_u64(double v) {
    // Written as a negation so that NaN, which fails every such comparison, gives 0 too.
    if (!(v > 0.0)) return 0;
    // This is 2^64, the first double past the range; converting it would be undefined.
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

WaveformPeaks compute_peaks(std::span<const float> samples, std::uint64_t channels, std::uint32_t sample_rate) {
    PeakBuilder b(channels, sample_rate, samples.size() / std::max<std::uint64_t>(channels, 1));
    b.add(samples);
    return b.finish();
}

PeakBuilder::PeakBuilder(std::uint64_t channels, std::uint32_t sample_rate, std::uint64_t expected_frames)
    : ch_(std::max<std::uint64_t>(channels, 1)), rate_(sample_rate) {
    level0_.reserve(static_cast<std::size_t>((expected_frames + kBucketFrames - 1) / kBucketFrames * ch_));
}

void PeakBuilder::add(std::span<const float> samples) {
    const std::uint64_t ch = ch_;
    std::uint64_t f = 0;
    const std::uint64_t frames = samples.size() / ch;
    // Rounds up over all frames so far: 30 seen and 20 arriving need 2 buckets. Growing appends
    // zeros only, so a bucket begun by an earlier block keeps its maxima.
    const std::uint64_t need = (frames_ + frames + kBucketFrames - 1) / kBucketFrames * ch;
    if (level0_.size() < need) level0_.resize(static_cast<std::size_t>(need), 0.0f);
    while (f < frames) {
        const std::uint64_t at = frames_ + f;
        const std::uint64_t bucket = at / kBucketFrames;
        float* row = level0_.data() + bucket * ch;
        // Stops at the bucket's edge or the block's end: from frame 30, at most 10 frames go into
        // bucket 0.
        const std::uint64_t n = std::min(frames - f, (bucket + 1) * kBucketFrames - at);
        const float* in = samples.data() + f * ch;
        if (ch == 2) {
            // Two maxima per channel, so the comparisons do not wait on each
            // other; a maximum does not depend on the order it is taken in.
            float l = row[0], r = row[1], l2 = 0.0f, r2 = 0.0f;
            std::uint64_t i = 0;
            for (; i + 2 <= n; i += 2) {
                l = larger(l, std::abs(in[2 * i]));
                r = larger(r, std::abs(in[2 * i + 1]));
                l2 = larger(l2, std::abs(in[2 * i + 2]));
                r2 = larger(r2, std::abs(in[2 * i + 3]));
            }
            // An odd run leaves one frame that the paired loop cannot take.
            if (i < n) {
                l = larger(l, std::abs(in[2 * i]));
                r = larger(r, std::abs(in[2 * i + 1]));
            }
            row[0] = larger(l, l2);
            row[1] = larger(r, r2);
        } else {
            for (std::uint64_t i = 0; i < n; ++i)
                for (std::uint64_t c = 0; c < ch; ++c) row[c] = larger(row[c], std::abs(in[i * ch + c]));
        }
        f += n;
    }
    frames_ += frames;
}

WaveformPeaks PeakBuilder::finish() { return build_levels(std::move(level0_), ch_, rate_, frames_); }

WaveformPeaks build_levels(std::vector<float> level0, std::uint64_t channels, std::uint32_t sample_rate,
                           std::uint64_t frames) {
    WaveformPeaks p;
    const std::uint64_t ch = std::max<std::uint64_t>(channels, 1);
    p.channels = ch;
    p.frames = frames;
    p.sample_rate = sample_rate;
    p.levels.push_back(std::move(level0));
    for (;;) {
        const std::vector<float>& prev = p.levels.back();
        const std::uint64_t b = prev.size() / ch;
        // An empty level 0 ends here too and stays the only level.
        if (b < 2) break;
        // Rounds up so that an odd last bucket is carried on alone: 5 buckets become 3, then 2,
        // then 1.
        const std::uint64_t nb = (b + 1) / 2;
        std::vector<float> next(static_cast<std::size_t>(nb * ch), 0.0f);
        for (std::uint64_t n = 0; n < nb; ++n) {
            for (std::uint64_t c = 0; c < ch; ++c) {
                float v = larger(0.0f, prev[2 * n * ch + c]);
                if (2 * n + 1 < b) v = larger(v, prev[(2 * n + 1) * ch + c]);
                next[n * ch + c] = v;
            }
        }
        // prev refers into p.levels, and growing that vector may move its elements, so the new
        // level is appended only once it is filled.
        p.levels.push_back(std::move(next));
    }
    return p;
}

std::uint16_t quantise(float v) {
    // clamp would let NaN through to the integer conversion.
    if (std::isnan(v)) return 0;
    // Anything above 4 lands on the top step; 1.0 scales to 16383.75 and is stored as 16384.
    const float scaled = std::clamp(v * 0.25f, 0.0f, 1.0f) * 65535.0f;
    return static_cast<std::uint16_t>(std::clamp(std::round(scaled), 0.0f, 65535.0f));
}

float dequantise(std::uint16_t q) { return static_cast<float>(q) / 65535.0f * 4.0f; }

// A whole multiple of 40 gets the coarsest bucket that divides it, so points fall on bucket edges:
// 240 takes level 1 (80), as 160 does not divide it. Other values get the coarsest bucket no
// longer than a point: 250 takes level 2 (160), if the pyramid reaches that far.
std::size_t view_level(const WaveformPeaks& peaks, double fpp) {
    const std::size_t top = peaks.levels.empty() ? 0 : peaks.levels.size() - 1;
    const bool whole = std::floor(fpp) == fpp && std::isfinite(fpp);
    if (whole && std::fmod(fpp, static_cast<double>(kBucketFrames)) == 0.0) {
        std::size_t k = 0;
        for (std::size_t j = 1; j <= top; ++j) {
            const double bucket = static_cast<double>(kBucketFrames) * std::ldexp(1.0, static_cast<int>(j));
            if (bucket <= fpp && std::fmod(fpp, bucket) == 0.0) k = j;
            else break;
        }
        return k;
    }
    if (top == 0 || fpp < 2.0 * static_cast<double>(kBucketFrames)) return 0;
    std::size_t k = 0;
    for (std::size_t j = 1; j <= top; ++j) {
        if (static_cast<double>(kBucketFrames) * std::ldexp(1.0, static_cast<int>(j)) <= fpp) k = j;
        else break;
    }
    return k;
}

std::vector<std::vector<float>> peaks_view(const WaveformPeaks& peaks, double pps, double from_s,
                                           std::optional<std::uint64_t> largest_count) {
    const std::uint64_t ch = std::max<std::uint64_t>(peaks.channels, 1);
    std::vector<std::vector<float>> out(static_cast<std::size_t>(ch));
    const double fpp = static_cast<double>(std::max<std::uint32_t>(peaks.sample_rate, 1)) / std::max(pps, 0.000001);
    const std::uint64_t total = saturate_u64(std::floor(static_cast<double>(peaks.frames) / fpp));
    const std::uint64_t start = saturate_u64(std::floor(std::max(from_s, 0.0) * pps));
    // A start past the end gives no points instead of wrapping below zero.
    const std::uint64_t available = start > total ? 0 : total - start;
    const std::uint64_t count = largest_count ? std::min(*largest_count, available) : available;
    if (count == 0 || peaks.levels.empty()) return out;

    const std::size_t level = view_level(peaks, fpp);
    const std::vector<float>& values = peaks.levels[level];
    const double bucket = static_cast<double>(kBucketFrames) * std::ldexp(1.0, static_cast<int>(level));
    const std::uint64_t b = values.size() / ch;
    for (auto& l : out) l.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = start; i < start + count; ++i) {
        const double di = static_cast<double>(i);
        const std::uint64_t first =
            b == 0 ? 0 : std::min(saturate_u64(std::floor(di * fpp / bucket)), b - 1);
        // Rounds up and covers at least one bucket, so a point narrower than a bucket shows that
        // bucket's peak. At 100 frames per point on level 1, point 1 spans frames 100 to 200 and
        // reads buckets 1 and 2, which hold frames 80 to 240.
        const std::uint64_t end = std::min(
            std::max(saturate_u64(std::ceil((di + 1.0) * fpp / bucket)), first + 1), b);
        for (std::uint64_t c = 0; c < ch; ++c) {
            float v = 0.0f;
            for (std::uint64_t k = first; k < end; ++k) v = larger(v, values[k * ch + c]);
            out[c].push_back(v);
        }
    }
    return out;
}

}  // namespace peaks
