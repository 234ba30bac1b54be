#pragma once
// Sending a diagnostic report to the maker's issue tracker: the tracker's
// address (the application's `tracker_url` setting, else CORVANE_TRACKER_URL)
// and the user's credential (CORVANE_TRACKER_TOKEN, else the settings'
// `tracker_token`; never logged nor answered), then one POST of the issue over
// HTTPS with the system's trust store and host-name checks. Plain HTTP is
// allowed only to a loopback address.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/web_client.hpp"
#include "bin/backend/backend.hpp"

namespace backend_standin {

inline constexpr std::string_view kIssueTitle = "[Diagnostic] Problème";

using TrackerUrl = web_client::Url;

// "https://host[:port]/path" or "http://<loopback address>[:port]/path"; the
// error names what is wrong (never a user name or password, which are refused).
std::expected<TrackerUrl, std::string> tracker_url(std::string_view text);

// The configured address and credential; none when unset or empty.
std::optional<std::string> tracker_address();
std::optional<std::string> tracker_credential();

struct FiledIssue {
    std::string url;
    std::optional<std::int64_t> number;
};

// POSTs {"title", "body"} as JSON with "Authorization: Bearer <credential>";
// a 2xx answer's `html_url` (else `url`) and `number`, or an error text that
// holds neither the credential nor the tracker's answer body.
std::expected<FiledIssue, std::string> file_issue(const TrackerUrl& url, std::string_view credential,
                                                  std::string_view title, std::string_view body,
                                                  std::chrono::milliseconds step_limit = std::chrono::seconds(30));

// The answer of diagnostics/send for the report text: {issue_url, issue_number},
// or 503 plain text without a credential or an address, 502 when filing fails.
Reply send_report(std::string_view report_text);

}  // namespace backend_standin
