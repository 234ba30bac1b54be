#pragma once
// Small walks over tracks and sends shared by the track edits, and the check
// that keeps a file named in a track edit inside the studio folder.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "application/plevik/core/context.hpp"
#include "json/value.hpp"

namespace plevik::tracks {

// The "session.broken" refusal carrying an error's text.
RefusalDto push_display_text(std::string_view error);

// A track's "folder" when it is a string, else "".
std::string_view folder_of(const json::Value& track);
// A track's "name" when it is a string, else "".
std::string_view name_of(const json::Value& track);

struct FolderSplit {
    json::Array members;  // the tracks of the folder, in document order
    json::Array others;   // every other track, in document order
};
FolderSplit split_folder_members(json::Array tracks, std::string_view folder);

// From cursor on: a copy of the next track of folder, the cursor left past it.
std::optional<json::Value> find_folder_member(std::span<const json::Value> tracks, std::size_t& cursor,
                                              std::string_view folder);
// From cursor on: a copy of the next send whose "target" is not track (a send
// without a string target aims at "").
std::optional<json::Value> next_send_not_targeting(const json::Array& sends, std::size_t& cursor,
                                                   std::string_view track);

// A file named in a track edit must be a relative path that stays inside the
// studio folder; otherwise "track.file_outside_song" {track, file}.
std::expected<void, RefusalDto> check_file_inside_song(std::string_view track, std::string_view file);

}  // namespace plevik::tracks

namespace plevik {

// Appends to out a copy of every track with empty "takes" and "clips" (in
// place when present, else appended in that order).
void strip_takes_and_clips(std::span<const json::Value> tracks, json::Array& out);

}  // namespace plevik
