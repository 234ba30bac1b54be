/*
 * Renders a track's clips in two passes. The first cuts each visible clip out of its take and
 * applies loudness gain, clip gain and fades, recording the segment's place and ramp lengths in a
 * Span. The second goes back over the segments and silences what later clips in the list cover.
 * The kept clips, the spans and the segments share one index, so an entry must be added for each
 * clip, even when its audio is empty.
 */
#include "domain/clip_render.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "domain/clip_stack.hpp"
#include "domain/tempo.hpp"

namespace clip_render {

namespace {

using clip_stack::Clip;

// Seconds, like the two constants below.
constexpr double kPad = 0.01;          // added where pieces abut
constexpr double kAbutting = 0.002;    // neighbours this close abut
constexpr double kShortestFade = 0.005;
constexpr std::uint64_t kMaxFrames = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturate_frames(double x) {
    // Written as a negated test so that NaN gives 0 too.
    if (!(x > 0)) return 0;
    // The limit is 2^64, the first double that no longer fits; converting it or anything larger
    // would be undefined.
    if (x >= 18446744073709551616.0) return kMaxFrames;
    return static_cast<std::uint64_t>(x);
}

// Compares before adding, because the sum itself would wrap around.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxFrames - b ? kMaxFrames : a + b; }

// Rounds down, unlike seconds_to_frames, and is used for fade lengths.
std::uint64_t floor_frames(double seconds, std::uint32_t rate) {
    return saturate_frames(std::floor(seconds * static_cast<double>(rate)));
}

void scale(std::span<float> samples, double gain_db) {
    const float factor = static_cast<float>(std::pow(10.0, gain_db / 20.0));
    if (factor == 1.0f) return;  // the same samples, without the pass
    for (float& s : samples) s *= factor;
}

// The longest overlap of c's start by an earlier clip of the list below it.
double overlap_in(const std::vector<Clip>& kept, std::size_t k) {
    const Clip& c = kept[k];
    double best = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const Clip& b = kept[i];
        // Clips that start together don't count as overlapping here. With b at 0 to 10 and c at 8
        // to 20 the overlap is 2; if c ended at 9 it would be 1.
        if (b.position_s < c.position_s && c.position_s < b.end())
            best = std::max(best, std::min(b.end(), c.end()) - c.position_s);
    }
    return best;
}

// The longest overlap of c's end by a later clip of the list above it.
double overlap_out(const std::vector<Clip>& kept, std::size_t k) {
    const Clip& c = kept[k];
    double best = 0;
    for (std::size_t i = k + 1; i < kept.size(); ++i) {
        const Clip& b = kept[i];
        if (c.position_s < b.position_s && b.position_s < c.end())
            best = std::max(best, std::min(b.end(), c.end()) - b.position_s);
    }
    return best;
}

// An overlap caps the clip's own fade and stands in for a missing one: over 2 s, an own fade of 3
// or of 0 both give 2. Without an overlap an own fade wins as it is, and only a missing one takes
// the larger of the automatic fade and the pad.
double fade_length(double own, double overlap, double automatic, double pad) {
    if (overlap > 0) return own > 0 ? std::min(own, overlap) : overlap;
    return own > 0 ? own : std::max(automatic, pad);
}

// A segment's place and fade ramps, in output frames.
struct Span {
    std::int64_t start = 0;
    std::uint64_t frames = 0, fade_in = 0, fade_out = 0;
    // Stops at the largest int64 instead of overflowing.
    std::int64_t end() const {
        const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(frames, std::numeric_limits<std::int64_t>::max()));
        return start > std::numeric_limits<std::int64_t>::max() - n ? std::numeric_limits<std::int64_t>::max()
                                                                      : start + n;
    }
    // The fade shape at an output frame inside the span: 0 to 1 over the ramps.
    float level_at(std::int64_t frame) const {
        // The frame must lie from start up to but not including end(); outside that, the unsigned
        // differences here and below would wrap.
        const auto i = static_cast<std::uint64_t>(frame - start);
        float g = 1.0f;
        // A ramp of 5 frames gives 0, 0.25, 0.5, 0.75, 1. One of a single frame gives 0, which
        // also avoids dividing by zero.
        if (i < fade_in) g = fade_in == 1 ? 0.0f : static_cast<float>(i) / static_cast<float>(fade_in - 1);
        const std::uint64_t back = frames - 1 - i;
        if (back < fade_out)
            g = std::min(g, fade_out == 1 ? 0.0f : static_cast<float>(back) / static_cast<float>(fade_out - 1));
        return g;
    }
};

