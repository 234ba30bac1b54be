#pragma once
// The clip editor (family "clips"): applies one clip edit to the working
// document, or refuses it with a keyed refusal, and labels the edit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/plevik/clips/clip.hpp"
#include "application/plevik/requests/clip_edit.hpp"
#include "application/plevik/core/context.hpp"
#include "domain/clip_stack.hpp"

namespace plevik::clips {

// Applied or refused; an error text only for an edit this build lacks.
std::expected<EditOutcome, std::string> apply_clip_edit(const ClipEdit& edit, EditContext& ctx);
// The edit's one-line label, written after the family word.
std::string describe_edit(const ClipEdit& edit);

// number - 1 for a clip number in 1..length, else "session.clip_unknown".
std::expected<std::size_t, RefusalDto> resolve_clip_ref(std::size_t length, std::int64_t number,
                                                        std::string_view track);
// Each number resolved in order; the first refusal ends it.
std::expected<std::vector<std::size_t>, RefusalDto> resolve_clip_refs(std::span<const std::int64_t> numbers,
                                                                      std::size_t length, std::string_view track);
// "clip.unknown" (kind "clip") {index, count}.
RefusalDto unknown_clip_refusal(std::int64_t number, std::size_t count);
// The position, or "session.position_required" {action}.
std::expected<double, RefusalDto> require_position(std::optional<double> seconds, std::string_view action);

// The visible clips (longer than 0.01 s), in their order.
using clip_stack::collect_sized_clips;
// The clip appended, then the visible clips kept.
std::vector<Clip> push_clip_sized(std::vector<Clip> clips, Clip clip);

// "session.broken" "a clip reads the missing take <index + 1>".
RefusalDto missing_take_refusal(std::uint64_t take);
// The "file" of the track's take at a take index, or the missing take's refusal.
std::expected<std::string, RefusalDto> take_file_of(const EditContext& ctx, std::size_t track, std::uint64_t take);
// The length in seconds of a take file under the studio folder, or
// "session.broken" with the reader's text.
std::expected<double, RefusalDto> take_file_seconds(const EditContext& ctx, std::string_view file);

// A clip stack refusal as an edit's refusal.
RefusalDto to_refusal(clip_stack::Refusal refusal);

// Moves the clip at index of track `from` to `to` at position p (s); stores
// both tracks.
EditOutcome move_clip_to_track(EditContext& ctx, std::size_t from, std::size_t to, std::size_t index, double p);

// The comp blocks' bars as seconds, in the given order.
std::vector<clip_stack::CompBlock> comp_blocks_in_seconds(
    const std::vector<std::tuple<double, double, std::string>>& blocks, const tempo::TempoMap& map);
// The stored form of pitch moves: start >= 0 and duration >= 0.001 to 4
// decimals, cents to 2, ties to even.
json::Array pitch_moves_json(const std::vector<PitchMove>& moves);

// The "start_s" of each lap that has a number there, in order.
std::vector<double> lap_starts(const json::Array& laps);
// Every clip except those of `take` whose start_s lies within 0.001 s of one
// of the starts.
std::vector<Clip> remove_clips_at(const std::vector<Clip>& clips, std::uint64_t take, std::span<const double> starts);

}  // namespace plevik::clips

namespace plevik {

// Gives track `track` the take (reusing one with the same "file") and a new
// clip of it on top; answers the take's index there.
std::expected<std::uint64_t, RefusalDto> place_take_clip(EditContext& ctx, std::size_t track,
                                                         const json::Value& take, double start, double offset,
                                                         double duration);
// The list written as the track's "clips", or "session.broken".
std::expected<void, RefusalDto> store_track_clips_checked(EditContext& ctx, std::size_t track,
                                                          std::vector<Clip> clips);

namespace processed {
// Appends the take made outside the edit so that its first sample plays at
// song time at_s; answers its index.
std::uint64_t add_processed_take(EditContext& ctx, std::size_t track, const NewTake& take, double at_s);
}  // namespace processed

}  // namespace plevik
