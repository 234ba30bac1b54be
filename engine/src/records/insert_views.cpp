#include "records/insert_views.hpp"

#include "json/utf8.hpp"

#include <cstdio>

namespace control {

namespace {

// The code point at s[i] (advancing i), or the byte itself when the text is
// not UTF-8 there.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
    if (extra <= 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
        ++i;
        return b;
    }
    std::uint32_t cp = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((c >> 6) != 0x2) {
            ++i;
            return b;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

// Between double quotes, with the quote and backslash escaped and the
// unprintable characters (controls, DEL, the C1 controls) written as escapes.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const std::uint32_t cp = next_code_point(s, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    utf8::append(out, static_cast<char32_t>(cp));
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string editor_key_text(const EditorKey& key) {
    if (const auto* insert = std::get_if<InsertEditorKey>(&key))
        return "Insert { track: " + std::to_string(insert->track) + ", insert: " + quoted(insert->insert) + " }";
    return "Instrument(" + std::to_string(std::get<InstrumentEditorKey>(key).track) + ")";
}

}  // namespace control