// Whether upper takes over from lower at lower's end: it starts inside lower
// (or abuts its end) and reaches past it, so lower's own fade out is the
// crossfade.
bool hands_over(const Clip& lower, const Clip& upper) {
    return lower.position_s < upper.position_s && upper.position_s < lower.end() + kAbutting &&
           upper.end() >= lower.end();
}

// Each segment silenced under the later clips that cover it, apart from their
// fade ramps, where it fades out and back in against them.
void silence_covered(const std::vector<Clip>& kept, const std::vector<Span>& spans, std::vector<RenderedClip>& out) {
    // Later in the list means on top, so each segment is only compared with those after it.
    for (std::size_t k = 0; k < out.size(); ++k) {
        RenderedClip& lower = out[k];
        const Span& low = spans[k];
        const std::size_t c = std::max<std::size_t>(lower.channels, 1);
        std::vector<std::pair<std::int64_t, std::int64_t>> bodies;  // fully covered, in output frames
        for (std::size_t j = k + 1; j < out.size(); ++j) {
            const Span& up = spans[j];
            const std::int64_t from = std::max(low.start, up.start), to = std::min(low.end(), up.end());
            // At a handover the lower clip's fade out already makes the crossfade; dimming it
            // again here would apply two fades.
            if (from >= to || hands_over(kept[k], kept[j])) continue;
            // The body is the stretch where the upper clip is past its fade in and not yet in its
            // fade out. For an upper clip at 100 to 200 with ramps of 10 over a lower one at 0 to
            // 300, it runs from 110 to 190, and the lower one is faded over 100 to 110 and 190 to
            // 200.
            const std::int64_t body_from = std::max(from, up.start + static_cast<std::int64_t>(up.fade_in));
            const std::int64_t body_to = std::min(to, up.end() - static_cast<std::int64_t>(up.fade_out));
            auto ramp = [&](std::int64_t a, std::int64_t b) {
                for (std::int64_t f = a; f < b; ++f) {
                    // The complement of the upper clip's fade, multiplied in, so several covering
                    // clips add up their dimming.
                    const float g = 1.0f - up.level_at(f);
                    float* frame = lower.samples.data() + static_cast<std::size_t>(f - low.start) * c;
                    for (std::size_t ch = 0; ch < c; ++ch) frame[ch] *= g;
                }
            };
            if (body_from < body_to) {
                ramp(from, body_from);
                ramp(body_to, to);
                bodies.emplace_back(body_from, body_to);
            } else {
                // The overlap lies within the upper clip's ramps, as when the lower one starts at
                // 195 under a fade out from 190 to 200.
                ramp(from, to);
            }
        }
        // Sorted by start, overlapping bodies can be cleared in one sweep: after 0 to 50, a body
        // of 30 to 80 only clears 50 to 80.
        std::sort(bodies.begin(), bodies.end());
        std::int64_t done = low.start;
        for (auto [a, b] : bodies) {
            a = std::max(a, done);
            if (a >= b) continue;
            std::fill(lower.samples.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(a - low.start) * c),
                      lower.samples.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(b - low.start) * c),
                      0.0f);
            done = b;
        }
    }
}

// No samples count as 0 frames, and an incomplete last frame is left out.
std::uint64_t frames_of(const TakeAudio& audio) {
    const std::size_t channels = std::max<std::size_t>(audio.channels, 1);
    return audio.samples ? audio.samples->size() / channels : 0;
}

}  // namespace

std::uint64_t seconds_to_frames(double seconds, std::uint32_t rate) {
    return saturate_frames(std::round(seconds * static_cast<double>(rate)));
}

void apply_gain_and_fades(std::span<float> samples, std::uint16_t channels, std::uint32_t rate, double fade_in_s,
                          double fade_out_s, double gain_db) {
    scale(samples, gain_db);
    const std::size_t c = std::max<std::size_t>(channels, 1);
    const std::uint64_t frames = samples.size() / c;
    // fmax ignores a NaN, which then gets the shortest fade. The cap of half the frames keeps the
    // two ramps from meeting: at 48000 Hz the shortest fade is 240 frames, but a segment of 100
    // frames gets 50 at each end.
    const std::uint64_t fade_in = std::min(floor_frames(std::fmax(fade_in_s, kShortestFade), rate), frames / 2);
    const std::uint64_t fade_out = std::min(floor_frames(std::fmax(fade_out_s, kShortestFade), rate), frames / 2);
    // Step 0 is the silent one, and frame_of places it: at the first frame for the fade in, at the
    // last for the fade out.
    auto ramp = [&](std::uint64_t n, auto frame_of) {
        if (n == 0) return;
        const float last = static_cast<float>(n - 1);
        for (std::uint64_t i = 0; i < n; ++i) {
            const float g = n == 1 ? 0.0f : static_cast<float>(i) / last;
            float* frame = samples.data() + frame_of(i) * c;
            for (std::size_t ch = 0; ch < c; ++ch) frame[ch] *= g;
        }
    };
    ramp(fade_in, [](std::uint64_t i) { return i; });
    ramp(fade_out, [&](std::uint64_t i) { return frames - 1 - i; });
}

