/*
 * Files a diagnostic report as an issue and turns each outcome into a Reply. The credential, the
 * address and the parsed URL are settled in that order, and the first one lacking ends the
 * attempt, so nothing is sent until all three are there. The report is then posted, and the
 * issue's link and number are taken from the tracker's JSON answer. Settings are read from their
 * file again for each report, so a changed value applies to the next one.
 */
#include "bin/backend/links/tracker_client.hpp"

#include <cstdlib>

#include "adapters/app_settings.hpp"
#include "bin/backend/links/song_link.hpp"
#include "bin/backend/standin_files.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {

namespace {

// 1 << 20 is 1048576 bytes (1 MiB), the limit post sets on the answer's body.
constexpr std::size_t kAnswerLimit = 1 << 20;

// A setting of the application settings file, if it is a non-empty string.
std::optional<std::string> setting(std::string_view key) {
    // A missing file, unreadable text, bad JSON, a value of another type and an empty string all
    // give none, which lets the caller try its other source or report the setting as absent.
    auto file = app_settings::settings_path();
    if (!file) return std::nullopt;
    auto text = read_text(*file);
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    auto value = v ? string_member(*v, key) : std::nullopt;
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> environment(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    // Copied, because the pointer from getenv may stop being valid when the environment changes.
    return std::string(v);
}

// The credential goes into the Authorization header alone, so neither the URL nor the payload
// carries it.
std::expected<web_client::Reply, std::string> post(const TrackerUrl& url, std::string_view credential,
                                                   std::string payload, std::chrono::milliseconds limit) {
    web_client::Request request;
    request.method = "POST";
    request.headers = {{"User-Agent", "corvane-backend/" + std::string(kVersion)},
                       {"Accept", "application/vnd.github+json, application/json"},
                       {"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + std::string(credential)}};
    request.body = std::move(payload);
    request.body_limit = kAnswerLimit;
    request.step_limit = limit;
    request.too_large = "the tracker's answer is too large";
    return web_client::send(url, request);
}

Reply plain(std::uint16_t status, std::string text) { return Reply{status, std::move(text), "text/plain; charset=utf-8"}; }

}  // namespace

// Plain http is let through by the parser only for a loopback IP address. Each other fault gets
// its own wording, which send_report shows to the user with a full stop added; the texts therefore
// end without one.
std::expected<TrackerUrl, std::string> tracker_url(std::string_view text) {
    auto url = web_client::parse_url(text, web_client::PlainHttp::loopback_ip);
    if (url) return std::move(*url);
    switch (url.error().fault) {
        case web_client::UrlFault::not_valid: return std::unexpected(std::string("the tracker address is not a valid URL"));
        case web_client::UrlFault::not_absolute:
            return std::unexpected(std::string("the tracker address is not an absolute URL"));
        case web_client::UrlFault::scheme:
            return std::unexpected("the tracker address has the unsupported scheme " + url.error().part);
        // A fixed text that quotes nothing of the address, so a password typed into it is not
        // repeated in the answer.
        case web_client::UrlFault::user_info:
            return std::unexpected(std::string("the tracker address must not hold a user name or password"));
        case web_client::UrlFault::host: return std::unexpected(std::string("the tracker address has an invalid host"));
        case web_client::UrlFault::no_host: return std::unexpected(std::string("the tracker address has no host"));
        case web_client::UrlFault::port: return std::unexpected(std::string("the tracker address has an invalid port"));
        // Leaves the switch for the return below it, which names the refused host.
        case web_client::UrlFault::plain_http: break;
    }
    return std::unexpected("plain http is refused for " + url.error().part + ": the tracker needs https");
}

std::optional<std::string> tracker_address() {
    if (auto v = setting("tracker_url")) return v;
    return environment("CORVANE_TRACKER_URL");
}

// The environment wins here, the reverse of tracker_address: a token in the variable overrides the
// saved one, while a saved address overrides its variable.
std::optional<std::string> tracker_credential() {
    if (auto v = environment("CORVANE_TRACKER_TOKEN")) return v;
    return setting("tracker_token");
}

// Success needs a 2xx status, a JSON object and a link to the issue. Errors from the tracker
// mention its status but never its body, so a 401 reads "the issue tracker answered 401".
std::expected<FiledIssue, std::string> file_issue(const TrackerUrl& url, std::string_view credential,
                                                  std::string_view title, std::string_view body,
                                                  std::chrono::milliseconds limit) {
    json::Object issue;
    issue.push_unique("title", json::Value(title));
    issue.push_unique("body", json::Value(body));
    std::expected<web_client::Reply, std::string> answer;
    // Exceptions from building or sending the request become error text, so callers have one
    // failure path to handle.
    try {
        answer = post(url, credential, json::to_compact(json::Value(std::move(issue))), limit);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("http: ") + e.what());
    }
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Redirects count as failures too: a 302 that reaches this point is reported, not followed.
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected("the issue tracker answered " + std::to_string(answer->status));
    auto v = json::parse(answer->body);
    if (!v || !v->is_object()) return std::unexpected(std::string("the issue tracker's answer is not a JSON object"));
    FiledIssue out;
    // The second member is used only when html_url is absent or not a string; with neither, the
    // empty text is refused below.
    out.url = string_member(*v, "html_url").value_or(string_member(*v, "url").value_or(""));
    if (const json::Value* n = v->get("number"); n != nullptr && n->is_number())
        out.number = static_cast<std::int64_t>(n->number().as_double());
    // The link is required but the number is not: an answer holding only html_url succeeds with
    // number unset.
    if (out.url.empty()) return std::unexpected(std::string("the issue tracker's answer names no issue"));
    return out;
}

// 503 means that the configuration stopped the report before anything was sent; 502 means that
// filing was tried and failed. A 502 does not prove that no issue exists, since the answer may
// have been lost or unusable after the POST, so an automatic retry could file a duplicate.
Reply send_report(std::string_view report_text) {
    auto credential = tracker_credential();
    if (!credential)
        return plain(503, "No issue tracker credential is set (tracker_token in the settings or CORVANE_TRACKER_TOKEN): "
                          "copy or export the report and attach it to an issue yourself.");
    auto address = tracker_address();
    if (!address)
        return plain(503, "No issue tracker address is set (tracker_url in the settings or CORVANE_TRACKER_URL): "
                          "copy or export the report and attach it to an issue yourself.");
    auto url = tracker_url(*address);
    if (!url) return plain(503, url.error() + ".");
    auto filed = file_issue(*url, *credential, kIssueTitle, report_text);
    if (!filed) return plain(502, "The report could not be sent: " + filed.error() + ".");
    json::Object out;
    out.push_unique("issue_url", json::Value(filed->url));
    // An unknown number is written as null, so issue_number is present in each 200 answer.
    out.push_unique("issue_number", filed->number ? json::Value(static_cast<long long>(*filed->number)) : json::Value(nullptr));
    return Reply{200, json::to_compact(json::Value(std::move(out)))};
}

}  // namespace backend_standin
