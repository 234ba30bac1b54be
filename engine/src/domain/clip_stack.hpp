#pragma once
// The clip stack of one track: the order of its clip list is the layering
// order (a later clip lies above the earlier ones where they overlap). New and
// moved clips go on top, a changed clip keeps its place, pieces take the place
// of the clip they replace. Every operation answers a new list and leaves its
// input alone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/clip.hpp"
#include "json/value.hpp"

namespace clip_stack {

using ClipList = std::vector<Clip>;

// Tolerances in seconds.
inline constexpr double kShortestClip = 0.01;  // visible clips are longer; comp overlap and block floor
inline constexpr double kRangeEdge = 0.002;    // erasing and keeping a time range
inline constexpr double kAlignment = 0.001;    // joinable pieces, comp tiling, comp head and tail

// A keyed refusal: kind, dotted key and params in the order given.
struct Refusal {
    std::string kind;
    std::string key;
    json::Object params;
};

template <class T>
using Result = std::expected<T, Refusal>;

// A key that orders doubles totally: -NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
std::int64_t total_order_key(double x);

// "clip.unknown" (kind "clip") {index, count}; index as the caller counts it.
Refusal unknown_clip(std::int64_t index, std::size_t count);

// A clip with a duration longer than 0.01 s.
bool is_visible(const Clip& clip);
// The visible clips, in their order.
ClipList collect_sized_clips(ClipList clips);

// The clip at an index from 0, or "clip.unknown" with the index counted from 1.
Result<const Clip*> clip_at(const ClipList& clips, std::size_t index);
ClipList replace_clip(const ClipList& clips, std::size_t index, Clip clip);
ClipList remove_clip(const ClipList& clips, std::size_t index);
ClipList remove_clips(const ClipList& clips, std::size_t first, std::size_t second);

// A copy of the clip that plays from song time `at` for `length` seconds,
// reading the take in the same alignment.
Clip slice_clip(const Clip& clip, double at, double length);

// The audio inside [from, to) removed; clips across an edge are cut there.
ClipList erase_range(const ClipList& clips, double from, double to);
// Only the audio inside [from, to) kept.
ClipList keep_range(const ClipList& clips, double from, double to);
// The clips of [from, to) moved (or copied) by offset onto the top of the
// stack; nothing when no clip lies in the range.
std::optional<ClipList> copy_block(const ClipList& clips, double from, double to, double offset, bool duplicate);
// The clips of the set, shifted by offset (never before 0), on top.
Result<ClipList> move_clips(const ClipList& clips, const std::set<std::size_t>& indexes, double offset);
// Two pieces that play one take in step merged into one clip on top; nothing
// when they can't be joined so.
Result<std::optional<ClipList>> join_clips(const ClipList& clips, std::size_t i, std::size_t j);

// A comp block on the song's timeline: seconds, and "a" or "b".
struct CompBlock {
    double start = 0;
    double end = 0;
    std::string source;
};
// One piece per block (from A or B, without fades), then A's head and tail
// outside the overlap; the visible ones.
Result<ClipList> comp_clips(const Clip& a, const Clip& b, std::vector<CompBlock> blocks);

// The clip's `pitch` replaced by {"key", "scale", "edits"}, key reduced to 0..11.
Result<ClipList> set_pitch(const ClipList& clips, std::size_t index, std::int64_t key, std::string_view scale,
                           json::Array edits);

// The actions on one clip.
Result<ClipList> cut_clip(const ClipList& clips, std::size_t index, double at);
Result<ClipList> bring_to_top(const ClipList& clips, std::size_t index);
Result<ClipList> move_clip(const ClipList& clips, std::size_t index, double position);
// New edges, each optional; take_length bounds the right edge.
Result<ClipList> trim_clip(const ClipList& clips, std::size_t index, std::optional<double> left,
                           std::optional<double> right, double take_length);
Result<ClipList> rename_clip(const ClipList& clips, std::size_t index, std::string_view name);
// The clip reads take `take` (index from 0) that starts at take_start s and
// lasts take_length s, over the part of its span that the take covers.
Result<ClipList> switch_take(const ClipList& clips, std::size_t index, std::uint64_t take, double take_start,
                             double take_length);
Result<ClipList> delete_clip(const ClipList& clips, std::size_t index);
Result<ClipList> repeat_clip(const ClipList& clips, std::size_t index, std::int64_t times);
Result<ClipList> duplicate_clip(const ClipList& clips, std::size_t index);
// Fades in seconds.
Result<ClipList> configure_clip(const ClipList& clips, std::size_t index, std::optional<double> gain_db,
                                std::optional<double> fade_in_s, std::optional<double> fade_out_s);

// Words of the text split at Unicode white space, joined by single blanks.
std::string normalize_name(std::string_view text);

inline constexpr std::size_t kMaxNameLength = 60;
inline constexpr std::int64_t kMaxRepeats = 256;

}  // namespace clip_stack