std::expected<std::vector<RenderedClip>, std::string> render_clips(const std::vector<Clip>& clips,
                                                                   std::uint32_t rate, double auto_fade_in_s,
                                                                   double auto_fade_out_s, TakeSource& source) {
    std::vector<Clip> sized = clips;
    for (Clip& c : sized) {
        // Lengths must be filled in before the filter below, which drops clips without one. A take
        // of 480000 frames at 48000 Hz with an offset of 4 s gives 6 s.
        if (c.duration_s) continue;
        auto audio = source.load_take(c.take);
        if (!audio) return std::unexpected(audio.error());
        c.duration_s = static_cast<double>(frames_of(*audio)) / static_cast<double>(rate) - c.start_s;
    }
    const std::vector<Clip> kept = clip_stack::collect_sized_clips(std::move(sized));

    std::vector<RenderedClip> out;
    std::vector<Span> spans;
    out.reserve(kept.size());
    spans.reserve(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const Clip& c = kept[k];
        auto audio = source.load_take(c.take);
        if (!audio) return std::unexpected(audio.error());
        const std::uint16_t channels = std::max<std::uint16_t>(audio->channels, 1);
        const std::uint64_t frames = frames_of(*audio);
        const double duration = *c.duration_s;

        // Only direct neighbours in the list are compared. With one clip ending at 5 and the next
        // starting at 5.001, the first plays up to 10 ms longer and both get fades of at least 10
        // ms unless they set their own or overlap another clip.
        const double head_pad = k > 0 && std::abs(kept[k - 1].end() - c.position_s) < kAbutting ? kPad : 0.0;
        const double tail_pad =
            k + 1 < kept.size() && std::abs(kept[k + 1].position_s - c.end()) < kAbutting ? kPad : 0.0;

        // Both bounds are held to the take's length, so the copy can't read past it. An offset
        // beyond the end gives an empty segment.
        const std::uint64_t first = std::min(seconds_to_frames(c.start_s, rate), frames);
        const std::uint64_t end = std::min(saturating_add(first, seconds_to_frames(duration + tail_pad, rate)), frames);
        const float* take = audio->samples ? audio->samples->data() : nullptr;

        RenderedClip rendered;
        rendered.channels = channels;
        rendered.start_frame = tempo::seconds_to_frame(c.position_s, rate);
        if (end > first) rendered.samples.assign(take + first * channels, take + end * channels);

        if (c.normalization_lufs) {
            // The measured region leaves out the tail pad, so a neighbour doesn't change the
            // clip's loudness.
            const std::uint64_t region_end = std::min(saturating_add(first, seconds_to_frames(duration, rate)), end);
            const std::span<const float> region(take ? take + first * channels : nullptr,
                                                (region_end - first) * channels);
            const std::optional<double> measured = source.measure_loudness(c.take, first, region, channels);
            // The correction stays within 24 dB either way: a target of -14 against -50 measured
            // gives 24, not 36. Without a measurement the level stays as it is.
            const double gain = measured ? std::min(24.0, std::max(-24.0, *c.normalization_lufs - *measured)) : 0.0;
            scale(rendered.samples, gain);
        }

        const double fade_in = fade_length(c.fade_in_s, overlap_in(kept, k), auto_fade_in_s, head_pad);
        const double fade_out = fade_length(c.fade_out_s, overlap_out(kept, k), auto_fade_out_s, tail_pad);
        apply_gain_and_fades(rendered.samples, channels, rate, fade_in, fade_out, c.gain_db);
        const std::uint64_t segment = rendered.samples.size() / channels;
        // These lengths repeat the calculation in apply_gain_and_fades and must change with it, or
        // the covered clip would fade against ramps that the upper one doesn't have.
        spans.push_back({rendered.start_frame, segment,
                         std::min(floor_frames(std::fmax(fade_in, kShortestFade), rate), segment / 2),
                         std::min(floor_frames(std::fmax(fade_out, kShortestFade), rate), segment / 2)});
        out.push_back(std::move(rendered));
    }
    // Runs last because it needs the spans of the clips above each segment.
    silence_covered(kept, spans, out);
    return out;
}

}  // namespace clip_render
