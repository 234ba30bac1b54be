/*
 * Folds interleaved input samples into buckets of sample_rate / 50 frames, each holding the
 * absolute maximum of up to 16 channels, and cuts windows of finished buckets for readers. start
 * clears the state that push_block then fills and peaks_since reads. Frames of an unfinished
 * bucket stay in maxima and fill, where readers don't see them. Nothing here locks, so the caller
 * must keep push_block and peaks_since on one preview from overlapping.
 */
#include "application/service/capture/preview.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace preview {

namespace {

// NaN counts as silence and infinity as 1, so a stored maximum stays within 0 to 1.
float clipped_abs(float x) { return std::isnan(x) ? 0.0f : std::min(std::fabs(x), 1.0f); }

}  // namespace

CapturePreview new_preview(std::uint32_t sample_rate) {
    CapturePreview p;
    p.sample_rate = sample_rate;
    // The floor of 1 matters for rates below 50: with a bucket of 0, push_block would never
    // advance and peaks_since would divide by zero.
    p.bucket = std::max<std::uint32_t>(1, sample_rate / 50);
    return p;
}

void start(CapturePreview& p, std::uint64_t capture_id, std::int64_t first_session_frame, std::uint32_t sample_rate) {
    p.active = true;
    p.capture_id = capture_id;
    p.first_session_frame = first_session_frame;
    p.sample_rate = sample_rate;
    p.bucket = std::max<std::uint32_t>(1, sample_rate / 50);
    p.fill = 0;
    p.maxima.fill(0.0f);
    p.peaks.clear();
}

void push_block(CapturePreview& p, const float* samples, std::size_t sample_count, std::size_t channels) {
    if (!p.active) return;
    const std::size_t m = channels == 0 ? 1 : channels;
    // A trailing partial frame is dropped: 7 samples on 2 channels give 3 frames.
    const std::size_t frames = sample_count / m;
    // Channels past the sixteenth are not measured, but m still strides over them.
    const std::size_t k = std::min<std::size_t>(m, 16);
    std::size_t f = 0;
    while (f < frames) {
        // A run stops at the end of the block or of the bucket, whichever is nearer. With a bucket
        // of 960 and a fill of 900, a block of 512 frames splits into runs of 60 and 452.
        const std::size_t run = std::min<std::size_t>(frames - f, p.bucket - p.fill);
        for (std::size_t i = 0; i < run; ++i)
            for (std::size_t c = 0; c < k; ++c)
                p.maxima[c] = std::max(p.maxima[c], clipped_abs(samples[(f + i) * m + c]));
        p.fill += static_cast<std::uint32_t>(run);
        f += run;
        if (p.fill >= p.bucket) {
            p.peaks.push_back(p.maxima);
            p.maxima.fill(0.0f);
            p.fill = 0;
        }
    }
}

float listened_peaks(const std::array<float, 16>& entry, const capture::InputChannels& input) {
    float v = 0.0f;
    if (!input.is_stereo()) {
        v = input.first < 16 ? entry[input.first] : 0.0f;
    } else {
        // Stereo answers the louder of the two channels; one beyond the sixteenth adds nothing.
        for (std::uint8_t c : {input.first, input.second})
            if (c < 16 && !std::isnan(entry[c])) v = std::max(v, entry[c]);
    }
    return std::isnan(v) || v < 0.0f ? 0.0f : v;
}

std::vector<float> channel_peaks(const std::vector<std::array<float, 16>>& window, std::uint8_t channel) {
    std::vector<float> out;
    out.reserve(window.size());
    for (const auto& e : window) out.push_back(channel < 16 ? e[channel] : 0.0f);
    return out;
}

PeaksWindow peaks_since(const CapturePreview& p, std::uint32_t since, std::optional<std::int64_t> from_frame,
                        const capture::InputChannels& input) {
    const auto total = static_cast<std::uint32_t>(
        std::min<std::size_t>(p.peaks.size(), std::numeric_limits<std::uint32_t>::max()));
    std::uint64_t skip = 0;
    if (from_frame && *from_frame > p.first_session_frame) {
        const auto d = static_cast<std::uint64_t>(*from_frame - p.first_session_frame);
        // Rounds up to the first bucket that begins at or after from_frame: with a bucket of 960,
        // a distance of 1000 skips 2.
        skip = std::min<std::uint64_t>((d + p.bucket - 1) / p.bucket, total);
    }
    PeaksWindow w;
    w.active = p.active;
    w.capture_id = p.capture_id;
    w.first_session_frame = p.first_session_frame;
    __extension__ using Wide = __int128;  // the sum of two 64-bit terms, saturated below
    const Wide start = static_cast<Wide>(p.first_session_frame) + static_cast<Wide>(skip) * p.bucket;
    w.start_session_frame = start > std::numeric_limits<std::int64_t>::max()
                                ? std::numeric_limits<std::int64_t>::max()
                                : static_cast<std::int64_t>(start);
    w.sample_rate = p.sample_rate;
    w.since = since;
    w.total_peaks = total - static_cast<std::uint32_t>(skip);
    // An inactive preview still reports its total, but no peaks.
    if (!p.active) return w;
    // since counts from the first bucket after the skipped ones, not from the start of the take.
    const std::uint32_t a = std::min(since, w.total_peaks);
    // One answer carries at most 500 entries, so a reader far behind has to ask again with a
    // larger since.
    const std::uint32_t b = std::min<std::uint32_t>(a + std::min<std::uint32_t>(500, w.total_peaks - a), w.total_peaks);
    std::vector<std::array<float, 16>> window(p.peaks.begin() + static_cast<std::ptrdiff_t>(skip + a),
                                              p.peaks.begin() + static_cast<std::ptrdiff_t>(skip + b));
    for (const auto& e : window) w.peaks.push_back(listened_peaks(e, input));
    if (input.is_stereo()) {
        w.peaks_channels.push_back(channel_peaks(window, input.first));
        w.peaks_channels.push_back(channel_peaks(window, input.second));
    }
    return w;
}

}  // namespace preview
