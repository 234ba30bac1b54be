#pragma once
// The companion listener, opened only when CORVANE_COMPANION_LISTEN names
// <address>:<port>: a second listener for a phone on the network. It serves
// companion.html, the files that page loads, the note socket and the
// companion's own /api operations (relayed to the engine with its token,
// which never leaves the backend), and nothing else.
//
// A phone pairs on purpose: a one-time code (128 random bits, good for
// kCodeLife), written with the page's address (#pair=<code>) to
// companion.json (0600) beside engine.json and never logged, is exchanged
// once by the page, POST /api/companion/pair {"code"}, for the phone's own
// secret, which it sends in the X-Corvane-Key header (on the socket, as its
// "corvane-key." subprotocol). The studio asks for a new code with POST
// /api/companion/pairing and forgets every paired phone with POST
// /api/companion/forget on its own port. Every request needs a Host naming
// the listener (400 web.host) and, on upgrades and methods other than GET
// and HEAD, an Origin of the listener itself (403 web.origin); all but the
// page and its files need a paired phone's secret (401 unauthorized); the
// companion's routes take only the members its page sends; other paths
// answer 404.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bin/backend/backend.hpp"
#include "entrypoints/control/request_head.hpp"

namespace backend_standin {

inline constexpr std::string_view kPairPath = "/api/companion/pair";
// Connections one address may keep open on the phone's listener.
inline constexpr std::size_t kCompanionConnectionsPerPeer = 32;
// Note sockets (a thread each) one paired phone, and all phones, hold open
// at once; beyond them an upgrade is answered 503 busy.
inline constexpr int kSocketsPerPhone = 8;
inline constexpr int kCompanionSockets = 24;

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

// Writes {"url": ..., "code": ...} to file through a 0600 temporary sibling.
std::expected<void, std::string> write_companion_record(const std::filesystem::path& file, std::string_view url,
                                                        std::string_view code);

// What a listener request may reach, by method and path (path without any query).
enum class CompanionPath { page, asset, api, socket, pair, none };
CompanionPath companion_path_kind(std::string_view method, std::string_view path);

// Whether a /session/edit body is one the companion's page sends: the
// session read (`read` `info`), a track's `configure` of gain, pan, mute or
// solo, `master_gain`, or MIDI `content`, each with no other member.
bool companion_edit_allowed(std::string_view body);

// Whether a POST body to an api route (path after "/api") holds only the
// members the companion's page sends there: a pass of a song alone (no
// armed track, no input), the click, a locate, a live gain or pan, the
// master gain, the preferences, a meter reset, or an allowed edit.
bool companion_body_allowed(std::string_view api_path, std::string_view body);

// The studio's own routes for the listener: POST /companion/pairing (a new
// code in place of any unused one: {"url", "expires_in_s"}, also written to
// companion.json) and POST /companion/forget (no phone stays paired: {});
// 404 companion.not_listening without a listener.
std::optional<Answer> pairing_route(Standin& standin, const Call& call);

// Binds the listener, writes companion.json beside the discovery file and
// serves with four workers on threads of their own. Why it cannot, else.
std::expected<CompanionAddress, std::string> start_companion_listener(Standin& standin, const CompanionAddress& at);

}  // namespace backend_standin
