/*
 * Edits a track's clips as a list in which a later clip lies on top of an earlier one. The edits
 * leave the list they are given alone and return a new one, or a refusal with a message key and
 * parameters. Those that take an index check it through clip_at before using the helpers that
 * trust it. Edits that change lengths or places usually end in collect_sized_clips, which can drop
 * clips and so shift the indexes a caller holds.
 */
#include "domain/clip_stack.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "json/utf8.hpp"

namespace clip_stack {

namespace {

Refusal refusal(std::string kind, std::string key, json::Object params = {}) {
    return Refusal{std::move(kind), std::move(key), std::move(params)};
}

Refusal session_refusal(std::string key) { return refusal("session", std::move(key)); }

// The test is false for NaN as well, which becomes 0.
double not_before_zero(double position) { return position > 0 ? position : 0.0; }

}  // namespace

std::int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    // Reverses the order of negatives, so that -0.0 maps to -1, just before +0.0 at 0.
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

Refusal unknown_clip(std::int64_t index, std::size_t count) {
    json::Object params;
    params.push_unique("index", json::Value(index));
    params.push_unique("count", json::Value(static_cast<std::uint64_t>(count)));
    return refusal("clip", "clip.unknown", std::move(params));
}

// A clip without a duration isn't visible, nor is one of exactly the shortest length.
bool is_visible(const Clip& clip) { return clip.duration_s && *clip.duration_s > kShortestClip; }

ClipList collect_sized_clips(ClipList clips) {
    std::erase_if(clips, [](const Clip& c) { return !is_visible(c); });
    return clips;
}

// The pointer leads into the caller's list and lasts only as long as that list is unchanged.
Result<const Clip*> clip_at(const ClipList& clips, std::size_t index) {
    if (index < clips.size()) return &clips[index];
    const std::size_t largest = std::numeric_limits<std::int64_t>::max() - 1;
    // Refusals count clips from 1. The index is capped one below the largest int64 so that adding
    // 1 can't overflow.
    return std::unexpected(unknown_clip(static_cast<std::int64_t>(std::min(index, largest) + 1), clips.size()));
}

// The index must already be checked; nothing here guards it.
ClipList replace_clip(const ClipList& clips, std::size_t index, Clip clip) {
    ClipList out = clips;
    out[index] = std::move(clip);
    return out;
}

ClipList remove_clip(const ClipList& clips, std::size_t index) {
    ClipList out;
    out.reserve(clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i)
        if (i != index) out.push_back(clips[i]);
    return out;
}

// Both indexes refer to the original list; removing one after the other would shift the second.
ClipList remove_clips(const ClipList& clips, std::size_t first, std::size_t second) {
    ClipList out;
    out.reserve(clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i)
        if (i != first && i != second) out.push_back(clips[i]);
    return out;
}

// Moves the take offset along with the position, so the audio stays at the same song time: a clip
// at 10 with offset 2, sliced at 13, gets offset 5. The caller makes sure the slice lies inside
// the clip.
Clip slice_clip(const Clip& clip, double at, double length) {
    Clip s = clip;
    s.position_s = at;
    s.start_s = at - clip.position_s + clip.start_s;
    s.duration_s = length;
    return s;
}

// Cuts the range out of each clip, which may leave a piece on either side. Erasing 4 to 6 from a
// clip at 0 to 10 leaves 0 to 4 and 6 to 10, both at the clip's place in the stack.
ClipList erase_range(const ClipList& clips, double from, double to) {
    ClipList out;
    out.reserve(clips.size() + 1);
    for (const Clip& c : clips) {
        // Clips that miss the range, or reach into it by no more than the edge tolerance, pass
        // through uncut.
        if (c.position_s >= to - kRangeEdge || c.end() <= from + kRangeEdge) {
            out.push_back(c);
            continue;
        }
        if (from - kRangeEdge > c.position_s) {
            Clip left = c;
            left.duration_s = from - c.position_s;
            out.push_back(std::move(left));
        }
        if (c.duration_s && c.end() > to + kRangeEdge) out.push_back(slice_clip(c, to, c.end() - to));
    }
    return collect_sized_clips(std::move(out));
}

ClipList keep_range(const ClipList& clips, double from, double to) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The infinite outer bounds mean that nothing survives before from or after to.
    return erase_range(erase_range(clips, -inf, from), to, inf);
}

