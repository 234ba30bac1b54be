// Sending a diagnostic report: the tracker's address, the credential kept
// out of every log, and one issue filed on a local Beast server standing in
// for the tracker.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "bench/beast_peer.hpp"
#include "bin/backend/tests/standin_support.hpp"
#include "bin/backend/links/tracker_client.hpp"

namespace {

using namespace standin_test;
namespace http = boost::beast::http;

// Distinctive enough that one substring search shows whether it leaked. The failing-tracker test
// spells the same value out inside its JSON answer, so change both together or that test no longer
// covers an echoed credential.
constexpr std::string_view kSecret = "tkn-5f0c1d9e2b7a4c3e8d6f";

// Holds owned strings, since Beast hands out the method, target and headers as views into a
// request that does not outlive its handler.
struct Seen {
    std::string method, target, authorization, content_type, body;
};

// The tracker: records each request and answers with the given status and body.
class Tracker {
public:
    // The handler captures this and locks the mutex for both the record and the reply, so a
    // request is already in seen_ when its answer goes out.
    Tracker(unsigned status, std::string answer)
        : peer_([this, status, answer](const bench::BeastPeer::Request& q, bench::BeastPeer::Response& r) {
              std::lock_guard lock(mutex_);
              seen_.push_back({std::string(q.method_string()), std::string(q.target()),
                               std::string(q[http::field::authorization]), std::string(q[http::field::content_type]),
                               q.body()});
              r.result(status);
              r.set(http::field::content_type, "application/json");
              r.body() = answer;
          }) {}
    // Plain http passes here because the host is the literal loopback address; the table in
    // TrackerUrl shows even localhost being refused.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/repos/maker/corvane/issues"; }
    // Returns a copy made under the lock, so a test can inspect it while the handler may still add
    // requests.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
    // Must stay the last member: it is built after the mutex and vector its handler uses, and
    // destroyed before them.
    bench::BeastPeer peer_;
};

class TrackerSend : public WithEngine {
protected:
    // Left empty so that each test starts the programs itself through open_song, once it knows the
    // tracker's port or has written the settings.
    void SetUp() override {}
    // The engine and the stand-in, a song with a named track open in the page, and a log line naming both.
    void open_song(std::vector<std::string> standin_extra) {
        // A fatal assertion only returns from the function it is in, so each helper call is
        // wrapped to stop here too.
        ASSERT_NO_FATAL_FAILURE(start(std::move(standin_extra)));
        ASSERT_NO_FATAL_FAILURE(create_song());
        ASSERT_NO_FATAL_FAILURE(add_track("Lead Vocal", "audio"));
        ASSERT_EQ(ask("POST", "/api/ui/state", R"({"song":"Demo"})").status, 200);
        const fs::path log = home.local / "Corvane" / "device.log";
        fs::create_directories(log.parent_path());
        // The old log text is written back with one line added. That line carries a full path, the
        // song name and the track name, the three things the report has to mask.
        testing_support::write_text(log, testing_support::read_all(log) + "[engine] opened " +
                                             (home.root / "Demo" / "studio" / "session.json").string() +
                                             " for Demo, track Lead Vocal\n");
    }
    void write_settings(const std::string& text) {
        fs::create_directories(home.settings.parent_path());
        testing_support::write_text(home.settings, text);
    }
    // Nothing the programs wrote holds the credential.
    void expect_secret_nowhere() {
        // Call it after the send, as it only sees what has been written by then: the error output
        // of both processes and the two log files.
        for (const std::string& text :
             {s->err(), engine->child->err(), testing_support::read_all(home.local / "Corvane" / "trace.log"),
              testing_support::read_all(home.local / "Corvane" / "device.log")})
            EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    }
};

TEST_F(TrackerSend, TheReportIsFiledAsAnIssueWithTheCredentialAndMaskedNames) {
    Tracker tracker(201, R"({"html_url":"https://tracker.example/maker/corvane/issues/7","number":7})");
    // Address and credential both come from the environment here; the next test takes them from
    // the settings file instead.
    ASSERT_NO_FATAL_FAILURE(open_song({"CORVANE_TRACKER_URL=" + tracker.url(), "CORVANE_TRACKER_TOKEN=" + std::string(kSecret)}));

    auto r = ask("POST", "/api/diagnostics/send", R"({"include_logs":true,"include_trace":true,"include_session":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Only two values of the tracker's answer come back, renamed: html_url as issue_url and number
    // as issue_number.
    EXPECT_EQ(r.body, R"({"issue_url":"https://tracker.example/maker/corvane/issues/7","issue_number":7})");

    auto seen = tracker.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/repos/maker/corvane/issues");
    EXPECT_EQ(seen[0].authorization, "Bearer " + std::string(kSecret));
    EXPECT_EQ(seen[0].content_type, "application/json");
    auto issue = json::parse(seen[0].body);
    ASSERT_TRUE(issue && issue->is_object()) << seen[0].body;
    EXPECT_EQ(issue->get("title")->as_string(), "[Diagnostic] Problème");
    const std::string body = issue->get("body")->as_string();
    EXPECT_NE(body.find("corvane diagnostic report"), std::string::npos) << body;
    // A track is described by its position and kind, so the report stays useful without the name
    // "Lead Vocal".
    EXPECT_NE(body.find("track 1: audio"), std::string::npos) << body;
    EXPECT_NE(body.find("[engine] opened <path> for <name>, track <name>"), std::string::npos) << body;
    // Searches the whole body, so a name that slips in through the session or trace part fails as
    // well as one from the log line.
    for (const std::string& hidden : {std::string("Lead Vocal"), std::string("Demo"), home.root.string()})
        EXPECT_EQ(body.find(hidden), std::string::npos) << hidden << "\n" << body;
    EXPECT_EQ(body.find(kSecret), std::string::npos);
    expect_secret_nowhere();
}

TEST_F(TrackerSend, SettingsGiveAddressAndCredential_AFailingTrackerIsAPlainTextWithoutItsAnswer) {
    // The answer repeats the credential on purpose: the exact comparison of the reply below fails
    // if any of the tracker's text is passed on.
    Tracker tracker(500, R"({"message":"server echo of tkn-5f0c1d9e2b7a4c3e8d6f"})");
    // The JSON is joined by hand without escaping, which works because neither the address nor the
    // credential contains a quote or backslash.
    write_settings(R"({"tracker_url":")" + tracker.url() + R"(","tracker_token":")" + std::string(kSecret) + R"("})");
    ASSERT_NO_FATAL_FAILURE(open_song({}));

    auto r = ask("POST", "/api/diagnostics/send", "{}");
    // 502 means the tracker was reached and failed; the next test expects 503 when no usable
    // address exists.
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.body, "The report could not be sent: the issue tracker answered 500.");
    // Exactly one request, so a 500 must not lead to a second attempt that could file the issue
    // twice.
    ASSERT_EQ(tracker.seen().size(), 1u);
    EXPECT_EQ(tracker.seen()[0].authorization, "Bearer " + std::string(kSecret));
    expect_secret_nowhere();
}

TEST_F(TrackerSend, WithoutAnAddressOrWithAPlainAddressElsewhereNothingIsSent) {
    ASSERT_NO_FATAL_FAILURE(open_song({"CORVANE_TRACKER_TOKEN=" + std::string(kSecret)}));
    auto r = ask("POST", "/api/diagnostics/send", "{}");
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.body.find("No issue tracker address is set"), std::string::npos) << r.body;
    // Written while the programs are already running: the changed reply below shows that the
    // address is picked up without a restart.
    write_settings(R"({"tracker_url":"http://tracker.example/issues"})");
    r = ask("POST", "/api/diagnostics/send", "{}");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "plain http is refused for tracker.example: the tracker needs https.");
    expect_secret_nowhere();
}

TEST(TrackerUrl, AddressesAreReadOrRefused) {
    struct Case {
        std::string_view text;
        bool ok;
        bool tls;
        std::string_view host;
        std::uint16_t port;
        std::string_view target;
    };
    // Accepted rows fix the normal form: https without a port gives 443, the host is lowercased, a
    // missing path becomes "/", the query stays while "#top" is dropped, and [::1] loses its
    // brackets. Refused rows cover plain http to a host that is not a literal loopback address,
    // user info, another or missing scheme, an empty host, a space, and ports outside 1 to 65535
    // such as 0 and 70000.
    for (const Case& c : std::vector<Case>{
             {"https://api.tracker.example/repos/m/c/issues", true, true, "api.tracker.example", 443, "/repos/m/c/issues"},
             {"HTTPS://Tracker.Example:8443", true, true, "tracker.example", 8443, "/"},
             {"http://127.0.0.1:9000/issues?x=1#top", true, false, "127.0.0.1", 9000, "/issues?x=1"},
             {"http://[::1]:9000/i", true, false, "::1", 9000, "/i"},
             {"http://tracker.example/issues", false, false, "", 0, ""},
             {"http://localhost/issues", false, false, "", 0, ""},
             {"https://user:pw@tracker.example/", false, false, "", 0, ""},
             {"ftp://tracker.example/", false, false, "", 0, ""},
             {"https://tracker.example:0/", false, false, "", 0, ""},
             {"https://tracker.example:70000/", false, false, "", 0, ""},
             {"https:///issues", false, false, "", 0, ""},
             {"tracker.example/issues", false, false, "", 0, ""},
             {"https://tracker example/", false, false, "", 0, ""},
         }) {
        auto u = backend_standin::tracker_url(c.text);
        // Fatal, because the lines below dereference u; the host, port and target of refused rows
        // are fillers and are not compared.
        ASSERT_EQ(u.has_value(), c.ok) << c.text;
        if (!u) continue;
        EXPECT_EQ(u->tls, c.tls) << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        EXPECT_EQ(u->target, c.target) << c.text;
    }
}

}  // namespace
