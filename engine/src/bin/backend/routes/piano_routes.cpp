/*
 * Turns a request to hear one note into a single live-note message for the engine. piano_route
 * matches the path; preview checks the numbers, finds the engine's number for the named track and
 * posts the event, handing the engine's reply back unchanged. The numbers are checked first, so a
 * bad value is refused before the track is looked up.
 */
#include "bin/backend/routes/piano_routes.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "bin/backend/routes/engine_routes.hpp"
#include "bin/backend/links/song_link.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace {

// The member as a whole number within [low, high]; fallback when absent.
std::optional<std::int64_t> whole(const json::Value& body, std::string_view key, std::int64_t fallback, std::int64_t low,
                                  std::int64_t high) {
    // Absent and null both give the fallback, which is not held to the range. An empty result
    // means a wrong type, a fraction such as 60.5 or a number out of bounds.
    const json::Value* v = body.get(key);
    if (v == nullptr || v->is_null()) return fallback;
    if (!v->is_number()) return std::nullopt;
    const double d = v->number().as_double();
    // The bounds are tested on the double, before the cast, because casting a value that does not
    // fit is undefined.
    if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(low) || d > static_cast<double>(high))
        return std::nullopt;
    return static_cast<std::int64_t>(d);
}

Reply bad_value(std::string_view key) {
    return failure(400, std::string(key) + " is out of range", "invalid_request");
}

Reply preview(std::string_view song, std::string_view track, std::string_view text) {
    const json::Value body = object_body(text);
    const auto pitch = whole(body, "pitch", -1, 0, 127);
    // The fallback -1 lies outside 0 to 127, so it can only mean that the pitch is missing.
    // Velocity and duration have usable defaults and need no such test.
    if (!pitch || *pitch < 0) return bad_value("pitch");
    const auto velocity = whole(body, "velocity", 100, 1, 127);
    if (!velocity) return bad_value("velocity");
    const auto duration = whole(body, "duration_ms", 600, 1, 10000);
    if (!duration) return bad_value("duration_ms");
    auto engine = engine_track(song, track);
    if (!engine) return std::move(engine.error());

    // One note on; the engine ends it after max_ms.
    json::Object event;
    event.push_unique("pitch", json::Value(json::Number::from_i64(*pitch)));
    event.push_unique("velocity", json::Value(json::Number::from_i64(*velocity)));
    event.push_unique("channel", json::Value(json::Number::from_i64(0)));
    event.push_unique("on", json::Value(true));
    json::Array events;
    events.push_back(json::Value(std::move(event)));
    json::Object notes;
    notes.push_unique("events", json::Value(std::move(events)));
    notes.push_unique("max_ms", json::Value(json::Number::from_i64(*duration)));
    return engine_answer("POST", "/track/" + std::to_string(*engine) + "/live_notes",
                         json::to_compact(json::Value(std::move(notes))));
}

}  // namespace

std::optional<Answer> piano_route(Standin&, const Call& call) {
    if (call.method != "POST") return std::nullopt;
    const auto p = path_pieces(call.path);
    // session/{song}/track/{track}/midi/preview
    if (p.size() != 6 || p[0] != "session" || p[2] != "track" || p[4] != "midi" || p[5] != "preview") return std::nullopt;
    if (p[1].empty() || p[3].empty()) return std::nullopt;
    return preview(p[1], p[3], call.body);
}

}  // namespace backend_standin
