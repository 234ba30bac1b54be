#pragma once
// Moving tracks and folders, renaming, clearing, copying and removing tracks,
// and keeping other tracks' "output" and send targets in step.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "application/plevik/core/context.hpp"
#include "application/plevik/requests/track_edit.hpp"

namespace plevik::tracks {

// Removes the track and every "output" and send that names it; an empty
// "sends" left on any track disappears.
EditOutcome remove_track(EditContext& ctx, std::string_view name);

bool folder_in_use(const EditContext& ctx, std::string_view folder);

// Moves an existing track to target (0..count-1, clamped by the caller): its
// whole folder when the target lies outside the folder's block. Regroups.
void move_track(EditContext& ctx, std::string_view name, std::size_t target);

// "up", "down", "place", "clear", "rename", "remove", "duplicate".
EditOutcome apply_track_action(EditContext& ctx, std::string_view name, std::string_view action,
                               const std::optional<std::string>& new_name, std::optional<std::int64_t> position);

// "dissolve" or "rename" of a folder.
EditOutcome apply_folder_edit(EditContext& ctx, const TrackEdit::Folder& edit);

// A block move by the track order rules; no regrouping follows.
EditOutcome reorder_tracks(EditContext& ctx, const TrackEdit::Reorder& edit);

}  // namespace plevik::tracks
