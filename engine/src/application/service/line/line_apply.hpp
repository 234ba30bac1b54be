#pragma once
// Line apply: a prepared transcription written back into a song as one batch
// edit, an instrument track carrying the notes as a MIDI clip and, on
// request, an audio track carrying the isolated line.

#include <filesystem>
#include <string>
#include <string_view>

#include "application/service/service_error.hpp"
#include "json/value.hpp"

namespace by_song_transport {

// Trimmed, at most 40 characters, letters, digits and "-" kept, anything
// else "_", then "_" trimmed from both ends.
std::string file_stem_for(std::string_view name);

// The first of name, "name 2", "name 3", ... that no taken name equals.
std::string unique_track_name(const std::string& wanted, const std::vector<std::string>& taken);

// POST /session/line_apply for the songs under `root`.
service::ServiceResult<json::Value> line_apply(const std::filesystem::path& root, const json::Value& request);

}  // namespace by_song_transport
