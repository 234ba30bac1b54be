#pragma once
// The MIDI editor (family "midi"): MIDI clips of instrument tracks, their
// check and canonical form, the clip actions, quantising, controller lanes
// and drum cells; and the one-line label of a MIDI edit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/plevik/core/context.hpp"
#include "application/plevik/requests/midi_edit.hpp"
#include "domain/drum_grid.hpp"
#include "json/value.hpp"

namespace plevik::midi {

EditOutcome apply_midi_edit(const MidiEdit& edit, EditContext& ctx);
// The edit's label, written after "midi ".
std::string describe_edit(const MidiEdit& edit);

// Beats to a bar for the clip actions, block slices and drum steps.
inline constexpr double kBeatsPerBar = 4.0;
inline constexpr std::size_t kMaxNotes = 10000;
inline constexpr std::size_t kMaxControllers = 20000;

// x to 4 decimals, ties to even.
double round4(double x);

// ---- the clip check -------------------------------------------------------

// The clip in canonical form (rounded positions, normalised name, canonical
// notes sorted by start), or the first refusal.
std::expected<json::Value, RefusalDto> parse_midi_clip(json::Value clip);
// Checked copies, in order; the first refusal ends it.
std::expected<json::Array, RefusalDto> parse_midi_clips_cloned(std::span<const json::Value> clips);
std::expected<json::Array, RefusalDto> parse_midi_clips_owned(json::Array clips);
// Each clip replaced by its checked form, in order; the first refusal ends it.
std::expected<void, RefusalDto> build_midi_clips(json::Array& clips);

// ---- shared steps ---------------------------------------------------------

// The track's index, or "session.track_unknown" / "midi.track_not_instrument".
std::expected<std::size_t, RefusalDto> find_instrument_track(const EditContext& ctx, std::string_view name);
// number - 1 for 1..count, else "clip.unknown" {index, count}.
std::expected<std::size_t, RefusalDto> check_clip_index(std::size_t count, std::uint64_t number);
// A copy of the track's "midi_clips" (empty when missing or not an array).
json::Array copy_clips(const EditContext& ctx, std::size_t track);
void write_clips(EditContext& ctx, std::size_t track, json::Array clips);

using ClipPairs = std::vector<std::pair<std::string, std::uint64_t>>;
// Tracks in order of first appearance, each with its clip numbers sorted and
// without repeats.
std::vector<std::pair<std::string, std::vector<std::uint64_t>>> clip_numbers_for_track(const ClipPairs& pairs);

// Empty texts and sampler paths that are not plain relative paths fail.
bool instrument_valid(std::string_view instrument);

// ---- clip actions ---------------------------------------------------------

// Elements of clip[key] starting in [offset, offset + length) beats, rebased by offset.
json::Array events_in_window(const json::Value& clip, std::string_view key, double offset, double length);
// The clip cut to the bar window [from, to).
json::Value slice_clip(const json::Value& clip, double from, double to);
// The elements of both clips, rebased onto a clip starting at bar start.
json::Array join_events(const json::Value& first, const json::Value& second, std::string_view key, double start);
json::Value copy_clip_at(const json::Value& clip, double bar);
// Copies at position + k × length for k = 1..times, appended.
void append_repeats(json::Array& clips, const json::Value& clip, double position, double length, std::int64_t times);

struct ActionArgs {
    std::string_view action;
    std::uint64_t number = 0;  // the clip number, for refusals
    std::optional<double> position_bar;
    std::optional<double> left_bar;
    std::optional<double> right_bar;
    std::int64_t times = 1;
    std::optional<std::string> name;
};
std::expected<void, RefusalDto> apply_clip_action(json::Array& clips, std::size_t index, const ActionArgs& args);

// ---- quantising -----------------------------------------------------------

// The grid step in beats (0 for "free"), or nothing for an unknown grid.
std::optional<double> grid_step(std::string_view grid, double beats_per_bar);
// Note starts pulled toward the grid by strength (0..1); clip_start in song beats.
json::Array quantize_notes(const json::Array& notes, double clip_start, double step, double strength);

// ---- controller lanes -----------------------------------------------------

struct LaneKey {
    std::string kind;
    std::int64_t number = 0;
    std::int64_t channel = 0;
};
LaneKey lane_key(const MidiEdit::Lane& edit);
// A stored point that belongs to another lane than the key's.
bool lane_differs(const json::Value& point, const LaneKey& key);
// Copies of the clip's controller points of the other lanes, in order.
json::Array other_lanes(const json::Value& clip, const LaneKey& key);
// The clip's new "controllers": the other lanes, then the new points, sorted
// stably by start; or a refusal.
std::expected<json::Array, RefusalDto> replace_lane(const json::Value& clip, const LaneKey& key,
                                                    const std::vector<std::pair<double, double>>& points);

// ---- drum cells -----------------------------------------------------------

using drum_grid::ClipNote;
std::vector<ClipNote> clip_notes_from_json(const json::Array& notes);
json::Array clip_notes_to_json(const std::vector<ClipNote>& notes);

// ---- ops (one file each, called by apply_midi_edit) -----------------------

EditOutcome apply_clip(const MidiEdit::Clip& edit, EditContext& ctx);
EditOutcome apply_quantize(const MidiEdit::Quantize& edit, EditContext& ctx);
EditOutcome apply_lane(const MidiEdit::Lane& edit, EditContext& ctx);
EditOutcome apply_drum_cell(const MidiEdit::DrumCell& edit, EditContext& ctx);

// "session.broken"-free conversion of a domain refusal.
RefusalDto to_refusal(drum_grid::Refusal refusal);
// A number member, or fallback when missing or not a number.
double number_or(const json::Value& object, std::string_view key, double fallback);

}  // namespace plevik::midi
