#pragma once
// Retempo: after the song's tempo values changed, the audio clips keep their
// place in bars. The clips of each audio track are grouped into spans (same
// take, same alignment); every span's stretch of its take is rendered into a
// new take by the stretch jobs, and the clips, their fades and pitch edits,
// and all automation points are re-timed from the old map to the new one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "application/plevik/clips/clip.hpp"
#include "application/plevik/core/context.hpp"
#include "domain/tempo.hpp"
#include "json/value.hpp"

namespace plevik::retempo {

// Clips that play one take with one alignment.
struct TakeSpan {
    std::uint64_t take = 0;
    double anchor_s = 0.0;        // position_s - start_s of its clips
    double first_source_s = 0.0;  // smallest start_s
    double last_source_s = 0.0;   // largest start_s + duration_s
};

struct TrackSpans {
    std::vector<TakeSpan> spans;
    std::vector<std::size_t> clip_span;  // the span number of each clip
};

// Groups clips by take and by anchor (in microseconds, rounded), numbering
// spans in the order of their first clip.
TrackSpans take_spans(const std::vector<Clip>& clips);

// The document already carries the new tempo values; `old_map` is the map in
// force before. Replaces the context's map by the new one; sets the detail to
// {"stretched_takes": n} unless the maps have the same events.
EditOutcome apply_retempo(EditContext& ctx, const tempo::TempoMap& old_map);

// Clip of span k moved onto the new map and onto the take at first_new_take + k.
Clip retime_clip(const Clip& clip, const tempo::RemappedSpan& span, std::size_t first_new_take, std::size_t k,
                 const tempo::TempoMap& old_map, const tempo::TempoMap& new_map);
std::vector<Clip> retime_clips(const std::vector<Clip>& clips, const std::vector<std::size_t>& clip_span,
                               const std::vector<tempo::RemappedSpan>& spans, std::size_t first_new_take,
                               const tempo::TempoMap& old_map, const tempo::TempoMap& new_map);

// The pitch value with the times of its "edits" (seconds from the clip's
// start) carried from the clip before to the clip after.
json::Value retime_pitch_edits(const tempo::TempoMap& old_map, const tempo::TempoMap& new_map, const Clip& before,
                               const Clip& after, json::Value pitch);

// Every numeric "position_s" of every automation point of every track.
void retime_automation(EditContext& ctx, const tempo::TempoMap& old_map, const tempo::TempoMap& new_map);

// "session.broken" {"detail": text}.
RefusalDto broken_refusal(std::string_view text);

}  // namespace plevik::retempo
