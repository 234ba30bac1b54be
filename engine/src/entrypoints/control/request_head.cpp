/*
 * Looks up headers and splits the target of a request. The results are views into the head's own
 * strings, so they hold only while it lives unchanged.
 */
#include "entrypoints/control/request_head.hpp"

namespace control {

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only A to Z are folded; other bytes must match exactly, whatever the locale.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals_ascii(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

std::string_view RequestHead::path() const {
    std::string_view t = target;
    // Without a "?" find gives npos and substr keeps the whole target.
    return t.substr(0, t.find('?'));
}

std::string_view RequestHead::query() const {
    std::string_view t = target;
    std::size_t q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

}  // namespace control
