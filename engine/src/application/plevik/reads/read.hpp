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

#include "application/plevik/clips/clip.hpp"
#include "application/plevik/core/edit.hpp"
#include "application/plevik/songs/sync_plan.hpp"
#include "domain/drum_grid.hpp"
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

// The drum grid's notes, cells and sound table are those of the drum edit.
using NoteRecord = drum_grid::ClipNote;
using DrumCell = drum_grid::DrumGridCell;
using DrumSound = drum_grid::DrumSound;
inline constexpr const auto& kDrumSounds = drum_grid::DRUM_SOUNDS;
std::vector<NoteRecord> clip_notes(const json::Array& notes);

// Drum notes that start on a step, sorted by step, then sound name.
std::vector<DrumCell> drum_grid_cells(const std::vector<NoteRecord>& notes, std::int64_t steps_per_beat);

// round(x), halves to even, saturating; NaN gives 0.
std::int64_t round_half_even_i64(double x);

// {"index": the registry as read, "found": song names, sorted, unique}.
json::Value list_songs(std::string_view root, std::string_view index);

}  // namespace plevik::read

namespace capture {

// Names of the entries of folder that hold studio/session.json, in listing order.
std::vector<std::string> find_song_session(const std::filesystem::path& folder);

}  // namespace capture
