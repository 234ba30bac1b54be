#pragma once
// The studio root's project registry, projects.json (song name -> song folder),
// and the entry for edits that name a song: it completes the request with the
// values that depend on the studio root, finds the song's studio folder and
// runs the edit through run_edit.
//
// Changes of the registry read, change and rewrite the whole file under an
// exclusive lock on the sibling ".projects.json.lock", so two processes that
// register songs at once both keep their entries.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/session_store.hpp"
#include "application/plevik/core/edit.hpp"
#include "json/value.hpp"

namespace plevik {

inline constexpr std::string_view kRegistryFile = "projects.json";
inline constexpr std::string_view kRegistryLockFile = ".projects.json.lock";
// The refusal of an edit or read of a song that has no session.
inline constexpr std::string_view kUnknownSongKey = "session.song_unknown";
inline constexpr std::string_view kNoEngineRoot = "engine root not configured (CORVANE_ENGINE_ROOT)";

std::expected<EditResponse, std::string> run_edit_by_song(const std::optional<std::filesystem::path>& studio_root,
                                                          SongEditRequest request);

// The longest folder name the file systems songs live on allow, in bytes.
inline constexpr std::size_t kLongestFolderName = 255;

// <song folder>/studio, the song folder being the registry's text for the
// song, else <root>/<song>. Refuses names that cannot address a folder, and
// names the registry does not hold that are too long for one.
std::expected<std::filesystem::path, RefusalDto> resolve_song_studio(const std::filesystem::path& root,
                                                                     const std::filesystem::path& registry,
                                                                     std::string_view song);

// Whether studio holds a session.json.
bool has_session(const std::filesystem::path& studio);
// The refusal of a song that names no session: kUnknownSongKey, {"song"}, no path.
RefusalDto unknown_song_refusal(std::string_view song);

// Refused: empty, "." or "..", a slash or backslash, or a control character
// (U+0000-U+001F, U+007F-U+009F) anywhere.
bool is_addressable_song_name(std::string_view name);
std::expected<void, RefusalDto> check_song_address(std::string_view name);

// The file's JSON object; empty for a missing, unreadable or invalid file and
// for any other JSON value. Never writes.
json::Object read_json_object_file(const std::filesystem::path& file);

std::optional<std::string> registry_get(const std::filesystem::path& registry, std::string_view song);

// Both refuse a registry path whose file name is not projects.json, and a
// registry that exists but does not read as a JSON object (it is left as it
// is). A missing registry counts as empty.
std::expected<void, session_store::IoError> registry_set(const std::filesystem::path& registry,
                                                         std::string_view song,
                                                         const std::filesystem::path& song_folder);
// Without an entry for the song nothing is written.
std::expected<void, session_store::IoError> registry_remove(const std::filesystem::path& registry,
                                                            std::string_view song);

// Whether path may name a registry: its file name is projects.json.
std::expected<void, session_store::IoError> check_registry_path(const std::filesystem::path& registry);

}  // namespace plevik
