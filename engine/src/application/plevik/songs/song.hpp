#pragma once
// Song edits (family "song"): create a song's first session.json, duplicate a
// song's settings and track layout, replace a song's whole document, delete a
// song folder with its registry entry. The handler reads and writes the files
// itself; the runner only holds the studio lock around it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/session_store.hpp"
#include "application/plevik/core/edit.hpp"
#include "json/value.hpp"

namespace plevik::song {

// Applied with its changed flag, or refused.
struct SongOutcome {
    bool changed = false;
    std::optional<RefusalDto> refusal;
};

// An error text for a failed file operation (the display text of the error).
std::expected<SongOutcome, std::string> apply_song_edit(const SongEdit& edit, const std::filesystem::path& studio);

// The first document of a song, keys in their fixed order; refused outside
// 20..400 BPM.
std::expected<json::Value, RefusalDto> new_session_document(std::string_view name, double bpm,
                                                            std::int64_t sample_rate,
                                                            std::string_view time_signature, std::string_view key);

// Why a create or duplicate of the song name into studio is refused (the name
// rule, a song already there, a song folder holding anything but this song's
// studio folder), or nothing. Reads only.
std::optional<RefusalDto> check_new_song(std::string_view name, const std::filesystem::path& studio);
// The same for a create (with its document's rate and tempo) or a duplicate;
// nothing for the other song edits.
std::optional<RefusalDto> check_new_song(const SongEdit& edit, const std::filesystem::path& studio);

// The document a creation writes: refused for a bad name, a rate other than
// 22050, 44100, 48000 and 96000 Hz, or a tempo outside 20..400 BPM.
std::expected<json::Value, RefusalDto> new_song_document(const SongEdit::Create& create);

// "create (<name>)", "duplicate as <name>", "replace", "delete (<name>)".
std::string describe_song_edit(const SongEdit& edit);

}  // namespace plevik::song

namespace plevik {

// Both paths canonicalised (links, relative parts) and equal; false when
// either cannot be.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes the folder depth first, never following a link: links inside are
// removed as links. A ".session.lock" that cannot be deleted is left with the
// folders holding it, and the removal still succeeds.
std::expected<void, session_store::IoError> remove_song_folder(const std::filesystem::path& folder);

// The same error with the text "<path>: <error>".
session_store::IoError path_error(const std::filesystem::path& path, session_store::IoError error);

// A copy of each track with "takes" and "clips" emptied (in place, or appended

}  // namespace plevik
