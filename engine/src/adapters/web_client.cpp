/*
 * Splits a URL into its parts and sends one HTTP request to it, blocking the caller until the
 * reply is whole or a step fails. send creates an io_context, send_on resolves and connects, with
 * a TLS handshake for https, and exchange writes the request and reads the reply. run_step drives
 * each asynchronous operation to its end before the next one starts, so the code reads top to
 * bottom. The loopback rule for plain http is applied in parse_url, so the Url handed to send
 * should come from there.
 */
#include "adapters/web_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>

namespace web_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

bool loopback_host(std::string_view host, PlainHttp plain) {
    error_code ec;
    if (plain == PlainHttp::loopback_ip) {
        auto address = asio::ip::make_address(std::string(host), ec);
        return !ec && address.is_loopback();
    }
    if (host == "localhost" || host == "::1") return true;
    auto address = asio::ip::make_address_v4(std::string(host), ec);
    return !ec && address.is_loopback();
}

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values other than EOF, so the characters go in as unsigned
    // char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::unexpected<UrlError> fault(UrlFault f, std::string part = {}) { return std::unexpected(UrlError{f, std::move(part)}); }

// Runs one asynchronous step to its end on ioc.
template <class Start>
error_code run_step(asio::io_context& ioc, Start&& start) {
    // Keeps this value if the handler never runs, so an operation that was not completed reads as
    // an error and not as success.
    error_code result = asio::error::would_block;
    // Handlers also receive byte counts or endpoints; these are dropped, and a step that needs
    // them must save them itself. Capturing result by reference works because run() below returns
    // before it goes out of scope.
    start([&result](error_code ec, auto&&...) { result = ec; });
    // Once run() has used up its work the context counts as stopped; without a restart the next
    // step's run() would return at once.
    ioc.restart();
    ioc.run();
    return result;
}

std::string step_error(std::string_view step, const error_code& ec) {
    if (ec == beast::error::timeout) return std::string(step) + ": timed out";
    return std::string(step) + ": " + ec.message();
}

// Works on both the plain and the TLS stream: get_lowest_layer reaches the TCP stream that owns
// the timer in either case. The stream must already be connected, and for TLS past its handshake.
template <class Stream>
std::expected<Reply, std::string> exchange(asio::io_context& ioc, Stream& stream, const Url& url, const Request& r) {
    http::request<http::string_body> request;
    request.method_string(r.method);
    request.target(url.target);
    request.version(11);
    // The host is stored without brackets, but an IPv6 address needs them in the Host field: ::1
    // with port 8080 becomes [::1]:8080. A port that is the scheme's default is left out.
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port != (url.tls ? 443 : 80)) host += ":" + std::to_string(url.port);
    request.set(http::field::host, host);
    // set replaces a field of the same name, so a caller's Host overrides the one above and the
    // last of two equal names stays. Connection is set afterwards, so a caller cannot change it.
    for (const auto& [name, value] : r.headers) request.set(name, value);
    request.set(http::field::connection, "close");
    if (r.body) {
        request.body() = *r.body;
        // Derives the length fields from the body, so it has to come after the body is assigned.
        request.prepare_payload();
    }
    beast::get_lowest_layer(stream).expires_after(r.step_limit);
    if (auto ec = run_step(ioc, [&](auto handler) { http::async_write(stream, request, handler); }))
        return std::unexpected(step_error("send", ec));
    // Lives across the whole loop because one read may take in more bytes than the parser
    // consumes, and the next call continues with them.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(r.body_limit);
    parser.header_limit(64 * 1024);
    while (!parser.is_done()) {
        // Renewed for each read, so the limit bounds a stall and not the whole download: with 30
        // s, a reply that delivers something every 20 s does not time out.
        beast::get_lowest_layer(stream).expires_after(r.step_limit);
        auto ec = run_step(ioc, [&](auto handler) { http::async_read_some(stream, buffer, parser, handler); });
        // The end of the stream is accepted only when the parser already has the whole message;
        // otherwise it falls through to a read error.
        if (ec == http::error::end_of_stream && parser.is_done()) break;
        if (ec == http::error::body_limit) return std::unexpected(r.too_large);
        if (ec) return std::unexpected(step_error("read", ec));
    }
    auto message = parser.release();
    return Reply{message.result_int(), std::move(message.body())};
}

