/*
 * Validates the text and numbers that track edits bring in and builds the refusals for bad ones.
 * Names arrive as UTF-8 and are decoded to code points, so length and letters are judged per
 * character; folder names are encoded back once their spacing is normalised. A check hands back
 * the accepted value, or nothing for names and colours, and otherwise a refusal whose key names
 * the broken rule. No state is kept and no document is touched, so callers may run the checks in
 * whatever order suits them.
 */
#include "application/plevik/track_rules.hpp"

#include "application/plevik/context.hpp"

namespace plevik {

namespace {
// Beyond ASCII, only these lower-case letters pass, one code point each: "é" is accepted, while
// "É" or an "e" followed by a combining accent is not.
constexpr std::u32string_view kAccented = U"àâäéèêëîïôöùûüç";

RefusalDto refusal(std::string key, json::Object params) { return session_refusal(std::move(key), std::move(params)); }
}  // namespace

// Decoding can't fail: a byte that doesn't begin a valid sequence becomes one U+FFFD and reading
// resumes at the next byte. A text cut off after E2 82 thus ends in two U+FFFD. is_name_char
// rejects that character, so malformed input can't pass is_valid_name.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // C0 and C1 could only begin overlong forms, and F5 upward lies past U+10FFFF, so they get
        // length 0 just like stray continuation bytes.
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                                  : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        // The shift keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. For "é", C3 A9, that leaves 3, and the loop makes 3 << 6 | 0x29 = 0xE9.
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Some bad sequences show only in the finished value: E0 80 80 yields 0, an overlong form,
        // and ED A0 80 yields the surrogate D800.
        if (!ok || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_name_char(char32_t c, bool inner) {
    if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'-' || c == U'_')
        return true;
    if (kAccented.find(c) != std::u32string_view::npos) return true;
    return inner && c == U' ';
}

bool is_valid_name(std::string_view name) {
    const std::u32string chars = decode_utf8(name);
    const std::size_t n = chars.size();
    // The limit counts code points, not bytes, so forty "é" still fit although they take 80 bytes.
    if (n == 0 || n > 40) return false;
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

std::string encode_utf8(std::u32string_view chars) {
    std::string out;
    for (char32_t cp : chars) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Blank input succeeds with an empty string rather than a refusal, so a caller that needs a name
// must test for it, as the folder rename does.
std::expected<std::string, RefusalDto> check_folder_name(std::string_view folder) {
    std::u32string joined;
    bool gap = false;
    for (char32_t c : decode_utf8(folder)) {
        if (is_unicode_space(c)) {
            // A space is only remembered here and written once another character follows, which
            // drops leading and trailing ones: "  Lead   Vox " becomes "Lead Vox".
            gap = !joined.empty();
            continue;
        }
        if (gap) joined += U' ';
        gap = false;
        joined += c;
    }
    std::string normalised = encode_utf8(joined);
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
    // The length test has to precede color[6]. An empty colour is accepted as well as "track-1" to
    // "track-8".
    if (color.empty() || (color.size() == 7 && color.starts_with("track-") && color[6] >= '1' && color[6] <= '8'))
        return {};
    json::Object params;
    params.push_unique("color", json::Value(color));
    return std::unexpected(refusal("session.track_color_invalid", std::move(params)));
}

// Refuses 0, although add_track stores 0 as the input of a track that has none.
std::expected<std::int64_t, RefusalDto> check_input_channel(std::int64_t input) {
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
