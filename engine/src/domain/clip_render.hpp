#pragma once
// Turns a track's clips into playable segments: the part of its take that
// each visible clip plays, with its loudness target, gain and fades applied,
// and the output frame it starts at. Clips that abut get 10 ms pads, clips
// that overlap crossfade over the overlap, and every clip fades in and out
// over at least 5 ms. A later clip that covers an earlier one silences it
// there, apart from its own fade ramps, where the earlier one fades against
// it; one that takes over at the earlier one's end keeps that crossfade. The
// take audio comes from the caller's take source.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/clip.hpp"

namespace clip_render {

// A take's decoded audio at the output rate, shared and read-only.
struct TakeAudio {
    std::shared_ptr<const std::vector<float>> samples;  // interleaved by frame
    std::uint16_t channels = 0;                         // 0 counts as 1
};

class TakeSource {
public:
    virtual ~TakeSource() = default;
    // The take's audio, or an error text.
    virtual std::expected<TakeAudio, std::string> load_take(std::uint64_t take) = 0;
    // The integrated loudness (LUFS) of a region of the take that starts at
    // first_frame, or none when it has none.
    virtual std::optional<double> measure_loudness(std::uint64_t take, std::uint64_t first_frame,
                                                   std::span<const float> samples, std::uint16_t channels) = 0;
};

struct RenderedClip {
    std::vector<float> samples;  // interleaved, gains and fades applied
    std::uint16_t channels = 1;
    std::int64_t start_frame = 0;  // output frame of the first sample
};

// One segment per visible clip, in list order, or the take source's first
// error text.
std::expected<std::vector<RenderedClip>, std::string> render_clips(const std::vector<clip_stack::Clip>& clips,
                                                                   std::uint32_t rate, double auto_fade_in_s,
                                                                   double auto_fade_out_s, TakeSource& source);

// The gain, then linear fades of at least 5 ms and at most half the frames.
void apply_gain_and_fades(std::span<float> samples, std::uint16_t channels, std::uint32_t rate, double fade_in_s,
                          double fade_out_s, double gain_db);

// seconds × rate rounded half away from zero, as a frame count: negative
// values and NaN give 0, values past the range the largest count.
std::uint64_t seconds_to_frames(double seconds, std::uint32_t rate);

}  // namespace clip_render
