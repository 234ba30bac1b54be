#pragma once
// The checks at the front door: the local-host rule, the token check of
// token clients, the host and origin check of browsers, and the per-run
// browser key that browsers must present on the API paths.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/engine_token.hpp"
#include "entrypoints/control/api_error.hpp"
#include "entrypoints/control/request_head.hpp"

namespace auth {

// Whether a Host value or an Origin authority names this machine.
bool is_local_host(std::string_view text);

// Equal bytes, compared without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b);

using Check = std::expected<void, control::ControlApiError>;

// X-Engine-Token equal to token, a local Host and no Origin.
Check check_engine_token(const control::RequestHead& head, std::string_view token);

// A local Host; for unsafe methods an Origin matching the Host and no
// cross-site fetch.
Check check_browser_request(const control::RequestHead& head);

// The header a page sends its key in. The key never travels in a cookie:
// cookies are not scoped to a port, so any server on this host would get it.
inline constexpr std::string_view kPageKeyHeader = "X-Corvane-Key";

// A WebSocket, which cannot send headers of its own, offers
// "corvane-key.<key>" among its subprotocols, next to kSocketProtocol,
// the one the server selects.
inline constexpr std::string_view kSocketKeyPrefix = "corvane-key.";
inline constexpr std::string_view kSocketProtocol = "corvane";

// The key the request carries: its first X-Corvane-Key header, else on a
// WebSocket upgrade the "corvane-key." subprotocol of its first
// Sec-WebSocket-Protocol header. Cookies are never read.
std::optional<std::string_view> sent_page_key(const control::RequestHead& head);

// The request carries the key, or its first X-Engine-Token is the token.
bool has_browser_key(const control::RequestHead& head, std::string_view key, std::string_view token);

}  // namespace auth
