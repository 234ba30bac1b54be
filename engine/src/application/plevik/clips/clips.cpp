/*
 * Sends a clip edit to the op for its kind, names the edit in one line, and holds the checks and
 * conversions the ops share. An op typically finds its track, reads the clip list, turns 1-based
 * clip numbers into indexes, changes the list and stores it through store_track_clips_checked.
 * Failures travel as RefusalDto values, so the helpers here turn clip_stack refusals and plain
 * error texts into that form. The document itself is reached through the EditContext passed along.
 */
#include "application/plevik/clips/clips.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "application/plevik/clips/ops.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/warp/warp.hpp"

namespace plevik::clips {

std::expected<EditOutcome, std::string> apply_clip_edit(const ClipEdit& edit, EditContext& ctx) {
    return std::visit(
        [&](const auto& op) -> std::expected<EditOutcome, std::string> {
            using T = std::decay_t<decltype(op)>;
            // Only the branch for the visited type is compiled. The last else hands over to pitch,
            // which takes a ClipEdit::Pitch, so a new alternative without a branch of its own does
            // not compile unless it converts to that type.
            if constexpr (std::is_same_v<T, ClipAction>) return apply_action(op, ctx);
            else if constexpr (std::is_same_v<T, ClipEdit::Place>) return place(op, ctx);
            else if constexpr (std::is_same_v<T, ClipEdit::Move>) return move(op, ctx);
            else if constexpr (std::is_same_v<T, ClipEdit::Comp>) return comp(op, ctx);
            else if constexpr (std::is_same_v<T, ClipEdit::Zone>) return zone(op, ctx);
            else if constexpr (std::is_same_v<T, ClipEdit::Paste>) return paste(op, ctx);
            else if constexpr (std::is_same_v<T, ClipEdit::Normalize>) return normalize(op, ctx);
            else if constexpr (std::is_same_v<T, ClipEdit::KeepRegions>) return keep_regions(op, ctx);
            else if constexpr (std::is_same_v<T, ClipEdit::Join>) return join(op, ctx);
            else if constexpr (std::is_same_v<T, ClipEdit::AdoptTake>) return adopt_take(op, ctx);
            else if constexpr (std::is_same_v<T, ClipEdit::Warp>) return warp::apply_clip_warp(op, ctx);
            else if constexpr (std::is_same_v<T, ClipEdit::LayTakes>) return lay_takes(op, ctx);
            else if constexpr (std::is_same_v<T, ClipEdit::ChooseLap>) return choose_lap(op, ctx);
            else return pitch(op, ctx);
        },
        edit.value);
}

std::string describe_edit(const ClipEdit& edit) {
    return std::visit(
        [](const auto& op) -> std::string {
            using T = std::decay_t<decltype(op)>;
            // Adds the track in parentheses when the edit has a track member, so a zone edit with
            // mode erase on track Bass reads "zone erase (Bass)". Move and paste give a clip count
            // instead, since their clips can come from several tracks.
            auto on = [&](std::string_view what) {
                if constexpr (requires { op.track; }) return std::string(what) + " (" + op.track + ")";
                else return std::string(what);
            };
            // The last else accepts any type here, so a new alternative needs its own branch or it
            // is labelled as pitch.
            if constexpr (std::is_same_v<T, ClipAction>) return on(op.action);
            else if constexpr (std::is_same_v<T, ClipEdit::Place>) return on("place");
            else if constexpr (std::is_same_v<T, ClipEdit::Move>)
                return "move " + std::to_string(op.clips.size()) + " clip(s)";
            else if constexpr (std::is_same_v<T, ClipEdit::Comp>) return on("comp");
            else if constexpr (std::is_same_v<T, ClipEdit::Zone>) return on("zone " + op.mode);
            else if constexpr (std::is_same_v<T, ClipEdit::Paste>)
                return "paste " + std::to_string(op.clips.size()) + " clip(s)";
            else if constexpr (std::is_same_v<T, ClipEdit::Normalize>) return on("normalize");
            else if constexpr (std::is_same_v<T, ClipEdit::KeepRegions>) return on("keep regions");
            else if constexpr (std::is_same_v<T, ClipEdit::Join>) return on("join");
            else if constexpr (std::is_same_v<T, ClipEdit::AdoptTake>) return on("adopt take");
            else if constexpr (std::is_same_v<T, ClipEdit::Warp>) return on("warp");
            else if constexpr (std::is_same_v<T, ClipEdit::LayTakes>) return on("lay takes");
            else if constexpr (std::is_same_v<T, ClipEdit::ChooseLap>) return on("choose lap");
            else return on("pitch");
        },
        edit.value);
}

std::expected<std::size_t, RefusalDto> resolve_clip_ref(std::size_t length, std::int64_t number,
                                                        std::string_view track) {
    // The lower bound is tested first, which keeps 0 from passing the unsigned comparison and
    // turning into index -1. With three clips, 1 to 3 give 0 to 2, while 0 and 4 are refused.
    if (number >= 1 && static_cast<std::uint64_t>(number) <= length) return static_cast<std::size_t>(number - 1);
    json::Object params;
    params.push_unique("clip", json::Value(number));
    params.push_unique("count", json::Value(static_cast<std::uint64_t>(length)));
    params.push_unique("track", json::Value(track));
    return std::unexpected(session_refusal("session.clip_unknown", std::move(params)));
}

std::expected<std::vector<std::size_t>, RefusalDto> resolve_clip_refs(std::span<const std::int64_t> numbers,
                                                                      std::size_t length, std::string_view track) {
    std::vector<std::size_t> out;
    out.reserve(numbers.size());
    // Duplicates are kept, so 2, 2 gives 1, 1; a caller that must touch a clip once has to remove
    // them itself.
    for (std::int64_t n : numbers) {
        auto i = resolve_clip_ref(length, n, track);
        if (!i) return std::unexpected(i.error());
        out.push_back(*i);
    }
    return out;
}

RefusalDto to_refusal(clip_stack::Refusal refusal) {
    return RefusalDto{std::move(refusal.kind), std::move(refusal.key), json::Value(std::move(refusal.params))};
}

// Serves the callers that check a number without resolve_clip_ref: move for numbers below 1, and
// paste for MIDI clips.
RefusalDto unknown_clip_refusal(std::int64_t number, std::size_t count) {
    return to_refusal(clip_stack::unknown_clip(number, count));
}

std::expected<double, RefusalDto> require_position(std::optional<double> seconds, std::string_view action) {
    // Tests whether a position was given, not its value, so 0 is accepted.
    if (seconds) return *seconds;
    json::Object params;
    params.push_unique("action", json::Value(action));
    return std::unexpected(session_refusal("session.position_required", std::move(params)));
}

std::vector<Clip> push_clip_sized(std::vector<Clip> clips, Clip clip) {
    clips.push_back(std::move(clip));
    // The filter runs over the new clip too, so one of 0.005 s is dropped at once. Callers cannot
    // count on the last element being the clip they passed.
    return collect_sized_clips(std::move(clips));
}

RefusalDto missing_take_refusal(std::uint64_t take) {
    return broken_session_refusal("a clip reads the missing take " + std::to_string(take + 1));
}

std::expected<std::string, RefusalDto> take_file_of(const EditContext& ctx, std::size_t track, std::uint64_t take) {
    const json::Array& takes = track_takes(ctx, track);
    // The bound is tested before the element is read. A take index past the end, a take without a
    // file and a file that is not text all end in the same refusal.
    const json::Value* file = take < takes.size() ? takes[take].get("file") : nullptr;
    if (file && file->is_string()) return file->as_string();
    return std::unexpected(missing_take_refusal(take));
}

std::expected<double, RefusalDto> take_file_seconds(const EditContext& ctx, std::string_view file) {
    auto seconds = studio_wav_seconds(ctx, file);
    if (!seconds) return std::unexpected(broken_session_refusal(seconds.error()));
    return *seconds;
}

}  // namespace plevik::clips

namespace plevik {

std::expected<void, RefusalDto> store_track_clips_checked(EditContext& ctx, std::size_t track,
                                                          std::vector<Clip> clips) {
    // The list is moved into the store, and a failure text from there becomes a refusal that an op
    // can return as it is.
    if (auto stored = store_track_clips(ctx, track, std::move(clips)); !stored)
        return std::unexpected(broken_session_refusal(stored.error()));
    return {};
}

}  // namespace plevik
