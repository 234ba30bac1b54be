/*
 * Edits the timed value curves kept under a track's "automation" key. The target string is first
 * resolved against the track to a value range or a refusal; points to set are then clamped into
 * that range and sorted by time, and the lane of that target is replaced. Each refusal is returned
 * before the stored lanes are touched, so a refused edit leaves them as they were. Clearing all
 * lanes skips the target check and drops the key itself.
 */
#include "application/plevik/mix/automation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>

#include "application/plevik/core/document.hpp"
#include "application/plevik/mix/mix.hpp"
#include "domain/insert_rules/params.hpp"

namespace plevik::mix {

namespace {

// Both ends are inclusive. With whole set, clamped values are also rounded, which is how mute ends
// up as 0 or 1.
struct Range {
    double low;
    double high;
    bool whole = false;
};


RefusalDto target_refusal(std::string key, std::string_view target) {
    json::Object params;
    params.push_unique("target", json::Value(target));
    return session_refusal(std::move(key), std::move(params));
}

// A missing key, a value that is not a string and an empty string all give an empty view. The view
// points into v, so it must not outlive it or be used after v changes.
std::string_view text_of(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m && m->is_string() ? std::string_view(m->as_string()) : std::string_view();
}

bool has_plugin_instrument(const json::Value& track) {
    const json::Value* i = track.get("instrument");
    return text_of(track, "kind") == "instrument" && i && i->is_string() && !i->as_string().empty() &&
           i->as_string() != "builtin";
}

// The range of a parameter of one of the track's inserts, as the insert's
// configuration clamps it; refused when the track has no such insert or
// parameter. A plug-in's parameters are those its list holds.
std::expected<Range, RefusalDto> insert_param_range(std::string_view target, const json::Value& track,
                                                    std::string_view id, std::string_view param) {
    const json::Value* inserts = track.get("inserts");
    if (inserts != nullptr && inserts->is_array()) {
        for (const json::Value& insert : inserts->as_array()) {
            if (text_of(insert, "id") != id) continue;
            const std::string kind(text_of(insert, "kind"));
            // The canonical name serves the lookup alone; the lane keeps the target as it was
            // sent.
            if (const auto* spec = insert_rules::find_spec(kind, insert_rules::canonical_param_name(kind, param)))
                return Range{spec->min, spec->max};
            const json::Value* params = insert.get("params");
            // The insert's own list counts only for a kind without specs, so an unknown parameter
            // of a kind that has them is still refused. The widest finite range leaves finite
            // values unchanged.
            if (insert_rules::param_specs(kind).empty() && params != nullptr && params->is_array() &&
                insert_rules::first_entry(params->as_array(), param) != nullptr)
                return Range{-std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
            // The first insert with this id decides; later ones are not tried.
            break;
        }
    }
    return std::unexpected(target_refusal("automation.target_invalid", target));
}

// The value range of an automatable target, or its refusal.
std::expected<Range, RefusalDto> target_range(std::string_view target, const json::Value& track) {
    if (target == "volume") return Range{-96.0, 12.0};
    if (target == "pan") return Range{-1.0, 1.0};
    if (target == "mute") return Range{0.0, 1.0, true};
    std::vector<std::string_view> parts;
    // Splits at each colon and keeps empty parts: "insert:a:b" gives three parts, and "insert:a:"
    // also gives three, the last empty, which the check below turns away. The parts are views into
    // target.
    for (std::size_t from = 0;;) {
        const std::size_t colon = target.find(':', from);
        parts.push_back(target.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    if (parts.size() == 3 && parts[0] == "insert" && !parts[1].empty() && !parts[2].empty())
        return insert_param_range(target, track, parts[1], parts[2]);
    if (parts.size() == 2 && parts[0] == "instrument" && !parts[1].empty()) {
        if (!has_plugin_instrument(track)) return std::unexpected(target_refusal("automation.instrument_required", target));
        return Range{0.0, 1.0};
    }
    return std::unexpected(target_refusal("automation.target_invalid", target));
}

}  // namespace

std::vector<LanePoint> clamp_points(const std::vector<LanePoint>& points, double low, double high,
                                    bool round_to_whole) {
    std::vector<LanePoint> out;
    out.reserve(points.size());
    for (const auto& [t, v] : points) {
        // For volume, 20 becomes 12 and -200 becomes -96. Clamping before rounding keeps the
        // result in range when the bounds are whole numbers.
        double value = std::min(std::max(v, low), high);
        if (round_to_whole) value = std::nearbyint(value);  // halves to even
        // The test is written as t > 0.0 so that NaN, which fails any comparison, also becomes 0;
        // the sort in apply_automation depends on this.
        out.emplace_back(t > 0.0 ? t : 0.0, value);
    }
    return out;
}

json::Array points_json(const std::vector<LanePoint>& points) {
    json::Array out;
    out.reserve(points.size());
    for (const auto& [t, v] : points) {
        json::Object p;
        p.push_unique("position_s", json::Value(t));
        p.push_unique("value", json::Value(v));
        out.push_back(json::Value(std::move(p)));
    }
    return out;
}

void remove_lanes_of_target(json::Array& lanes, std::string_view target) {
    std::erase_if(lanes, [&](const json::Value& lane) { return text_of(lane, "target") == target; });
}

EditOutcome apply_automation(const MixEdit::Automation& edit, EditContext& ctx) {
    const bool set = edit.action == "set";
    // The action is checked before the track, so an unknown action is reported even when the track
    // does not exist either.
    if (!set && edit.action != "clear" && edit.action != "clear_all")
        return EditOutcome::refused(unknown_action_refusal(edit.action));
    auto index = find_track(ctx, edit.name);
    if (!index) return EditOutcome::refused(std::move(index.error()));
    json::Value& track = track_at_mut(ctx, *index);
    if (edit.action == "clear_all") {
        track.as_object().remove("automation");
        return EditOutcome::applied();
    }
    // A missing target becomes empty text, which target_range refuses, so both "set" and "clear"
    // need a valid one.
    const std::string target = edit.target.value_or(std::string());
    auto range = target_range(target, track);
    if (!range) return EditOutcome::refused(std::move(range.error()));

    std::vector<LanePoint> points;
    if (set) {
        if (edit.points.size() > kMaxLanePoints) {
            json::Object params;
            params.push_unique("max", json::Value(static_cast<std::uint64_t>(kMaxLanePoints)));
            return EditOutcome::refused(session_refusal("automation.too_many_points", std::move(params)));
        }
        // Clamping must come first because it changes times: points at -2 and 0 both land on 0 and
        // then keep the order they were sent in.
        points = clamp_points(edit.points, range->low, range->high, range->whole);
        // Times are never NaN and -0 became 0, so < is a total order here.
        std::stable_sort(points.begin(), points.end(),
                         [](const LanePoint& a, const LanePoint& b) { return a.first < b.first; });
    }

    // The lanes are moved out and always stored back, so the key keeps its place.
    json::Value* stored = track.get("automation");
    // The track's list is hollow from here until it is stored back, so no refusal may be returned
    // in between.
    json::Array lanes = stored && stored->is_array() ? std::move(stored->as_array()) : json::Array{};
    remove_lanes_of_target(lanes, target);
    // Setting an empty list of points has the same effect as "clear". A replaced lane moves to the
    // end of the list.
    if (!points.empty()) {
        json::Object lane;
        lane.push_unique("target", json::Value(target));
        lane.push_unique("points", json::Value(points_json(points)));
        lanes.push_back(json::Value(std::move(lane)));
    }
    // When the last lane is gone the list is empty, and the key is removed instead of being stored
    // as [].
    set_or_remove_key(track.as_object(), "automation", json::Value(std::move(lanes)));
    return EditOutcome::applied();
}

}  // namespace plevik::mix
