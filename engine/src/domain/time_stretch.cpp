/*
 * Stretches interleaved audio to a set number of frames and corrects key frames the library would
 * place inexactly. Key frames near the uniform line go directly to a single stretch. Otherwise a
 * mono probe is stretched repeatedly, each burst is located in the result, and the targets handed
 * to the library are shifted by the error. The real input is stretched once, at the end, with the
 * last accepted targets. Errors travel back as text in the result.
 */
#include "domain/time_stretch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "stretch/stretch_shim.hpp"

namespace time_stretch {

namespace {

constexpr int kPasses = 4;
// At 0.3 radians per sample the 95 samples hold about four and a half cycles, one every 21
// samples.
constexpr std::size_t kBurst = 95;
constexpr float kBurstGain = 0.8f;
constexpr float kBurstStep = 0.3f;
// A window whose peak stays below this is taken to hold no burst. The bursts are written at 0.8,
// so a weakened one still counts.
constexpr float kMinPeak = 0.05f;
constexpr double kUniformSlack = 2.0;
// The largest std::int32_t, the type in which frames, key frames and target are passed to the
// shim.
constexpr std::uint64_t kMaxGlueCount = 2147483647;

// Counting 0 channels as 1 avoids a division by zero while the refusal message is built. An
// incomplete last frame is dropped.
std::uint64_t frame_count(std::span<const float> input, unsigned channels) {
    return input.size() / std::max(channels, 1u);
}

}  // namespace

// The two lists stay parallel: index i in both belongs to key frame i.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> split_key_frames(std::span<const KeyFrame> key_frames) {
    std::vector<std::int64_t> sources, targets;
    sources.reserve(key_frames.size());
    targets.reserve(key_frames.size());
    for (const KeyFrame& k : key_frames) {
        sources.push_back(static_cast<std::int64_t>(k.source));
        targets.push_back(k.target);
    }
    return {std::move(sources), std::move(targets)};
}

StretchResult stretch_interleaved(std::span<const float> input, unsigned channels, std::uint32_t sample_rate,
                                  std::span<const KeyFrame> key_frames, std::uint64_t target_frames) {
    const std::uint64_t frames = frame_count(input, channels);
    // The size test refuses input without one whole frame, such as a single sample of stereo.
    if ((channels != 1 && channels != 2) || input.size() < std::max(channels, 1u) || target_frames == 0)
        return std::unexpected("stretch: " + std::to_string(frames) + " frames, " + std::to_string(channels) +
                               " channels \u2192 " + std::to_string(target_frames));
    // This has to come before the casts to std::int32_t below, which could not hold larger counts.
    if (frames > kMaxGlueCount || key_frames.size() > kMaxGlueCount || target_frames > kMaxGlueCount)
        return std::unexpected(std::string("stretch: buffer too long"));
    try {
        auto [sources, targets] = split_key_frames(key_frames);
        // The buffer is sized for all channels before the call, because the shim gets only a raw
        // pointer to it.
        std::vector<float> output(static_cast<std::size_t>(target_frames) * channels, 0.0f);
        const std::int32_t code = stretch_shim::stretch_offline(
            input.data(), static_cast<std::int32_t>(frames), static_cast<std::int32_t>(channels),
            static_cast<double>(sample_rate), sources.data(), targets.data(),
            static_cast<std::int32_t>(key_frames.size()), static_cast<std::int32_t>(target_frames), output.data());
        if (code != 0) return std::unexpected("stretch: Rubber Band refused (" + std::to_string(code) + ")");
        return output;
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("stretch: out of memory"));
    }
}

std::vector<float> probe_signal(std::uint64_t frames, std::span<const KeyFrame> key_frames) {
    std::vector<float> probe(static_cast<std::size_t>(frames), 0.0f);
    for (const KeyFrame& k : key_frames) {
        const std::uint64_t s = k.source;
        if (s >= frames) continue;
        // Clears what an earlier burst may have left here, so the new one starts from silence.
        probe[static_cast<std::size_t>(s)] = 0.0f;
        for (std::size_t j = 1; j <= kBurst && s + j < frames; ++j)
            probe[static_cast<std::size_t>(s + j)] = kBurstGain * std::sin(kBurstStep * static_cast<float>(j));
    }
    return probe;
}

