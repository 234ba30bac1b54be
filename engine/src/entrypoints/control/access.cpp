/*
 * Decides from a request's head alone whether it may pass, for token clients and for browsers.
 * Both checks rest on is_local_host, and both secrets are compared through same_secret. A refusal
 * is returned as a ControlApiError with its own status and code, and the first rule broken decides
 * which one the client sees. The browser key is a separate question, answered by has_browser_key
 * with the help of sent_page_key.
 */
#include "entrypoints/control/access.hpp"



#include "config/engine_token.hpp"
#include "json/utf8.hpp"

namespace auth {
namespace {

std::string_view trim_unicode(std::string_view s) {
    // The usual case: an ASCII character that is no space at each end.
    auto plain = [](char c) { return static_cast<unsigned char>(c) < 0x80 && !utf8::is_space(static_cast<char32_t>(c)); };
    if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
    // Spaces are recognised per code point but the result is cut from the original bytes, so each
    // space is encoded again to learn its length in bytes.
    std::u32string chars = utf8::decode(s);
    // Only the ends matter: count the bytes of leading and trailing spaces.
    std::size_t front = 0, back = 0;
    std::size_t i = 0;
    while (i < chars.size() && utf8::is_space(chars[i])) {
        std::string one;
        utf8::append(one, chars[i]);
        front += one.size();
        ++i;
    }
    // Text made of spaces alone ends here; past this point a non-space character stops the
    // backward loop.
    if (i == chars.size()) return {};
    std::size_t j = chars.size();
    while (j > i && utf8::is_space(chars[j - 1])) {
        std::string one;
        utf8::append(one, chars[j - 1]);
        back += one.size();
        --j;
    }
    return s.substr(front, s.size() - front - back);
}

bool is_safe_method(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

control::ControlApiError error(std::uint16_t status, std::string_view code, std::string_view message) {
    return control::api_error(status, code, message);
}

}  // namespace

// Drops the port before comparing: "[::1]:47616" gives "::1" and "localhost:47616" gives
// "localhost". An IPv6 address without brackets is cut at its first colon, so a bare "::1" leaves
// an empty host and is refused.
bool is_local_host(std::string_view text) {
    std::string_view t = trim_unicode(text);
    std::string_view host;
    if (std::size_t close = t.find(']'); close != std::string_view::npos) {
        host = close == 0 ? t : t.substr(1, close - 1);
    } else {
        host = t.substr(0, t.find(':'));
    }
    if (host.empty()) return false;
    for (std::string_view local : {"localhost", "127.0.0.1", "::1", "0:0:0:0:0:0:0:1"})
        if (control::iequals_ascii(host, local)) return true;
    return false;
}

bool same_secret(std::string_view a, std::string_view b) {
    std::size_t n = a.size() > b.size() ? a.size() : b.size();
    // Starting from the lengths keeps "ab" and "ab" plus a zero byte apart, since the loop pads
    // the shorter one with zeros.
    std::size_t diff = a.size() ^ b.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<std::size_t>(x ^ y);
    }
    return diff == 0;
}

// The token is tested first, so a client without it gets 401 whatever its Host or Origin.
Check check_engine_token(const control::RequestHead& head, std::string_view token) {
    auto sent = head.header("X-Engine-Token");
    if (!sent || !same_secret(*sent, token)) return std::unexpected(error(401, "unauthorized", "invalid engine token"));
    auto host = head.header("Host");
    if (!host) return std::unexpected(error(400, "invalid_host", "Host header is required"));
    if (!is_local_host(*host)) return std::unexpected(error(400, "invalid_host", "the Host must be local"));
    if (head.header("Origin")) return std::unexpected(error(403, "origin_forbidden", "browser origins are refused"));
    return {};
}

Check check_browser_request(const control::RequestHead& head) {
    // A missing Host becomes an empty one, which is_local_host refuses.
    std::string_view host = head.header("Host").value_or(std::string_view());
    if (!is_local_host(host)) return std::unexpected(error(400, "web.host", "Host not allowed"));
    if (is_safe_method(head.method)) return {};
    auto site = head.header("Sec-Fetch-Site");
    bool cross_site = site && *site == "cross-site";
    bool acceptable = !cross_site;
    if (auto origin = head.header("Origin")) {
        std::size_t sep = origin->find("://");
        // An Origin without a scheme, such as "null", cannot be matched to the Host. With no
        // Origin header at all, Sec-Fetch-Site alone decides.
        if (sep == std::string_view::npos) {
            acceptable = false;
        } else {
            std::string_view rest = origin->substr(sep + 3);
            std::string_view authority = rest.substr(0, rest.find("://"));
            authority = authority.substr(0, authority.find('/'));
            acceptable = acceptable && is_local_host(authority) &&
                         control::iequals_ascii(authority, trim_unicode(host));
        }
    }
    if (!acceptable) return std::unexpected(error(403, "web.origin", "Origin not allowed"));
    return {};
}

std::optional<std::string_view> sent_page_key(const control::RequestHead& head) {
    if (auto sent = head.header(kPageKeyHeader)) return sent;
    auto upgrade = head.header("Upgrade");
    if (!upgrade || !control::iequals_ascii(*upgrade, "websocket")) return std::nullopt;
    auto offered = head.header("Sec-WebSocket-Protocol");
    if (!offered) return std::nullopt;
    std::string_view rest = *offered;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view one = rest.substr(0, comma);
        while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
        // The offer "corvane, corvane-key.abc" yields "abc" from its second entry; the first entry
        // with the prefix wins.
        if (one.starts_with(kSocketKeyPrefix)) return one.substr(kSocketKeyPrefix.size());
        // Without this break, comma + 1 would wrap to 0 and the last entry would be read forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

// A wrong engine token is not final, as the page key is still tried. An empty key matches nothing,
// or an empty header would pass for it.
bool has_browser_key(const control::RequestHead& head, std::string_view key, std::string_view token) {
    if (auto sent = head.header("X-Engine-Token"); sent && same_secret(*sent, token)) return true;
    auto sent = sent_page_key(head);
    return sent && !key.empty() && same_secret(*sent, key);
}

}  // namespace auth
