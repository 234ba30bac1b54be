/*
 * Turns request paths and JSON bodies into the positional shapes that the session edits take. The
 * readers replace a missing or mistyped container with an empty one, so a converter can run on
 * their result without a check. The list converters share tuples and differ only in the member
 * names and in whether array elements pass through.
 */
#include "entrypoints/control/routes/route_conversions.hpp"

#include <initializer_list>

#include "entrypoints/control/url_decode.hpp"

namespace routes {

namespace {

json::Value member_or_null(const json::Value& element, std::string_view key) {
    // An absent member becomes a JSON null, so a tuple keeps its length and its values their
    // positions.
    const json::Value* v = element.get(key);
    return v ? *v : json::Value();
}

// One tuple of the members `keys` per element; arrays copied when keep_arrays.
json::Value tuples(const json::Array& list, std::initializer_list<std::string_view> keys, bool keep_arrays) {
    json::Array out;
    out.reserve(list.size());
    for (const json::Value& element : list) {
        // With keep_arrays, [1, 64] passes as it is while {"beat": 1, "value": 64} becomes [1,
        // 64]; one list may mix both forms.
        if (keep_arrays && element.is_array()) {
            out.push_back(element);
            continue;
        }
        json::Array tuple;
        tuple.reserve(keys.size());
        for (std::string_view k : keys) tuple.push_back(member_or_null(element, k));
        out.push_back(json::Value(std::move(tuple)));
    }
    return json::Value(std::move(out));
}

}  // namespace

std::vector<std::string> decoded_path_segments(std::string_view path) {
    std::vector<std::string> out;
    for (;;) {
        auto slash = path.find('/');
        // For the last piece slash is npos and substr takes the rest: "a//b" gives "a", "", "b",
        // and an empty path one empty piece.
        out.push_back(control::percent_decode(path.substr(0, slash)));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

const json::Array& array_or_empty(const json::Value& body, std::string_view key) {
    // Static because a reference is returned; a found array belongs to body and lives no longer
    // than it.
    static const json::Array empty;
    const json::Value* v = body.get(key);
    return v && v->is_array() ? v->as_array() : empty;
}

const json::Object& object_or_empty(const json::Value& body, std::string_view key) {
    static const json::Object empty;
    const json::Value* v = body.get(key);
    return v && v->is_object() ? v->as_object() : empty;
}

json::Value automation_points_as_pairs(const json::Array& points) {
    return tuples(points, {"position_s", "value"}, false);
}

json::Value controller_points_as_pairs(const json::Array& points) { return tuples(points, {"beat", "value"}, true); }

json::Value midi_clip_refs_as_pairs(const json::Array& clips) { return tuples(clips, {"track", "n"}, true); }

json::Value comp_blocks_as_triples(const json::Array& blocks) {
    return tuples(blocks, {"from_bar", "to_bar", "side"}, true);
}

json::Value params_as_pairs(const json::Object& params) {
    json::Array out;
    out.reserve(params.size());
    for (const auto& [name, value] : params) {
        json::Array pair;
        pair.push_back(json::Value(name));
        pair.push_back(value);
        out.push_back(json::Value(std::move(pair)));
    }
    return json::Value(std::move(out));
}

}  // namespace routes
