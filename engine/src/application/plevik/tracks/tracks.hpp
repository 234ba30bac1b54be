#pragma once
// The handler of the "tracks" edit family: dispatch, the conventions all
// track operations share (keys with a reset value, folders kept together),
// the master gain, "configure" and the log label.

#include <string>
#include <string_view>

#include "application/plevik/core/context.hpp"
#include "application/plevik/requests/track_edit.hpp"
#include "json/value.hpp"

namespace plevik::tracks {

EditOutcome apply_track_edit(const TrackEdit& edit, EditContext& ctx);

// The one-line label of the edit trace, after "tracks ".
std::string describe_track_edit(const TrackEdit& edit);

// Stores key, or removes it when it is one of the keys that are absent at
// their reset value and value equals reset.
void set_track_field(json::Object& track, std::string_view key, json::Value value, const json::Value& reset);

// Rewrites "tracks" so that each folder's members stand together at the place
// of its first member; other relative orders are kept.
void group_folder_members(EditContext& ctx);

// "master_gain_db", clamped to -60..12 dB.
EditOutcome set_master_gain(EditContext& ctx, double gain_db);

// All checks and changes run on a copy of the track, put in place at the end.
EditOutcome configure_track(EditContext& ctx, const Settings& settings);

}  // namespace plevik::tracks