std::expected<Reply, std::string> send_on(asio::io_context& ioc, const Url& url, const Request& r) {
    const auto limit = r.step_limit;
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type endpoints;
    error_code ec = run_step(ioc, [&](auto handler) {
        // run_step keeps only the error code, so this wrapper stores the endpoints before passing
        // the code on.
        resolver.async_resolve(url.host, std::to_string(url.port),
                               [&endpoints, handler](error_code e, tcp::resolver::results_type found) mutable {
                                   endpoints = std::move(found);
                                   handler(e);
                               });
    });
    if (ec) return std::unexpected(step_error("resolve " + url.host, ec));
    if (!url.tls) {
        beast::tcp_stream stream(ioc);
        stream.expires_after(limit);
        if (auto e = run_step(ioc, [&](auto handler) { stream.async_connect(endpoints, handler); }))
            return std::unexpected(step_error("connect", e));
        return exchange(ioc, stream, url, r);
    }
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(asio::ssl::verify_peer);
    // Leaves TLS 1.2 and newer for the handshake to choose from.
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
    // Names the host in the client's first TLS message, so that a server with several sites on one
    // address can choose the matching certificate. It must be set before the handshake.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
        return std::unexpected(std::string("tls: cannot set the server name"));
    // A valid chain does not say whom the certificate was issued to; this also compares its name
    // with the host.
    stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
    beast::get_lowest_layer(stream).expires_after(limit);
    // TCP is connected on the lowest layer, since the handshake below needs an open connection to
    // run over.
    if (auto e = run_step(ioc, [&](auto handler) { beast::get_lowest_layer(stream).async_connect(endpoints, handler); }))
        return std::unexpected(step_error("connect", e));
    beast::get_lowest_layer(stream).expires_after(limit);
    if (auto e = run_step(ioc, [&](auto handler) { stream.async_handshake(asio::ssl::stream_base::client, handler); }))
        return std::unexpected(step_error("tls handshake", e));
    return exchange(ioc, stream, url, r);
}

}  // namespace

// The parts are cut as views of the text and copied into the Url. An https URL with authority
// Host:8443 followed by /a?b#c gives host "host", port 8443 and target "/a?b".
std::expected<Url, UrlError> parse_url(std::string_view text, PlainHttp plain) {
    // Refuses control characters, spaces, DEL and backslashes anywhere in the text, so no line
    // break can reach the request line or the Host field. Bytes from 0x80 up pass.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f || c == '\\') return fault(UrlFault::not_valid);
    Url url;
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return fault(UrlFault::not_absolute);
    std::string scheme = lower(text.substr(0, sep));
    if (scheme == "https")
        url.tls = true;
    else if (scheme == "http")
        url.tls = false;
    else
        return fault(UrlFault::scheme, scheme);
    std::string_view rest = text.substr(sep + 3);
    // The authority may end at a query or fragment without any slash, so all three characters are
    // looked for.
    auto path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view target = path_at == std::string_view::npos ? std::string_view("/") : rest.substr(path_at);
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    // Without a path the target still needs its slash: "?a=1" becomes "/?a=1", and "#top", empty
    // once its fragment is cut, becomes "/".
    url.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    // Looks at the authority alone, so an '@' in the path or query is allowed.
    if (authority.find('@') != std::string_view::npos) return fault(UrlFault::user_info);
    std::string_view port_text;
    // Colons within brackets belong to the IPv6 address, so a port can only follow the closing
    // bracket.
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fault(UrlFault::host);
        url.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fault(UrlFault::host);
            port_text = after.substr(1);
        }
    } else {
        auto colon = authority.rfind(':');
        // Without a colon, npos makes substr take the whole authority.
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    url.host = lower(url.host);
    if (url.host.empty()) return fault(UrlFault::no_host);
    url.port = url.tls ? 443 : 80;
    // An empty port, as in "host:", keeps the scheme's default.
    if (!port_text.empty()) {
        unsigned long v = 0;
        for (char c : port_text) {
            // The range is tested before each multiplication, so v never exceeds 655359 and cannot
            // overflow however many digits follow. For 999999, v is 99999 after five digits and
            // the sixth is refused; 65536 ends the loop and is caught by the check after it.
            if (c < '0' || c > '9' || v > 65535) return fault(UrlFault::port);
            v = v * 10 + static_cast<unsigned long>(c - '0');
        }
        if (v == 0 || v > 65535) return fault(UrlFault::port);
        url.port = static_cast<std::uint16_t>(v);
    }
    if (!url.tls && !loopback_host(url.host, plain)) return fault(UrlFault::plain_http, url.host);
    return url;
}

// Asio and Beast report some failures by throwing; these become an error string here, so callers
// have one way to handle failure. The context belongs to the call, so concurrent calls do not
// share it.
std::expected<Reply, std::string> send(const Url& url, const Request& request) {
    try {
        asio::io_context ioc;
        return send_on(ioc, url, request);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("http: ") + e.what());
    }
}

}  // namespace web_client
