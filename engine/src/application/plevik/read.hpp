#pragma once
// The read family: views of one song (its document, history, clips, drum
// grid, kits, export check ...) or of the studio root's songs. Reads take no
// lock and write nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "application/plevik/clip.hpp"
#include "application/plevik/edit.hpp"
#include "application/plevik/sync_plan.hpp"
#include "json/value.hpp"

namespace plevik::read {

// Answered with a value, or refused.
struct ReadOutcome {
    json::Value value;
    std::optional<RefusalDto> refusal;
};

// An error text when session.json cannot be read, the history journal fails,
// or the read needs a part this build does not have.
std::expected<ReadOutcome, std::string> apply_read(const SongRead& read, const std::filesystem::path& studio);

// Kind "missing", key "error.input_not_found", params {"path": <studio>/session.json}.
RefusalDto session_missing_refusal(const std::filesystem::path& studio);

std::expected<json::Value, std::string> sync_plan_json(const sync_plan::SyncPlan& plan);

struct NoteRecord {
    double start_beat = 0;
    double duration_beats = 0;
    std::int64_t pitch = 60;
    std::int64_t velocity = 100;
    std::int64_t channel = 0;
};
std::vector<NoteRecord> clip_notes(const json::Array& notes);

struct DrumCell {
    std::string_view sound;
    std::int64_t step = 0;
    std::int64_t velocity = 0;
    friend bool operator==(const DrumCell&, const DrumCell&) = default;
};
// The 13 drum sounds with their MIDI pitches, in display order.
struct DrumSound {
    std::string_view sound;
    std::int64_t pitch;
};
extern const std::vector<DrumSound> kDrumSounds;

// Drum notes that start on a step, sorted by step, then sound name.
std::vector<DrumCell> drum_grid_cells(const std::vector<NoteRecord>& notes, std::int64_t steps_per_beat);

// round(x), halves to even, saturating; NaN gives 0.
std::int64_t round_half_even_i64(double x);

// {"index": the registry as read, "found": song names, sorted, unique}.
json::Value list_songs(std::string_view root, std::string_view index);

}  // namespace plevik::read

namespace plevik::warp {

// (take, start_s, duration_s) of the audio the clip plays: its own, or the
// source recorded in a matching `warp` record.
std::tuple<std::uint64_t, double, double> warp_source(const Clip& clip);

}  // namespace plevik::warp

namespace plevik::info {

// The folder an export writes into: the destination ("~/" expanded, relative
// to export_root), else <studio>/export/<UTC yyyymmddhhmmss>[_n] not yet existing.
std::filesystem::path resolve_export_path(const std::filesystem::path& studio, std::string_view export_root,
                                          const std::optional<std::string>& destination);

}  // namespace plevik::info

namespace capture {

// Names of the entries of folder that hold studio/session.json, in listing order.
std::vector<std::string> find_song_session(const std::filesystem::path& folder);

}  // namespace capture
