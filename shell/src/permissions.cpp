/*
 * Decides whether a call coming from a page is let through. Both public checks first look the name
 * up in their own table, then share check_page for the window label and the page's origin. The
 * first test that fails picks the Verdict, so later ones are not reached. The tables are constant
 * and nothing here keeps state between calls.
 */
#include "permissions.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace permissions {

std::span<const CommandGrant> granted_commands() { return {kGrantedCommands, kGrantedCommandCount}; }

std::optional<std::string_view> permission_of(std::string_view command) {
    auto all = granted_commands();
    // Binary search relies on the table's byte order; an entry out of place could be missed and
    // its command refused.
    auto it = std::lower_bound(all.begin(), all.end(), command,
                               [](const CommandGrant& g, std::string_view c) { return g.command < c; });
    // lower_bound stops at the first entry not below the command: looking for "b" among "a" and
    // "c" lands on "c", hence the equality test.
    if (it == all.end() || it->command != command) return std::nullopt;
    return it->permission;
}

bool label_allowed(std::string_view label) {
    for (std::size_t i = 0; i < kWindowPatternCount; ++i) {
        // "main*" takes "main" as well as "main-2", and a lone "*" takes every label.
        std::string_view p = kWindowPatterns[i];
        if (p.ends_with('*') ? label.starts_with(p.substr(0, p.size() - 1)) : label == p) return true;
    }
    return false;
}

std::string engine_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::optional<std::string> origin_of(std::string_view url) {
    std::string text(url);
    GError* error = nullptr;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (uri == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::optional<std::string> out;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    if (scheme != nullptr && host != nullptr && *host != '\0') {
        // GLib's strings belong to uri, so they are copied before it is released below.
        std::string s(scheme), h(host);
        std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
        std::ranges::transform(h, h.begin(), [](unsigned char c) { return std::tolower(c); });
        int port = g_uri_get_port(uri);
        // GLib gives -1 for a URL without a port. Mapping the default port to the same value makes
        // both spellings equal, while port 80 on https is kept.
        if ((s == "http" && port == 80) || (s == "https" && port == 443)) port = -1;
        out = s + "://" + h + (port >= 0 ? ":" + std::to_string(port) : std::string());
    }
    g_uri_unref(uri);
    return out;
}

// Only url is normalised. origin is compared as it stands and must already have the form origin_of
// gives, as engine_origin's result does.
bool same_origin(std::string_view url, std::string_view origin) {
    auto o = origin_of(url);
    return o && *o == origin;
}

namespace {

Verdict check_page(std::string_view label, std::string_view page_url, std::string_view allowed_origin) {
    if (!label_allowed(label)) return Verdict::label;
    if (!same_origin(page_url, allowed_origin)) return Verdict::origin;
    return Verdict::allowed;
}

}  // namespace

Verdict check_command(std::string_view command, std::string_view label, std::string_view page_url,
                      std::string_view allowed_origin) {
    if (!permission_of(command)) return Verdict::command;
    return check_page(label, page_url, allowed_origin);
}

Verdict check_window_right(std::string_view right, std::string_view label, std::string_view page_url,
                           std::string_view allowed_origin) {
    std::span<const std::string_view> rights(kWindowRights, kWindowRightCount);
    // A linear search, so unlike the commands this table needs no order.
    if (std::ranges::find(rights, right) == rights.end()) return Verdict::command;
    return check_page(label, page_url, allowed_origin);
}

}  // namespace permissions
