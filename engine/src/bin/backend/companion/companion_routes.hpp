#pragma once
// The phone companion's note socket, /api/companion/midi: a WebSocket whose
// text frames name the song and track to play (`target`), notes (`on`,
// `off`) and round-trip probes (`ping`). Notes go to the engine's
// /track/{n}/live_notes, n the track's place in the session counted from 1. Only well-formed
// messages of those four kinds reach the engine; the notes a socket still
// holds when it closes, or when its target changes, are ended by us.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bin/backend/backend.hpp"
#include "entrypoints/control/http_server.hpp"

namespace backend_standin {

inline constexpr std::string_view kCompanionSocketPath = "/api/companion/midi";
// Longer text messages are dropped unread.
inline constexpr std::size_t kCompanionFrameLimit = 4096;

struct PingMessage {
    double t = 0;
};
struct TargetMessage {
    std::string song;
    std::string track;
};
struct NoteOnMessage {
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
};
struct NoteOffMessage {
    std::uint8_t pitch = 0;
};
using CompanionMessage = std::variant<PingMessage, TargetMessage, NoteOnMessage, NoteOffMessage>;

// One text frame read: a JSON object whose `type` is ping (number `t`),
// target (texts `song`, `track`), on (whole `pitch` 0..127 and `velocity`
// 1..127) or off (whole `pitch` 0..127). None for anything else.
std::optional<CompanionMessage> read_companion_message(std::string_view text);

// The engine body of one note: {"events":[{pitch, velocity, channel 0, on}], "max_ms"}.
std::string live_note_body(std::uint8_t pitch, std::uint8_t velocity, bool on);

// Whether the head asks for a WebSocket upgrade.
bool is_socket_upgrade(const control::RequestHead& head);

// The Origin of head is http:// or https:// followed by exactly authority
// (ASCII case ignored).
bool origin_is(const control::RequestHead& head, std::string_view authority);

// Serves the socket on a thread of its own over the taken-over connection,
// once its Origin is the page's own (authority: the Host the page was
// loaded from); else answers 403 web.origin. Logs the request's line.
// hold is kept until the socket's thread ends.
void serve_companion_socket(Standin& standin, const control::RequestHead& head, control::RawConnection connection,
                            std::string_view authority, std::shared_ptr<void> hold = {});

// A plain request on the socket's path: 400, an upgrade is expected.
std::optional<Answer> companion_route(Standin& standin, const Call& call);

}  // namespace backend_standin
