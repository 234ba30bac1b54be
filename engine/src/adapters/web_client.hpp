#pragma once
// A small HTTP client (Boost.Beast, OpenSSL): one request over HTTPS with the
// system's trust store, peer verification and host-name checks; plain HTTP
// only to a loopback host, for local servers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web_client {

struct Url {
    bool tls = true;
    std::string host;  // without brackets
    std::uint16_t port = 443;
    std::string target;  // path and query, at least "/"
};

// The hosts plain http may reach.
enum class PlainHttp {
    loopback_ip,            // a loopback IP address
    loopback_or_localhost,  // "localhost", "::1" or an IPv4 loopback address
};

enum class UrlFault { not_valid, not_absolute, scheme, user_info, host, no_host, port, plain_http };

struct UrlError {
    UrlFault fault;
    std::string part;  // the scheme of `scheme`, the host of `plain_http`, else empty
};

// "https://host[:port]/..." or "http://<loopback>[:port]/..."; user
// information is refused, a fragment dropped.
std::expected<Url, UrlError> parse_url(std::string_view text, PlainHttp plain);

struct Request {
    std::string method = "GET";
    // Sent after Host and before "Connection: close".
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // sent with its Content-Length
    std::size_t body_limit = 1 << 20;
    // Applies to each step: resolve, connect, handshake, send, every read.
    std::chrono::milliseconds step_limit = std::chrono::seconds(30);
    std::string too_large = "the answer is too large";  // the error of a body over body_limit
};

struct Reply {
    unsigned status = 0;
    std::string body;
};

// The error names the failing step ("resolve <host>", "connect",
// "tls handshake", "send", "read") or is the request's `too_large`.
std::expected<Reply, std::string> send(const Url& url, const Request& request);

}  // namespace web_client
