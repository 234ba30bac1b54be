// The corvane-backend program on 127.0.0.1 over raw sockets.

#include <gtest/gtest.h>

#include "bin/backend/backend.hpp"
#include "entrypoints/control/tests/net_support.hpp"
#include "json/text_reader.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using net_testing::Child;
using net_testing::Client;
using testing_support::read_all;
using testing_support::TempDir;

// Builds the whole message as raw text. Each header line in extra must end with its own \r\n, as
// Content-Length follows directly after it. An empty body still sends Content-Length: 0.
std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::string_view extra = {}) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Each test gets its own backend process with a new temporary folder as CORVANE_ROOT, so
// preferences and trace lines written by one test are not there for the next.
class BackendProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, which is why the real number is then read
        // from the listening line the program prints.
        child = std::make_unique<Child>(CORVANE_BACKEND_BIN, std::vector<std::string>{},
                                        std::vector<std::string>{"CORVANE_UI_PORT=0", "CORVANE_ROOT=" + tmp.path().string()},
                                        tmp.path() / "err.txt");
        auto p = child->port_after("[backend] listening on port ");
        ASSERT_TRUE(p) << child->err();
        port = *p;
    }
    net_testing::Reply ask(const std::string& text) {
        auto r = net_testing::exchange(port, text);
        // EXPECT does not end the helper, so a failed exchange is reported with its request and
        // the caller goes on with a default Reply.
        EXPECT_TRUE(r) << text;
        return r.value_or(net_testing::Reply{});
    }

    // Declared before child and so destroyed after it: the folder outlasts the Child whose root
    // and err.txt lie in it.
    TempDir tmp;
    std::unique_ptr<Child> child;
    std::uint16_t port = 0;
};

TEST_F(BackendProcess, McpAnswersAJsonRpcErrorAndUnknownApiPathsA404WithoutCode) {
    struct Case {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {request("POST", "/mcp", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"), 200,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no tools are served by this backend"}})"},
        {request("POST", "/mcp/x", "{"), 200,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {request("GET", "/mcp"), 200,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"no tools are served by this backend"}})"},
        {request("GET", "/api/transport/state"), 404, R"({"error":"unknown endpoint"})"},
        {request("POST", "/api/session/edit", "{}"), 404, R"({"error":"unknown endpoint"})"},
        {request("DELETE", "/api/preferences"), 404, R"({"error":"unknown endpoint"})"},
        {"GET /api/preferences HTTP/1.1\r\nHost: evil.example\r\n\r\n", 400,
         R"({"error":"Host not allowed","code":"web.host","params":{}})"},
        {request("POST", "/api/preferences", "{}", "Origin: http://evil.example\r\n"), 403,
         R"({"error":"Origin not allowed","code":"web.origin","params":{}})"},
    };
    for (const auto& c : cases) {
        auto r = ask(c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_EQ(r.body, c.body) << c.request;
        EXPECT_EQ(r.headers["content-type"], "application/json");
    }
}

TEST_F(BackendProcess, PreferencesKeepOnlyKnownValuesInTheirOwnFile) {
    // Nothing has been saved yet, and that reads as an empty object, not as an error.
    EXPECT_EQ(ask(request("GET", "/api/preferences")).body, "{}");
    auto saved = ask(request("POST", "/api/preferences", R"({"language":"en","theme":"day"})"));
    EXPECT_EQ(saved.status, 200);
    // The unknown theme "day" is dropped while the language sent with it is saved; the request as
    // a whole is not refused.
    EXPECT_EQ(saved.body, R"({"language":"en"})");
    // A post is merged into what is stored: "de" is not a known language, so the earlier "en"
    // stays, and "ember" is added beside it.
    EXPECT_EQ(ask(request("POST", "/api/preferences", R"({"theme":"ember","language":"de"})")).body,
              R"({"language":"en","theme":"ember"})");
    EXPECT_EQ(ask(request("GET", "/api/preferences")).body, R"({"language":"en","theme":"ember"})");
    const fs::path file = backend_standin::state_folder(tmp.path()) / "preferences.json";
    EXPECT_EQ(read_all(file), R"({"language":"en","theme":"ember"})");
    // One entry in the folder means that the two saves left no other file beside preferences.json.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    auto bad = ask(request("POST", "/api/preferences", "[1"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find(R"("code":"invalid_json")"), std::string::npos) << bad.body;
    // A stored file that does not parse reads like no preferences at all.
    testing_support::write_text(file, "not json");
    EXPECT_EQ(ask(request("GET", "/api/preferences")).body, "{}");
}

TEST_F(BackendProcess, TraceLinesAreEscapedAndBatchesBounded) {
    auto ok = ask(request("POST", "/api/trace",
                          R"({"events":[{"at_ms":12,"event":"POST /api/x -> 200 3 ms"},{"at_ms":13,"event":"a\r\nb\u0001\""}]})"));
    EXPECT_EQ(ok.status, 200);
    const fs::path log = backend_standin::state_folder(tmp.path()) / "trace.log";
    // Each event takes one line: at_ms, the word page, then the text. The control characters and
    // the quote come back as escapes, so the line break inside the second event can't start a line
    // of its own.
    EXPECT_EQ(read_all(log), "12 page POST /api/x -> 200 3 ms\n13 page a\\r\\nb\\u0001\\\"\n");

    std::string many = R"({"events":[)";
    // Builds 257 events, with a comma before each but the first. Their number alone gets the batch
    // refused, as the 1025 characters of the single event do below.
    for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + R"({"at_ms":1,"event":"e"})";
    many += "]}";
    EXPECT_EQ(ask(request("POST", "/api/trace", many)).status, 413);
    EXPECT_EQ(ask(request("POST", "/api/trace", R"({"events":[{"at_ms":1,"event":")" + std::string(1025, 'x') +
                                                    R"("}]})"))
                  .status,
              413);
    EXPECT_EQ(ask(request("POST", "/api/trace", R"({"events":3})")).status, 400);
    EXPECT_EQ(ask(request("POST", "/api/trace", R"({"events":[{"event":"no time"}]})")).status, 400);
    const std::string lines = read_all(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;  // refused batches write nothing
}

TEST(BackendStart, PortInUseEndsWithOneLine) {
    TempDir tmp;
    Child first(CORVANE_BACKEND_BIN, {}, {"CORVANE_UI_PORT=0"}, tmp.path() / "a.txt");
    auto port = first.port_after("[backend] listening on port ");
    ASSERT_TRUE(port);
    // The first process still holds this port, so the second can't bind it. The wait is cut to 3
    // seconds because the listening line is expected never to come.
    Child second(CORVANE_BACKEND_BIN, {}, {"CORVANE_UI_PORT=" + std::to_string(*port)}, tmp.path() / "b.txt");
    EXPECT_FALSE(second.port_after("[backend] listening on port ", std::chrono::seconds(3)));
    // Compared whole, so a further line on the error output would fail the test as well.
    EXPECT_EQ(second.err(), "[backend] port " + std::to_string(*port) + ": Address already in use\n");
}

}  // namespace
