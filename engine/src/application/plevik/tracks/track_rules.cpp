/*
 * Checks names and track settings against fixed limits without touching the document. A passing
 * value is handed back or simply accepted; a failing one becomes a refusal with a message key and
 * parameters for the text. Names are judged by code point after UTF-8 decoding, and folder names
 * are normalised before they go through the same name check.
 */
#include "application/plevik/tracks/track_rules.hpp"

#include "application/plevik/core/context.hpp"
#include "json/utf8.hpp"

namespace plevik {

namespace {
// Lower case only: an accented capital such as É is not a name character.
constexpr std::u32string_view kAccented = U"àâäéèêëîïôöùûüç";

RefusalDto refusal(std::string key, json::Object params) { return session_refusal(std::move(key), std::move(params)); }
}  // namespace

bool is_name_char(char32_t c, bool inner) {
    if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'-' || c == U'_')
        return true;
    if (kAccented.find(c) != std::u32string_view::npos) return true;
    return inner && c == U' ';
}

bool is_valid_name(std::string_view name) {
    const std::u32string chars = utf8::decode(name);
    // Counts code points, not bytes: forty é take 80 bytes and still pass.
    const std::size_t n = chars.size();
    if (n == 0 || n > 40) return false;
    // For a one-character name front and back are the same character, and the loop below does not
    // run.
    if (!is_name_char(chars.front(), false) || !is_name_char(chars.back(), false)) return false;
    for (std::size_t i = 1; i + 1 < n; ++i)
        if (!is_name_char(chars[i], true)) return false;
    return true;
}

std::expected<void, RefusalDto> check_name(std::string_view name, std::string_view what) {
    if (is_valid_name(name)) return {};
    json::Object params;
    params.push_unique("what", json::Value(what));
    params.push_unique("name", json::Value(name));
    return std::unexpected(refusal("session.invalid_name", std::move(params)));
}

std::expected<std::string, RefusalDto> check_folder_name(std::string_view folder) {
    std::u32string joined;
    bool gap = false;
    for (char32_t c : utf8::decode(folder)) {
        if (utf8::is_space(c)) {
            // A gap is only remembered here and written before the next visible character. Leading
            // space is dropped because joined is still empty, trailing space because nothing
            // follows: "  My   Band " becomes "My Band".
            gap = !joined.empty();
            continue;
        }
        if (gap) joined += U' ';
        gap = false;
        joined += c;
    }
    std::string normalised = utf8::encode(joined);
    // Must return before check_name, which refuses an empty name.
    if (normalised.empty()) return normalised;
    if (auto ok = check_name(normalised, "track folder"); !ok) return std::unexpected(ok.error());
    return normalised;
}

std::expected<std::string, RefusalDto> check_track_kind(std::string_view kind) {
    if (kind == "audio" || kind == "instrument" || kind == "bus") return std::string(kind);
    json::Object params;
    params.push_unique("kind", json::Value(kind));
    params.push_unique("known", json::Value("audio, instrument, bus"));
    return std::unexpected(refusal("session.track_kind_invalid", std::move(params)));
}

std::expected<void, RefusalDto> check_track_color(std::string_view color) {
    // The length test comes first so that color[6] exists. "track-8" passes, "track-9" and
    // "track-10" do not, and an empty colour is accepted.
    if (color.empty() || (color.size() == 7 && color.starts_with("track-") && color[6] >= '1' && color[6] <= '8'))
        return {};
    json::Object params;
    params.push_unique("color", json::Value(color));
    return std::unexpected(refusal("session.track_color_invalid", std::move(params)));
}

std::expected<std::int64_t, RefusalDto> check_input_channel(std::int64_t input) {
    // Zero is refused here, so a caller that gives 0 a meaning has to test for it beforehand.
    if (input >= 1 && input <= 16) return input;
    json::Object params;
    params.push_unique("max", json::Value(16));
    return std::unexpected(refusal("session.input_range", std::move(params)));
}

std::expected<std::int64_t, RefusalDto> check_track_channel(std::int64_t channel) {
    if (channel >= 0 && channel <= 2) return channel;
    json::Object params;
    params.push_unique("channel", json::Value(channel));
    return std::unexpected(refusal("session.track_channel_invalid", std::move(params)));
}

std::expected<std::int64_t, RefusalDto> check_track_channels(std::int64_t channels) {
    if (channels == 1 || channels == 2) return channels;
    json::Object params;
    params.push_unique("channels", json::Value(channels));
    return std::unexpected(refusal("session.track_channels_invalid", std::move(params)));
}

}  // namespace plevik
