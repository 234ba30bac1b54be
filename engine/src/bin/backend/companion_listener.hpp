#pragma once
// The companion listener, opened only when CORVANE_COMPANION_LISTEN names
// <address>:<port>: a second listener for a phone on the network. It serves
// companion.html, the files that page loads, the note socket and the
// companion's own /api operations (relayed to the engine with its token,
// which never leaves the backend), and nothing else.
//
// A phone pairs on purpose: the listener's 128-bit random token, written
// with the page's address to companion.json (0600) beside engine.json and
// never logged, is given once as ?pair=<token>, which sets the HttpOnly
// cookie corvane_companion. Every request then needs that cookie (401
// unauthorized), a Host naming the listener (400 web.host) and, on
// upgrades and methods other than GET and HEAD, an Origin of the listener
// itself (403 web.origin); other paths answer 404.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bin/backend/backend.hpp"
#include "entrypoints/control/request_head.hpp"

namespace backend_standin {

inline constexpr std::string_view kCompanionCookie = "corvane_companion";
// Connections one address may keep open on the phone's listener.
inline constexpr std::size_t kCompanionConnectionsPerPeer = 32;

struct CompanionAddress {
    std::string address;  // as given: an IPv4 address, or an IPv6 one without brackets
    std::uint16_t port = 0;
    bool v6 = false;
};

// "<IPv4>:<port>" or "[<IPv6>]:<port>", port 0..65535 (0: any free port).
// The unspecified addresses are refused: the phone needs one to reach.
std::expected<CompanionAddress, std::string> parse_companion_address(std::string_view text);

// Host:port as the phone's browser names it ("[...]" around IPv6).
std::string authority_of(const CompanionAddress& at);

// 16 random bytes (OpenSSL) as 32 lowercase hex digits.
std::string pairing_token();

// Writes {"url": ..., "token": ...} to file through a 0600 temporary sibling.
std::expected<void, std::string> write_companion_record(const std::filesystem::path& file, std::string_view url,
                                                        std::string_view token);

// The first Cookie header holds corvane_companion=<token>.
bool holds_companion_cookie(const control::RequestHead& head, std::string_view token);

// What a listener request may reach, by method and path (path without any query).
enum class CompanionPath { page, asset, api, socket, none };
CompanionPath companion_path_kind(std::string_view method, std::string_view path);

// Whether a /session/edit body is one the companion may send: the session
// read (`read` `info`), a track's `configure`, `master_gain`, or MIDI `content`.
bool companion_edit_allowed(std::string_view body);

// Binds the listener, writes companion.json beside the discovery file and
// serves with four workers on threads of their own. Why it cannot, else.
std::expected<CompanionAddress, std::string> start_companion_listener(Standin& standin, const CompanionAddress& at);

}  // namespace backend_standin