// Lays the part of the clips inside the range on top again, shifted by offset; without duplicate
// the range is emptied first, which makes it a move. None means that the range held nothing.
std::optional<ClipList> copy_block(const ClipList& clips, double from, double to, double offset, bool duplicate) {
    ClipList piece = keep_range(clips, from, to);
    if (piece.empty()) return std::nullopt;
    ClipList out = duplicate ? clips : erase_range(clips, from, to);
    for (Clip& c : piece) {
        // Each piece stops at 0 by itself: starts of 1 and 3 shifted by -2 become 0 and 1.
        c.position_s = not_before_zero(c.position_s + offset);
        out.push_back(std::move(c));
    }
    return collect_sized_clips(std::move(out));
}

Result<ClipList> move_clips(const ClipList& clips, const std::set<std::size_t>& indexes, double offset) {
    // All indexes are checked before anything is built, so the loops below can use them directly.
    for (std::size_t i : indexes)
        if (auto c = clip_at(clips, i); !c) return std::unexpected(c.error());
    ClipList out;
    out.reserve(clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i)
        if (!indexes.contains(i)) out.push_back(clips[i]);
    // The set runs in ascending order, so the moved clips keep their order among themselves on top
    // of the others.
    for (std::size_t i : indexes) {
        Clip moved = clips[i];
        moved.position_s = not_before_zero(moved.position_s + offset);
        out.push_back(std::move(moved));
    }
    return collect_sized_clips(std::move(out));
}

// An empty optional means that the two clips can't be joined, as opposed to an index that doesn't
// exist.
Result<std::optional<ClipList>> join_clips(const ClipList& clips, std::size_t i, std::size_t j) {
    if (auto c = clip_at(clips, i); !c) return std::unexpected(c.error());
    if (auto c = clip_at(clips, j); !c) return std::unexpected(c.error());
    const bool i_first = !(clips[j].position_s < clips[i].position_s);
    const Clip& first = i_first ? clips[i] : clips[j];
    const Clip& second = i_first ? clips[j] : clips[i];
    // Equal origins mean that both clips place the take at the same song time, so one clip can
    // play through both.
    if (first.take != second.take || !(std::abs(first.origin() - second.origin()) <= kAlignment))
        return std::optional<ClipList>();
    Clip joined = first;
    // Runs to the later end, so a gap between the two is filled from the take: clips at 0 to 4 and
    // 6 to 9 become 0 to 9.
    joined.duration_s = std::max(first.end(), second.end()) - first.position_s;
    joined.fade_out_s = second.fade_out_s;
    if (first.name.empty()) joined.name = second.name;
    ClipList out = remove_clips(clips, i, j);
    out.push_back(std::move(joined));
    return std::optional<ClipList>(collect_sized_clips(std::move(out)));
}

// Builds one sequence from two overlapping clips, with blocks saying which of them plays where.
// The blocks must tile the overlap from o1 to o2. Outside it only a's audio is kept: for a at 0 to
// 10 and b at 4 to 8, a also supplies 0 to 4 and 8 to 10.
Result<ClipList> comp_clips(const Clip& a, const Clip& b, std::vector<CompBlock> blocks) {
    const double o1 = std::max(a.position_s, b.position_s);
    const double o2 = std::min(a.end(), b.end());
    if (o2 - o1 <= kShortestClip) return std::unexpected(session_refusal("comp.no_overlap"));
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const CompBlock& x, const CompBlock& y) { return total_order_key(x.start) < total_order_key(y.start); });
    if (blocks.empty() || !(std::abs(blocks.front().start - o1) <= kAlignment) ||
        !(std::abs(blocks.back().end - o2) <= kAlignment))
        return std::unexpected(session_refusal("comp.not_tiled"));
    ClipList pieces;
    double previous_end = o1;
    for (const CompBlock& block : blocks) {
        // Each block has to start where the one before it ended, within the tolerance, which rules
        // out gaps and overlaps.
        const bool good = (block.source == "a" || block.source == "b") && block.end - block.start > kShortestClip &&
                          std::abs(block.start - previous_end) <= kAlignment;
        if (!good) return std::unexpected(session_refusal("comp.bad_block"));
        Clip piece = slice_clip(block.source == "a" ? a : b, block.start, block.end - block.start);
        // Otherwise each piece would repeat the fades of the whole clip it was cut from.
        piece.fade_in_s = 0;
        piece.fade_out_s = 0;
        pieces.push_back(std::move(piece));
        previous_end = block.end;
    }
    if (a.position_s < o1 - kAlignment) {
        Clip head = a;
        head.duration_s = o1 - a.position_s;
        pieces.push_back(std::move(head));
    }
    if (a.end() > o2 + kAlignment) pieces.push_back(slice_clip(a, o2, a.end() - o2));
    return collect_sized_clips(std::move(pieces));
}