StretchResult stretch_with_key_frames(std::span<const float> input, unsigned channels, std::uint32_t sample_rate,
                                      std::span<const KeyFrame> key_frames, std::uint64_t target_frames) {
    const std::uint64_t frames = frame_count(input, channels);
    if (key_frames.empty()) return stretch_interleaved(input, channels, sample_rate, key_frames, target_frames);

    // For empty input the divisor becomes 1. The refusal is left to stretch_interleaved.
    const double ratio = static_cast<double>(target_frames) / static_cast<double>(std::max<std::uint64_t>(frames, 1));
    // With a ratio of 1.5, source 5000 belongs at 7500: target 7501 is still uniform, 7502 is not.
    // One key frame off the line is enough to start the calibration.
    const bool uniform = std::all_of(key_frames.begin(), key_frames.end(), [&](const KeyFrame& k) {
        const double s = static_cast<double>(static_cast<std::int64_t>(k.source));
        return std::abs(s * ratio - static_cast<double>(k.target)) < kUniformSlack;
    });
    if (uniform) return stretch_interleaved(input, channels, sample_rate, key_frames, target_frames);

    std::vector<float> probe;
    try {
        probe = probe_signal(frames, key_frames);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("stretch: out of memory"));
    }
    // One millisecond, 48 frames at 48000 Hz; the widest search is 100 ms to each side, 4800
    // frames.
    const double tolerance = static_cast<double>(sample_rate) / 1000.0;
    const std::int64_t widest = static_cast<std::int64_t>(sample_rate / 10);
    const std::size_t n = key_frames.size();

    // The adjusted targets live here, while key_frames keeps the wanted positions against which
    // every pass measures.
    std::vector<KeyFrame> current(key_frames.begin(), key_frames.end());
    for (int pass = 0; pass < kPasses; ++pass) {
        auto out = stretch_interleaved(probe, 1, sample_rate, current, target_frames);
        if (!out) return out;
        const std::vector<float>& y = *out;
        const auto len = static_cast<std::int64_t>(y.size());

        std::vector<KeyFrame> next = current;
        std::int64_t largest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t d = key_frames[i].target;
            std::int64_t v = widest;
            // Two fifths of the gap on each side keep neighbouring windows apart. A gap of 1000
            // frames gives 400 to each and leaves 200 between them.
            if (i > 0) v = std::min(v, (2 * (d - key_frames[i - 1].target)) / 5);
            if (i + 1 < n) v = std::min(v, (2 * (key_frames[i + 1].target - d)) / 5);
            const std::int64_t a = std::max<std::int64_t>(d - v, 0);
            std::int64_t b = d + v;
            if (b <= 0) b = 0;
            b = std::min(b, len);
            // Skips windows that are empty, lie past the output, or are inverted because the
            // targets do not increase. Their targets stay as they are.
            if (d - v > b || a == b) continue;
            float peak = 0.0f;
            for (std::int64_t t = a; t < b; ++t) peak = std::max(peak, std::abs(y[static_cast<std::size_t>(t)]));
            if (peak < kMinPeak) continue;
            // The search ends inside the window, since the sample that set the peak passes the
            // test itself.
            std::int64_t onset = a;
            while (onset < b && std::abs(y[static_cast<std::size_t>(onset)]) < 0.5f * peak) ++onset;
            // A burst wanted at 10000 that lands at 10100 lowers the target by 100 for the next
            // pass.
            next[i].target += d - onset;
            largest = std::max(largest, std::abs(onset - d));
        }

        // On a stop the new targets are discarded and the current ones kept. That happens when the
        // largest error is within tolerance, or when a correction would push the first target to 0
        // or below, the last to the end or beyond, or break the strictly rising order.
        bool stop = next.front().target <= 0 || static_cast<double>(largest) <= tolerance ||
                    static_cast<std::uint64_t>(next.back().target) >= target_frames;
        for (std::size_t j = 0; !stop && j + 1 < n; ++j)
            if (next[j + 1].target <= next[j].target) stop = true;
        if (stop) break;
        current = std::move(next);
    }
    // If the first pass already stopped, these are the caller's own key frames. After four full
    // passes the last correction is used without being measured again.
    return stretch_interleaved(input, channels, sample_rate, current, target_frames);
}

}  // namespace time_stretch
