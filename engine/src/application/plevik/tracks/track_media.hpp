#pragma once
// Track states derived from another: the stereo split, a bounce onto a new
// track, freezing on an audio file, and replacing one take in all clips. The
// audio files are made elsewhere; these only record the names they are given.

#include <optional>
#include <string>
#include <string_view>

#include "application/plevik/core/context.hpp"
#include "application/plevik/requests/track_edit.hpp"

namespace plevik::tracks {

// name_R and name_L in place of the track; detail {"left", "right"}.
EditOutcome split_stereo(EditContext& ctx, std::string_view name);

// A new audio track with the given take, right after the source, in its
// folder and colour.
EditOutcome bounce_track(EditContext& ctx, const TrackEdit::Bounce& edit);

// Freezes on file, or unfreezes when there is none.
EditOutcome freeze_track(EditContext& ctx, std::string_view name, const std::optional<std::string>& file);

// Appends the new take and points every clip of the replaced take at it.
EditOutcome replace_take(EditContext& ctx, const TrackEdit::ReplaceTake& edit);

}  // namespace plevik::tracks
