/*
 * Turns the web client's URL faults into error texts ready to show, and sends requests with two
 * fixed headers under the caller's size and time limits.
 */
#include "update_http.hpp"

namespace updates {

std::expected<Url, std::string> parse_url(std::string_view text) {
    auto url = web_client::parse_url(text, web_client::PlainHttp::loopback_or_localhost);
    if (url) return std::move(*url);
    const std::string whole(text);
    // Scheme and plain http faults quote just the part the client reports; the other cases quote
    // the whole input.
    switch (url.error().fault) {
        case web_client::UrlFault::not_valid: return std::unexpected("invalid URL: " + whole);
        case web_client::UrlFault::not_absolute: return std::unexpected("not an absolute URL: " + whole);
        case web_client::UrlFault::scheme: return std::unexpected("unsupported URL scheme: " + url.error().part);
        case web_client::UrlFault::user_info: return std::unexpected("URL with user information: " + whole);
        case web_client::UrlFault::host: return std::unexpected("invalid URL host: " + whole);
        case web_client::UrlFault::no_host: return std::unexpected("URL without a host: " + whole);
        case web_client::UrlFault::port: return std::unexpected("invalid URL port: " + whole);
        // Leaves the switch for the return below, which also answers a fault that has no case
        // here, so a failed parse never ends without an error text.
        case web_client::UrlFault::plain_http: break;
    }
    return std::unexpected("plain http is refused for " + url.error().part + ": updates need https");
}

std::expected<HttpReply, std::string> http_get(const Url& url, std::size_t body_limit,
                                               std::chrono::milliseconds step_limit) {
    web_client::Request request;
    request.headers = {{"User-Agent", "corvane-updater"}, {"Accept", "application/json, application/octet-stream"}};
    request.body_limit = body_limit;
    request.step_limit = step_limit;
    // The HTTP status is not looked at here; read_answer and download_verified judge it, each by
    // its own rule.
    return web_client::send(url, request);
}

}  // namespace updates
