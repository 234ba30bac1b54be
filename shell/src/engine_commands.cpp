/*
 * Turns calls on the live state into requests to the engine's control API, sent through the client
 * that state holds. Paths handed in by the caller pass route_refusal before anything is sent; the
 * other routes are put together here. Posted bodies are compact JSON, and each post carries a time
 * limit chosen for its kind of work. Live gain, track and insert changes drop the engine's reply
 * and answer with an empty value on success, while the other commands hand the reply back. Client
 * errors pass through as text.
 */
#include "engine_commands.hpp"

#include <charconv>
#include <cmath>

#include "json/write.hpp"

namespace engine_commands {

// The checks run in order and the first that fails supplies the text; an empty route already fails
// the first one.
std::optional<std::string> route_refusal(std::string_view route) {
    if (!route.starts_with('/')) return "the route must begin with \"/\": " + std::string(route);
    // Read as unsigned, bytes of 0x80 and up pass; as a signed char they would be negative and be
    // refused as control characters.
    for (unsigned char c : route) {
        if (c < 0x20 || c == 0x7F || c == ' ' || c == '#')
            return std::string("the route holds a space, a control character or \"#\"");
    }
    // Without a "?" the find gives npos and substr keeps the whole route. Dots in the query are
    // not looked at, so "/a?x=/../b" passes.
    std::string_view path = route.substr(0, route.find('?'));
    std::size_t start = 1;
    // In "/a/../b" the segments start at 1, 3 and 6, and the second is refused. Whole segments are
    // compared, so "/a..b" passes. A trailing slash leaves start equal to the size, where substr
    // still gives a valid empty segment.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return std::string("the route holds a \"..\" segment");
        start = end + 1;
    }
    return std::nullopt;
}

// The search covers the query too, so "/x?mode=batch" also gets the long limit.
std::chrono::milliseconds command_limit(std::string_view route) {
    return route.find("batch") != std::string_view::npos ? kBatchLimit : kCommandLimit;
}

std::expected<std::string, std::string> preview_route(std::uint32_t since, std::optional<std::int64_t> from_frame,
                                                      std::string_view channels) {
    // Only these three words reach the query, so the text needs no escaping.
    if (channels != "stereo" && channels != "1" && channels != "2")
        return std::unexpected("unknown capture channel: " + std::string(channels));
    std::string route = "/record/preview?since=" + std::to_string(since);
    // Presence is tested, not value: since 5, frame 0 and channel "1" give
    // "/record/preview?since=5&from_frame=0&channels=1".
    if (from_frame) route += "&from_frame=" + std::to_string(*from_frame);
    route += "&channels=" + std::string(channels);
    return route;
}

namespace {

commands::Outcome discard(std::expected<json::Value, std::string> r) {
    if (!r) return std::unexpected(r.error());
    return json::Value();
}

// The float's shortest decimal, as a double; null when not finite.
json::Value f32_value(float f) {
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(f)) return json::Value();
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
    // Going through text keeps the short form: 0.1f widened directly would be 0.10000000149011612,
    // but its shortest decimal "0.1" reads back as the double 0.1.
    double d = 0;
    std::from_chars(buf, end, d);
    return json::Value(d);
}

json::Value opt_value(const std::optional<float>& v) { return v ? f32_value(*v) : json::Value(); }
json::Value opt_value(const std::optional<bool>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

commands::Outcome transport_state(live::LiveState& s) { return s.client.get("/transport/state"); }

commands::Outcome transport_query(live::LiveState& s, std::string_view path) {
    if (auto refused = route_refusal(path)) return std::unexpected(*refused);
    return s.client.get(path);
}

commands::Outcome transport_command(live::LiveState& s, std::string_view path, const json::Value& body) {
    if (auto refused = route_refusal(path)) return std::unexpected(*refused);
    return s.client.post(path, json::to_compact(body), command_limit(path));
}

commands::Outcome studio_edit(live::LiveState& s, const std::optional<std::string>& song, const json::Value& edit) {
    // The "song" key is sent even without a song, holding an empty value.
    json::Object o;
    o.push_unique("song", song ? json::Value(*song) : json::Value());
    o.push_unique("edit", edit);
    return s.client.post("/session/edit_by_song", json::to_compact(json::Value(std::move(o))), kEditLimit);
}

commands::Outcome live_capture_preview(live::LiveState& s, std::uint32_t since, std::optional<std::int64_t> from_frame,
                                       std::string_view channels) {
    auto route = preview_route(since, from_frame, channels);
    if (!route) return std::unexpected(route.error());
    return s.client.get(*route);
}

commands::Outcome live_master(live::LiveState& s, float gain_db) {
    json::Object o;
    o.push_unique("gain_db", f32_value(gain_db));
    return discard(s.client.post("/master/gain", json::to_compact(json::Value(std::move(o))), kLiveLimit));
}

commands::Outcome live_track(live::LiveState& s, std::uint32_t track, std::optional<float> gain_db,
                             std::optional<float> pan, std::optional<bool> mute, std::optional<bool> solo) {
    // All four keys go out on each call, those not given as null. A gain or pan that is not finite
    // also becomes null, so the engine cannot tell it from one left out.
    json::Object o;
    o.push_unique("gain_db", opt_value(gain_db));
    o.push_unique("pan", opt_value(pan));
    o.push_unique("mute", opt_value(mute));
    o.push_unique("solo", opt_value(solo));
    return discard(s.client.post("/track/" + std::to_string(track), json::to_compact(json::Value(std::move(o))),
                                 kLiveLimit));
}

commands::Outcome live_insert(live::LiveState& s, std::uint32_t track, std::string_view insert_id,
                              std::string_view param, double value) {
    json::Object o;
    o.push_unique("param", json::Value(param));
    // Already a double, so it skips the decimal round trip the float settings take.
    o.push_unique("value", json::Value(value));
    return discard(s.client.post(live::insert_route(track, insert_id) + "/param",
                                 json::to_compact(json::Value(std::move(o))), kLiveLimit));
}

}  // namespace engine_commands
