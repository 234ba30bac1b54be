#pragma once
// The updater's HTTP client: GET over HTTPS with the system's trust store and
// host-name checks; plain HTTP only to a loopback host, for local servers.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "adapters/web_client.hpp"

namespace updates {

using Url = web_client::Url;
using HttpReply = web_client::Reply;

// "https://host[:port]/..." or "http://<loopback>[:port]/..." (localhost
// counts as loopback); the error names what is wrong.
std::expected<Url, std::string> parse_url(std::string_view text);

// One GET; the time limit applies to each step (resolve, connect, handshake,
// send, every read). A body longer than body_limit is an error.
std::expected<HttpReply, std::string> http_get(const Url& url, std::size_t body_limit,
                                               std::chrono::milliseconds step_limit = std::chrono::seconds(30));

}  // namespace updates