Result<ClipList> set_pitch(const ClipList& clips, std::size_t index, std::int64_t key, std::string_view scale,
                           json::Array edits) {
    auto c = clip_at(clips, index);
    if (!c) return std::unexpected(c.error());
    // The remainder takes the sign of key, so negatives need the shift: -1 becomes 11, and 14
    // becomes 2.
    std::int64_t pitch_class = key % 12;
    if (pitch_class < 0) pitch_class += 12;
    json::Object pitch;
    pitch.push_unique("key", json::Value(pitch_class));
    pitch.push_unique("scale", json::Value(scale));
    pitch.push_unique("edits", json::Value(std::move(edits)));
    Clip changed = **c;
    changed.pitch = json::Value(std::move(pitch));
    return replace_clip(clips, index, std::move(changed));
}

Result<ClipList> cut_clip(const ClipList& clips, std::size_t index, double at) {
    auto found = clip_at(clips, index);
    if (!found) return std::unexpected(found.error());
    const Clip& c = **found;
    // Both halves must be longer than the shortest clip, or the filter at the end would drop one.
    if (!(c.position_s + kShortestClip < at && at < c.end() - kShortestClip)) {
        json::Object params;
        params.push_unique("seconds", json::Value(at));
        params.push_unique("index", json::Value(static_cast<std::uint64_t>(index + 1)));
        return std::unexpected(refusal("clip", "clip.cut_point_outside", std::move(params)));
    }
    Clip left = c;
    left.duration_s = at - c.position_s;
    Clip right = slice_clip(c, at, c.end() - at);
    ClipList out;
    out.reserve(clips.size() + 1);
    for (std::size_t i = 0; i < clips.size(); ++i) {
        if (i != index) {
            out.push_back(clips[i]);
            continue;
        }
        // Both halves take the original's place, so the stacking doesn't change.
        out.push_back(std::move(left));
        out.push_back(std::move(right));
    }
    return collect_sized_clips(std::move(out));
}

Result<ClipList> bring_to_top(const ClipList& clips, std::size_t index) {
    auto c = clip_at(clips, index);
    if (!c) return std::unexpected(c.error());
    ClipList out = remove_clip(clips, index);
    // The pointer still leads into clips, not into the shortened copy.
    out.push_back(**c);
    return out;
}

// A moved clip also goes to the top of the stack.
Result<ClipList> move_clip(const ClipList& clips, std::size_t index, double position) {
    auto c = clip_at(clips, index);
    if (!c) return std::unexpected(c.error());
    ClipList out = remove_clip(clips, index);
    Clip moved = **c;
    moved.position_s = not_before_zero(position);
    out.push_back(std::move(moved));
    return collect_sized_clips(std::move(out));
}

Result<ClipList> trim_clip(const ClipList& clips, std::size_t index, std::optional<double> left,
                           std::optional<double> right, double take_length) {
    auto found = clip_at(clips, index);
    if (!found) return std::unexpected(found.error());
    const Clip& c = **found;
    const double origin = c.origin();
    const double old_end = c.end();
    // The left edge can't go before the take's first sample or the song's start, and stays 0.02 s
    // short of the old end. For a clip at 10 to 20 with origin 8, a left of 5 gives 8 and one of
    // 30 gives 19.98.
    const double p = left ? std::min(old_end - 0.02, std::max(std::max(*left, origin), 0.0)) : c.position_s;
    // Measured against the new left edge, so the clip keeps at least 0.02 s when both edges move.
    const double q = right ? std::max(std::min(*right, origin + take_length), p + 0.02) : old_end;
    Clip trimmed = c;
    trimmed.position_s = p;
    // The offset follows the left edge, which trims the audio without sliding it.
    trimmed.start_s = c.start_s + (p - c.position_s);
    trimmed.duration_s = q - p;
    return collect_sized_clips(replace_clip(clips, index, std::move(trimmed)));
}

