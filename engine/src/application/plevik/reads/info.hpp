#pragma once
// Read-only views of a song for the user interface: the song info object and
// the song summaries of the home screen, with the small track and clip
// readings they are built from. Every missing or mistyped key takes a default.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "domain/tempo.hpp"
#include "json/value.hpp"

namespace plevik::info {

// The member's text when value is an object and the member a string, else "".
std::string json_str(const json::Value& value, std::string_view key);

struct TrackInput {
    std::int64_t channels = 1;
    std::int64_t input = 1;        // 1-based; 0 for a stereo input without a pair and instruments
    std::int64_t input_right = 0;  // 0 when not given
};

TrackInput track_input_channels(const json::Value& track);
std::string input_label(std::int64_t channels, std::int64_t input, std::int64_t input_right);

// Names of the tracks that sound, in track order: the soloed tracks with clips
// when any is soloed, else the unmuted tracks with clips.
std::vector<std::string> audible_tracks(const json::Array& tracks, std::optional<std::string_view> excluded);

// Length of a WAV file from its header; none when it cannot be read.
std::optional<double> wav_duration_seconds(const std::filesystem::path& path);

// position_s plus duration_s, else plus what the take file holds after start_s.
double clip_end_seconds(const std::filesystem::path& studio, const json::Value& track, const json::Value& clip);

// yyyy-mm-ddThh:mm:ssZ (UTC) of unix seconds.
std::string format_datetime(std::int64_t unix_seconds);

// The folder an export writes into: the destination ("~/" expanded to the
// profile folder, a relative one joined to root), else
// <studio>/export/<UTC yyyymmddhhmmss>[_n] that does not exist yet. Creates nothing.
std::filesystem::path resolve_export_path(const std::filesystem::path& studio, std::string_view root,
                                          const std::optional<std::string>& destination);

// The folder an export writes into, created: the destination with its
// parents, else a new dated folder under <studio>/export made exclusively,
// so that two exports never share one. An error text when it cannot be made.
std::expected<std::filesystem::path, std::string> claim_export_folder(const std::filesystem::path& studio,
                                                                      std::string_view root,
                                                                      const std::optional<std::string>& destination);

// A note as a MIDI recording hands it over.
struct RecordedNote {
    double start_beat = 0;  // from the clip's start
    double duration_beats = 0;
    std::uint8_t pitch = 60;
    std::uint8_t velocity = 100;
    friend bool operator==(const RecordedNote&, const RecordedNote&) = default;
};

struct NoteGrid {
    enum class Kind : std::uint8_t { none, bar, step };
    Kind kind = Kind::none;
    double step_beats = 0;  // for Kind::step

    static NoteGrid none() { return {}; }
    static NoteGrid bar() { return {Kind::bar, 0}; }
    static NoteGrid step(double beats) { return {Kind::step, beats}; }
};

struct SnappedNotes {
    std::vector<RecordedNote> notes;     // to store
    std::vector<RecordedNote> recorded;  // as recorded; empty when no grid applied
    double position_bar = 0;
    double length_bars = 0;
};

// Moves each note's start to the nearest grid line of the song (halves to
// even), counted from the song's first beat; a start before the clip is 0.
SnappedNotes snap_to_grid(double position_bar, double length_bars, const std::vector<RecordedNote>& notes,
                          const NoteGrid& grid, double beats_per_bar);

json::Value insert_info(const json::Value& insert);
json::Value describe_take(std::size_t n, const json::Value& take);
json::Value clip_info(const std::filesystem::path& studio, const json::Value& track, const json::Value& clip,
                      std::size_t index, const tempo::TempoMap& map);
json::Value track_info(const std::filesystem::path& studio, const json::Value& track, const tempo::TempoMap& map,
                       const std::unordered_set<std::string>& audible);

// The "info" read: the whole song as one object, or an error text.
std::expected<json::Value, std::string> song_info(const std::filesystem::path& studio, const json::Value& doc);

// The "summaries" read: one summary per song listed under root and the
// registry file index, or the error text of the first song that cannot be read.
std::expected<json::Value, std::string> song_summaries(std::string_view root, std::string_view index);

}  // namespace plevik::info

namespace plevik {

// The characters '0' to '9' of text, in order.
std::string digits_only(std::string_view text);

}  // namespace plevik
