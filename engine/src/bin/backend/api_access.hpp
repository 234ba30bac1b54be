#pragma once
// Who may use the stand-in's /api paths. A browser must hold the browser key
// cookie or the engine token of the engine now published, as on the engine's
// own port. Local programs of our own user that are no browser (the engine's
// relay, which checked the key and drops cookies; the shell's notice) reach
// it without: their socket's owner is read from the kernel's table of TCP
// sockets, never taken from what the request says.

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "entrypoints/control/request_head.hpp"

namespace backend_standin {

// The first Cookie carries corvane_browser=<key of the token>, or
// X-Engine-Token is the token. False without a token.
bool holds_key(const control::RequestHead& head, std::string_view token);

// A browser always names itself (User-Agent) and most send fetch metadata,
// an Origin, a Referer or cookies; the relay and the shell send none of these.
bool looks_like_browser(const control::RequestHead& head);

// The user owning the other end of a loopback TCP connection accepted on fd.
std::optional<uid_t> peer_uid(int fd);

}  // namespace backend_standin
