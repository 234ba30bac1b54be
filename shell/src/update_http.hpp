#pragma once
// The updater's HTTP client (Boost.Beast, OpenSSL): GET over HTTPS with the
// system's trust store and host-name checks; plain HTTP only to a loopback
// host, for local servers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace updates {

struct Url {
    bool tls = true;
    std::string host;  // without brackets
    std::uint16_t port = 443;
    std::string target;  // path and query, at least "/"
};

// "https://host[:port]/..." or "http://<loopback>[:port]/..."; the error
// names what is wrong.
std::expected<Url, std::string> parse_url(std::string_view text);

struct HttpReply {
    unsigned status = 0;
    std::string body;
};

// One GET; the time limit applies to each step (resolve, connect, handshake,
// send, every read). A body longer than body_limit is an error.
std::expected<HttpReply, std::string> http_get(const Url& url, std::size_t body_limit,
                                               std::chrono::milliseconds step_limit = std::chrono::seconds(30));

}  // namespace updates
