#pragma once
// New tracks, the rule that ties a track's channel count to its input, and
// the copy of a track under a new name.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "application/plevik/core/context.hpp"
#include "application/plevik/requests/track_edit.hpp"
#include "json/value.hpp"

namespace plevik::tracks {

// The document's "tracks", made an empty array first when it is missing or
// not an array.
json::Array& tracks_array_mut(EditContext& ctx);

// Appends a complete new track; every check runs before the first change.
EditOutcome add_track(EditContext& ctx, std::string_view name, std::string_view kind, std::int64_t channels,
                      std::optional<std::int64_t> input, const std::optional<ImportedTake>& take);

// Sets "channels" to a checked count and makes "input" follow it and the kind.
std::expected<void, RefusalDto> apply_channel_count(json::Object& track, std::int64_t channels);

// Inserts a copy of the named track right after it; without a new name the
// copy is called name_2, name_3, ... Answers the copy's name.
std::expected<std::string, RefusalDto> duplicate_track(EditContext& ctx, std::string_view name,
                                                       const std::optional<std::string>& new_name);

// A bar kept to four decimals, a tie going to the even last digit.
double round_start_bar(double bar);

}  // namespace plevik::tracks