// Drops outer white space and turns each inner run into one space: "  Lead   vox " becomes "Lead
// vox".
std::string normalize_name(std::string_view text) {
    const std::u32string chars = utf8::decode(text);
    std::u32string out;
    std::u32string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out.push_back(U' ');
        out += word;
        word.clear();
    };
    for (char32_t ch : chars) {
        if (utf8::is_space(ch))
            flush();
        else
            word.push_back(ch);
    }
    flush();
    return utf8::encode(out);
}

Result<ClipList> rename_clip(const ClipList& clips, std::size_t index, std::string_view name) {
    auto c = clip_at(clips, index);
    if (!c) return std::unexpected(c.error());
    std::string normalized = normalize_name(name);
    // Counts code points rather than bytes, after the spaces have been reduced.
    const std::size_t length = utf8::decode(normalized).size();
    if (length > kMaxNameLength) {
        json::Object params;
        params.push_unique("length", json::Value(static_cast<std::uint64_t>(length)));
        params.push_unique("max", json::Value(static_cast<std::uint64_t>(kMaxNameLength)));
        return std::unexpected(refusal("clip", "clip.name_too_long", std::move(params)));
    }
    Clip renamed = **c;
    renamed.name = std::move(normalized);
    return replace_clip(clips, index, std::move(renamed));
}

// Here take_start is the song time of the new take's first sample. The clip shrinks to what that
// take covers: 10 to 20 with a take from 12 to 17 becomes 12 to 17 with offset 0.
Result<ClipList> switch_take(const ClipList& clips, std::size_t index, std::uint64_t take, double take_start,
                             double take_length) {
    auto found = clip_at(clips, index);
    if (!found) return std::unexpected(found.error());
    const Clip& c = **found;
    const double from = std::max(c.position_s, take_start);
    const double to = std::min(c.end(), take_start + take_length);
    if (!(to - from > kShortestClip)) {
        json::Object params;
        params.push_unique("take", json::Value(take + 1));
        return std::unexpected(refusal("clip", "clip.take_does_not_cover", std::move(params)));
    }
    Clip switched = c;
    switched.take = take;
    switched.position_s = from;
    switched.start_s = from - take_start;
    switched.duration_s = to - from;
    return collect_sized_clips(replace_clip(clips, index, std::move(switched)));
}

Result<ClipList> delete_clip(const ClipList& clips, std::size_t index) {
    if (auto c = clip_at(clips, index); !c) return std::unexpected(c.error());
    return remove_clip(clips, index);
}

Result<ClipList> repeat_clip(const ClipList& clips, std::size_t index, std::int64_t times) {
    auto found = clip_at(clips, index);
    if (!found) return std::unexpected(found.error());
    if (times < 1 || times > kMaxRepeats) return std::unexpected(refusal("clip", "clip.repeat_range"));
    const Clip& c = **found;
    ClipList out = clips;
    out.reserve(clips.size() + static_cast<std::size_t>(times));
    for (std::int64_t k = 1; k <= times; ++k) {
        Clip copy = c;
        // Each copy is placed from the original, so rounding errors don't build up. A clip of 4 s
        // at 10 repeated 3 times lands at 14, 18 and 22.
        copy.position_s = c.position_s + static_cast<double>(k) * c.length();
        out.push_back(std::move(copy));
    }
    return collect_sized_clips(std::move(out));
}

Result<ClipList> duplicate_clip(const ClipList& clips, std::size_t index) {
    auto found = clip_at(clips, index);
    if (!found) return std::unexpected(found.error());
    Clip copy = **found;
    copy.position_s = (*found)->end();
    ClipList out = clips;
    out.push_back(std::move(copy));
    return collect_sized_clips(std::move(out));
}

Result<ClipList> configure_clip(const ClipList& clips, std::size_t index, std::optional<double> gain_db,
                                std::optional<double> fade_in_s, std::optional<double> fade_out_s) {
    auto found = clip_at(clips, index);
    if (!found) return std::unexpected(found.error());
    Clip c = **found;
    // Half the length for each fade keeps the two from crossing: a clip of 6 s allows 3 s each. A
    // clip without a duration gets 0.
    const double half = c.length() / 2;
    if (gain_db) c.gain_db = std::min(12.0, std::max(-60.0, *gain_db));
    if (fade_in_s) c.fade_in_s = std::max(std::min(*fade_in_s, half), 0.0);
    if (fade_out_s) c.fade_out_s = std::max(std::min(*fade_out_s, half), 0.0);
    return replace_clip(clips, index, std::move(c));
}

}  // namespace clip_stack
