// The real control server on 127.0.0.1, port 0, driven over raw sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "entrypoints/control/access.hpp"
#include "entrypoints/control/control_server.hpp"
#include "entrypoints/control/http_server.hpp"
#include "entrypoints/control/tests/net_support.hpp"
#include "json/text_reader.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_all;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_text;

// Answers POST /echo with the method, path and body length it got, throws on
// /boom (so the request goes unanswered), and knows nothing else.
class EchoDispatcher : public routes::UnroutedDispatcher {
public:
    // The call is recorded before anything can refuse or throw, so calls() also lists requests
    // that were turned down or went unanswered. The method rule comes before the paths: PUT
    // /nowhere is a 405, not a 404.
    control::RouteAnswer dispatch(std::string_view method, std::string_view path, std::string_view query,
                                  std::string_view body) override {
        {
            // Server workers may be in here at the same time, while the test thread reads through
            // calls(). The block ends before the answer is made, so the lock covers only the list.
            std::lock_guard guard(lock);
            seen.push_back(std::string(method) + " " + std::string(path) + "?" + std::string(query));
        }
        if (auto refused = routes::method_rule(method)) return std::unexpected(*refused);
        if (path == "/boom") throw std::runtime_error("boom");
        // The second path is the one that browser requests to /api/transport/play arrive at.
        if (path == "/echo" || path == "/transport/play") {
            json::Object o;
            o.push_unique("method", json::Value(std::string(method)));
            // The length the dispatcher was handed, so a chunked body counts without its chunk
            // framing. Tests also use it to tell one answer from another.
            o.push_unique("bytes", json::Value(static_cast<std::uint64_t>(body.size())));
            return control::JsonReply{200, json::Value(std::move(o))};
        }
        return UnroutedDispatcher::dispatch(method, path, query, body);
    }
    // Returns a copy made under the lock, so the caller can search it while workers go on adding.
    std::vector<std::string> calls() {
        std::lock_guard guard(lock);
        return seen;
    }
    std::mutex lock;
    std::vector<std::string> seen;
};

using net_testing::Client;
using net_testing::Reply;

// Gives each test its own folder, environment, interface files and dispatcher. The server is not
// started in SetUp, because tests differ in whether they want the interface folder and in their
// time limits.
class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The trace log is written below this folder, where the token test reads it back as
        // Corvane/trace.log.
        env.set("LOCALAPPDATA", tmp.path().string());
        env.unset("CORVANE_NO_JOURNAL");
        ui = tmp.path() / "ui";
        fs::create_directories(ui / "assets");
        write_text(ui / "index.html", "<html>index</html>");
        write_text(ui / "assets" / "app.js", "console.log(1)");
    }

    void start(bool with_ui = true, control::ServerTimes times = {}) {
        control::ServerConfig config;
        // Port 0 lets the system choose a free port. Tests must ask server->port() for the real
        // one.
        config.port = 0;
        // Neither "run" nor "nested" exists yet, so the server has to create both.
        config.discovery = tmp.path() / "run" / "nested" / "engine.json";
        if (with_ui) config.ui_folder = ui;
        config.times = times;
        auto started = control::start_control_server(config, dispatcher);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        server = std::move(*started);
    }

    // A whole request without a body: the empty line ends the head, and no Content-Length is
    // given. The server must be running, since its token is read here.
    std::string token_get(std::string_view target, std::string_view method = "GET") {
        return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Engine-Token: " +
               server->token() + "\r\n\r\n";
    }

    // Opens a new connection for one request. The flag tells the reader that no body follows,
    // whatever Content-Length says. Without an answer the test is marked failed and an empty Reply
    // returned, so a table of cases can run on.
    Reply exchange(const std::string& request, bool head_request = false) {
        Client c(server->port());
        c.send(request);
        auto r = c.reply(head_request);
        EXPECT_TRUE(r.has_value()) << request;
        return r.value_or(Reply{});
    }

    // Members are destroyed from the last to the first, so the server stops while its dispatcher,
    // the environment and the folder still exist. Keep the server last.
    TempDir tmp;
    ScopedEnv env;
    fs::path ui;
    std::shared_ptr<EchoDispatcher> dispatcher = std::make_shared<EchoDispatcher>();
    std::unique_ptr<control::ControlServer> server;
};

// The texts go in unescaped, so they must hold no quote, backslash or control character.
std::string error_body(std::string_view message, std::string_view code) {
    return R"({"error":")" + std::string(message) + R"(","code":")" + std::string(code) + R"("})";
}

TEST_F(ControlServerTest, DiscoveryFileNamesPortTokenAndPidPrivately) {
    start();
    fs::path file = server->discovery();
    std::string text = read_all(file);
    // The server runs inside the test process, so the pid must be the test's own.
    EXPECT_EQ(text, R"({"port":)" + std::to_string(server->port()) + R"(,"token":")" + server->token() +
                        R"(","pid":)" + std::to_string(::getpid()) + "}");
    EXPECT_NE(server->port(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: only the owner may read the
    // file, which holds the token. Both folders the server created must be closed to others as
    // well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.parent_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The file is the only entry in its folder, so no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    std::string first_token = server->token();
    server.reset();
    EXPECT_FALSE(fs::exists(file));  // release removes it
    // Long old content: writing over its start without replacing it would leave some x characters
    // at the end.
    write_text(file, std::string(500, 'x'));
    start();
    EXPECT_NE(server->token(), first_token);
    EXPECT_EQ(read_all(file).find('x'), std::string::npos);  // replaced whole
}

TEST_F(ControlServerTest, PortInUseIsABindErrorAndWritesNothing) {
    start();
    fs::path other = tmp.path() / "other.json";
    write_text(other, "old");
    control::ServerConfig config;
    // The fixture's server still holds this port, so the second start must fail at the bind.
    config.port = server->port();
    config.discovery = other;
    auto second = control::start_control_server(config, dispatcher);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, control::StartError::Kind::bind);
    EXPECT_EQ(second.error().message, "Address already in use");
    // The old text survives, so a start that fails to get its port does not touch the discovery
    // file. A client could otherwise be sent to a server that never ran.
    EXPECT_EQ(read_all(other), "old");
    EXPECT_EQ(control::listening_line(47616), "[engine] control API listening on port 47616\n");
}

TEST_F(ControlServerTest, TokenRequestsReachTheDispatcherWithDateAndServer) {
    start(false);
    // No token and no interface folder: the request is refused, but the answer still carries the
    // common headers.
    Reply no_token = exchange("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(no_token.status, 401);
    EXPECT_EQ(no_token.body, error_body("invalid engine token", "unauthorized"));
    EXPECT_EQ(no_token.headers["content-type"], "application/json");
    EXPECT_EQ(no_token.headers["server"], "corvane-engine");
    EXPECT_TRUE(no_token.headers["date"].ends_with(" GMT"));

    struct Case {
        std::string method, target;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/nowhere", 404, error_body("unknown endpoint", "not_found")},
        {"HEAD", "/status", 405, ""},
        {"PUT", "/nowhere", 405, error_body("OTHER", "method_not_allowed")},
        {"FROBNICATE", "/echo", 405, error_body("OTHER", "method_not_allowed")},
        {"POST", "/echo?x=1", 200, R"({"method":"POST","bytes":0})"},
        {"GET", "/", 404, error_body("unknown endpoint", "not_found")},  // no interface folder
    };
    // Each case has a valid token, so it reaches the dispatcher, and the 405 answers come from its
    // method rule. HEAD is refused in the same way, but its body must not be sent.
    for (const auto& c : cases) {
        Reply r = exchange(token_get(c.target, c.method), c.method == "HEAD");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    auto calls = dispatcher->calls();
    // An unknown method arrives under its own name, although the refusal says OTHER. The recorded
    // text ends in "?" because the query is empty.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "FROBNICATE /echo?"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "POST /echo?x=1"), calls.end());

    // Non-GET token requests are timed into the trace log, GET ones are not.
    std::string trace = read_all(tmp.path() / "Corvane" / "trace.log");
    EXPECT_NE(trace.find(" engine api /echo "), std::string::npos) << trace;
    EXPECT_NE(trace.find(" engine api /status "), std::string::npos) << trace;  // HEAD, though refused
    // The four lines are HEAD, PUT, FROBNICATE and POST. The three GET requests, one of them
    // without a token, add none.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 4) << trace;       // no GET line
    EXPECT_EQ(trace.find(" engine api / "), std::string::npos) << trace;
}

TEST_F(ControlServerTest, AnswerHeadsAreWrittenByteForByte) {
    start(false);
    const std::string not_found = error_body("unknown endpoint", "not_found");
    const std::string refused = error_body("OTHER", "method_not_allowed");
    // The HEAD answer gives the length of the body it leaves out. The answer to /boom has no
    // Content-Type, since it has no content. The body {"method":"POST","bytes":0} is 27 bytes
    // long.
    struct Case {
        std::string request;
        bool head_request;
        std::string head;  // "<date>" stands for the answer's Date value
        std::string body;
    } cases[] = {
        {token_get("/nowhere"), false,
         "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nServer: corvane-engine\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(not_found.size()) + "\r\n\r\n",
         not_found},
        {token_get("/status", "HEAD"), true,
         "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\nServer: corvane-engine\r\n"
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(refused.size()) + "\r\n\r\n",
         ""},
        {token_get("/boom", "POST"), false,
         "HTTP/1.1 500 Internal Server Error\r\nDate: <date>\r\nServer: corvane-engine\r\nContent-Length: 0\r\n\r\n", ""},
        {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Engine-Token: " + server->token() + "\r\n\r\n",
         false,
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nServer: corvane-engine\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: 27\r\n\r\n",
         R"({"method":"POST","bytes":0})"},
    };
    for (const auto& c : cases) {
        // A new connection for each case, because the last one asks the server to close.
        Client client(server->port());
        client.send(c.request);
        auto r = client.reply(c.head_request);
        ASSERT_TRUE(r.has_value()) << c.request;
        std::string expected = c.head;
        // The placeholder is six characters long. The date is copied from the answer itself, so
        // this checks where it stands and not its value.
        expected.replace(expected.find("<date>"), 6, r->headers["date"]);
        EXPECT_EQ(r->head, expected) << c.request;
        EXPECT_EQ(r->body, c.body) << c.request;
        // A body wrongly sent after the HEAD answer would show up here.
        EXPECT_EQ(client.pending(), "") << c.request;  // nothing after the answer
    }
}

TEST_F(ControlServerTest, KeepAliveAnswersInTurnAndUnansweredRequestsGetAnEmpty500) {
    start(false);
    Client c(server->port());
    std::string body = R"({"a":1})";
    // Three requests in one write. The server must use Content-Length to find where the 7 body
    // bytes end and the next head begins.
    c.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Engine-Token: " + server->token() +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + token_get("/boom", "POST") +
           token_get("/echo", "POST"));
    auto first = c.reply();
    auto second = c.reply();
    auto third = c.reply();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body, R"({"method":"POST","bytes":7})");
    // The dispatcher threw, so the server answers for it. The connection stays open and the third
    // request is still served.
    EXPECT_EQ(second->status, 500);
    EXPECT_EQ(second->body, "");
    EXPECT_EQ(second->headers.count("content-type"), 0u);
    EXPECT_EQ(third->status, 200);
}

TEST_F(ControlServerTest, PipelinedAnswersKeepTheirOrderWhenTheClientReadsLate) {
    start(false);
    Client c(server->port(), 2048);
    const int count = 3000;
    std::string burst;
    // The body length runs from 0 to 96 and starts again, and the echoed length serves as a
    // sequence mark. Neighbouring answers differ, so a swapped or lost one breaks the match.
    for (int i = 0; i < count; ++i)
        burst += "POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Engine-Token: " + server->token() +
                 "\r\nContent-Length: " + std::to_string(i % 97) + "\r\n\r\n" + std::string(i % 97, 'b');
    // The burst is sent from its own thread because nobody reads yet: once the buffers fill, a
    // send may block, and on the test thread that would keep the reading from starting.
    std::thread writer([&] { c.send(burst); });
    std::this_thread::sleep_for(300ms);  // the answers back up meanwhile
    int in_order = 0;
    for (int i = 0; i < count; ++i) {
        auto r = c.reply();
        // Stops at the first missing answer. The count then falls short and fails the test.
        if (!r) break;
        if (r->body == R"({"method":"POST","bytes":)" + std::to_string(i % 97) + "}") ++in_order;
    }
    // The thread uses the client and the burst by reference, so it must end before they do.
    writer.join();
    EXPECT_EQ(in_order, count);
}

TEST_F(ControlServerTest, ManyKeptConnectionsAtOnceEachGetTheirOwnAnswers) {
    start(false);
    const int clients = 12, rounds = 300;
    // Each thread writes only its own element and the vector keeps its size, so no lock is needed.
    // The values are read after the joins.
    std::vector<int> matched(clients, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k)
        threads.emplace_back([&, k] {
            // One connection is kept for all 300 rounds of this client.
            Client c(server->port());
            for (int i = 0; i < rounds; ++i) {
                // In a given round no two clients send the same length: in round 0, client 1 sends
                // 31 bytes and client 3 sends 93 % 89 = 4. An answer that went to the wrong
                // connection is noticed.
                const int bytes = (k * 31 + i) % 89;
                c.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Engine-Token: " + server->token() +
                       "\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n" + std::string(bytes, 'k'));
                auto r = c.reply();
                if (!r) return;
                if (r->body == R"({"method":"POST","bytes":)" + std::to_string(bytes) + "}") ++matched[k];
                // Now and then a pause, so that the workers go back to sleep.
                if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(1 + k % 3));
            }
        });
    for (auto& t : threads) t.join();
    for (int k = 0; k < clients; ++k) EXPECT_EQ(matched[k], rounds) << "client " << k;
}

// After an answer the worker reads the connection's next request itself;
// requests that arrive whole, in pieces, pipelined or with bodies still
// coming are all answered alike.
TEST_F(ControlServerTest, AKeptConnectionsNextRequestsAreAnsweredHoweverTheyArrive) {
    // The interface folder is needed for the file case.
    start(true);
    const std::string tok = server->token();
    // Builds only the head. The caller appends exactly the declared number of bytes, at once or as
    // a later piece. An extra header must bring its own line end.
    auto post_head = [&](std::size_t length, std::string_view extra = "") {
        return "POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Engine-Token: " + tok + "\r\n" + std::string(extra) +
               "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    auto echoed = [](std::size_t bytes) { return R"({"method":"POST","bytes":)" + std::to_string(bytes) + "}"; };
    // The chunked case must echo 4, the size of "abcd" without its framing. "two at once" is a
    // single piece with two answers, and the second request has no body.
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // sent 30 ms apart
        std::vector<std::string> bodies;  // the answers, in order ("100" for an interim answer)
    } cases[] = {
        {"whole with its body", {post_head(5) + "abcde"}, {echoed(5)}},
        {"body later", {post_head(5), "abcde"}, {echoed(5)}},
        {"head in two pieces", {"GET /nowhere HTTP/1.1\r\nHo", "st: localhost\r\nX-Engine-Token: " + tok + "\r\n\r\n"},
         {error_body("unknown endpoint", "not_found")}},
        {"asks to continue", {post_head(3, "Expect: 100-continue\r\n"), "xyz"}, {"100", echoed(3)}},
        {"chunked", {"POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Engine-Token: " + tok +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"},
         {echoed(4)}},
        {"two at once", {post_head(2) + "ab" + post_head(0)}, {echoed(2), echoed(0)}},
        {"a file", {"GET /assets/app.js HTTP/1.1\r\nHost: localhost\r\n\r\n"}, {"console.log(1)"}},
    };
    // All cases share this connection, so bytes left over from one would spoil the next.
    Client c(server->port());
    for (const auto& k : cases) {
        c.send(token_get("/nowhere"));  // an answer first, so that the next request finds the worker
        auto first = c.reply();
        ASSERT_TRUE(first) << k.what;
        EXPECT_EQ(first->status, 404) << k.what;
        for (std::size_t i = 0; i < k.pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(30ms);
            // The body is held back until the interim answer is in. A server that waited for the
            // body first would leave this read empty.
            if (i > 0 && k.bodies.front() == "100") {
                auto interim = c.reply();
                ASSERT_TRUE(interim) << k.what;
                EXPECT_EQ(interim->status, 100) << k.what;
            }
            c.send(k.pieces[i]);
        }
        for (const auto& body : k.bodies) {
            // The interim answer was already read above, between the pieces.
            if (body == "100") continue;
            auto r = c.reply();
            ASSERT_TRUE(r) << k.what;
            EXPECT_EQ(r->body, body) << k.what;
        }
        EXPECT_EQ(c.pending(), "") << k.what;
    }
}

// The head's time limit runs from the end of the last answer, and a bad
// head after an answer is refused as on a new connection.
TEST_F(ControlServerTest, AfterAnAnswerASlowOrMalformedHeadGets400ThenClose) {
    // Both limits are cut to 300 ms so that the slow case ends quickly.
    start(false, control::ServerTimes{300ms, 300ms});
    // The first head stops in the middle of a header and must run into the time limit. The second
    // is complete but has no colon after Host, so it is refused for its form.
    struct Case {
        std::string next;
        std::string body;
    } cases[] = {
        {"GET /status HTTP/1.1\r\nHost: loc", error_body("the request head did not arrive in time", "bad_request")},
        {"GET /status HTTP/1.1\r\nHost localhost\r\n\r\n", error_body("malformed request head", "bad_request")},
    };
    for (const auto& k : cases) {
        Client c(server->port());
        c.send(token_get("/nowhere"));
        auto first = c.reply();
        ASSERT_TRUE(first);
        const auto sent = std::chrono::steady_clock::now();
        c.send(k.next);
        auto r = c.reply();
        ASSERT_TRUE(r) << k.next;
        EXPECT_EQ(r->status, 400) << k.next;
        EXPECT_EQ(r->body, k.body) << k.next;
        // Well under the default limits, so this shows that the short ones also apply to a kept
        // connection.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << k.next;
        EXPECT_TRUE(c.closed_within(2s)) << k.next;
    }
}

TEST_F(ControlServerTest, BodyLimits) {
    start(false);
    const std::string tok = server->token();
    {  // Declared too long: 413 with Connection: close, then the connection closes; no body byte sent.
        Client c(server->port());
        // 8388608 is 8 * 1024 * 1024, and this declares one byte more. The refusal must come from
        // the declared length alone, as no body follows.
        c.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Engine-Token: " + tok +
               "\r\nContent-Length: 8388609\r\n\r\n");
        auto r = c.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->body, error_body("the request body must stay under 8388608 bytes", "body_too_large"));
        EXPECT_EQ(r->headers["connection"], "close");
        EXPECT_TRUE(c.closed_within(2s));
        // This holds only while no earlier block has reached the dispatcher, so keep this block
        // first.
        EXPECT_TRUE(dispatcher->calls().empty());
    }
    {  // Exactly the limit is accepted.
        Client c(server->port());
        c.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Engine-Token: " + tok +
               "\r\nContent-Length: 8388608\r\n\r\n" + std::string(8388608, 'a'));
        auto r = c.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, R"({"method":"POST","bytes":8388608})");
    }
    {  // A chunked body one byte over the limit.
        Client c(server->port());
        // Chunk sizes are hexadecimal: 800000 is 8388608, the whole limit, and the next chunk adds
        // one byte. No total is declared, so the server can notice only by counting what arrives.
        c.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Engine-Token: " + tok +
               "\r\nTransfer-Encoding: chunked\r\n\r\n800000\r\n" + std::string(8388608, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n");
        auto r = c.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->headers["connection"], "close");
    }
    {  // Not UTF-8 on a route that reads text.
        // The byte FF cannot occur in UTF-8. Positions in the message count from 0.
        Reply r = exchange("POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Engine-Token: " + tok +
                           "\r\nContent-Length: 1\r\n\r\n\xFF");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, error_body("invalid UTF-8 at byte 0", "body_unreadable"));
    }
    // Only the body of exactly the limit was dispatched. The two that were too long and the
    // unreadable one were turned down before that.
    EXPECT_EQ(dispatcher->calls().size(), 1u);
}

TEST_F(ControlServerTest, SlowOrOversizedHeadsGet400ThenClose) {
    start(false, control::ServerTimes{300ms, 300ms});
    {
        Client c(server->port());
        // The head is never finished, so only the time limit can bring an answer.
        c.send("GET /status HTTP/1.1\r\nHost: loc");
        auto r = c.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, error_body("the request head did not arrive in time", "bad_request"));
        EXPECT_TRUE(c.closed_within(2s));
    }
    {
        Client c(server->port());
        // This head is complete and arrives at once, so the refusal is about its size and not its
        // time.
        c.send("GET /status HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(17000, 'p') + "\r\n\r\n");
        auto r = c.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, error_body("the request head is too large", "bad_request"));
    }
    {  // A body that stops arriving.
        Client c(server->port());
        // Ten bytes are declared and three sent. The head was fine, so the code is body_unreadable
        // and not bad_request.
        c.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Engine-Token: " + server->token() +
               "\r\nContent-Length: 10\r\n\r\nabc");
        auto r = c.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, error_body("the request body did not arrive in time", "body_unreadable"));
    }
    {  // An idle connection is closed without an answer.
        // Nothing was sent, so there is no request to answer: the connection closes without a 400.
        Client c(server->port());
        EXPECT_TRUE(c.closed_within(2s));
        EXPECT_EQ(c.pending(), "");
    }
}

TEST_F(ControlServerTest, SlowClientsHoldUpNeitherTheNetworkThreadNorTheWorkers) {
    start(false);  // limits of 10 s and 30 s, longer than the client waits for its answer
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<Client>(server->port()));
        // Odd clients stop inside the request line, even ones after the first of nine body bytes,
        // so both kinds of waiting are covered.
        slow.back()->send(i % 2 ? std::string("GET /st") :
                                  "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\na");
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(token_get("/nowhere")).status, 404);
    // Still no answer, so the slow requests were waiting all the time the quick ones were served.
    for (auto& c : slow) EXPECT_EQ(c->pending(), "");
}

TEST_F(ControlServerTest, BrowsersGetFilesAndNeedTheBrowserKeyForTheApi) {
    start(true);
    // The key is derived from the token, so the test can compute it without reading it from the
    // server.
    const std::string key = auth::browser_key(server->token());
    // The port in Host is not the server's, and such requests are accepted all the same. Extra
    // headers must each end with their own line break.
    auto browser = [](std::string method, std::string target, std::string extra = "") {
        return method + " " + target + " HTTP/1.1\r\nHost: localhost:1\r\n" + extra + "\r\n";
    };

    // No file has this name. A path of this kind gets the index page, so the page's own addresses
    // can be opened directly.
    Reply page = exchange(browser("GET", "/sessions"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>index</html>");
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(page.headers.count("set-cookie"), 0u);
    EXPECT_EQ(page.headers["server"], "corvane-engine");

    // The printed address with its key is the page, and sets no cookie: the page keeps the key itself.
    Reply keyed = exchange(browser("GET", "/?key=" + key));
    EXPECT_EQ(keyed.status, 200);
    EXPECT_EQ(keyed.body, "<html>index</html>");
    EXPECT_EQ(keyed.headers.count("set-cookie"), 0u);

    Reply head = exchange(browser("HEAD", "/assets/app.js"), true);
    EXPECT_EQ(head.status, 200);
    // The length of console.log(1), the file that a GET would have sent.
    EXPECT_EQ(head.headers["content-length"], "14");
    EXPECT_EQ(head.headers["content-type"], "text/javascript; charset=utf-8");

    // Despite its name this is a header of its own, not a cookie. The variable after it holds the
    // same key in a real Cookie header, which the API refuses with 401.
    const std::string cookie = "X-Corvane-Key: " + key + "\r\n";
    const std::string old_cookie = "Cookie: corvane_browser=" + key + "\r\n";
    // A missing asset is a 404 and not the index page, and %2e%2e gets no further. With the key,
    // /api/transport/play is served, but a foreign Origin is refused even then. /mcp is an
    // endpoint, with or without a query, while /mcpx is just another page address. An empty token
    // header counts as no token.
    struct Case {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {browser("GET", "/assets/missing.js"), 404, error_body("unknown file", "not_found")},
        {browser("GET", "/%2e%2e/secret"), 404, error_body("unknown file", "not_found")},
        {browser("GET", "/status"), 401, error_body("invalid engine token", "unauthorized")},
        {browser("GET", "/", "X-Engine-Token: " + server->token() + "\r\n"), 404,
         error_body("unknown endpoint", "not_found")},  // a token turns it into a dispatch
        {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 400, error_body("Host not allowed", "web.host")},
        {browser("GET", "/api/transport"), 401, error_body("invalid engine token", "unauthorized")},
        {browser("POST", "/api/transport/play", old_cookie), 401, error_body("invalid engine token", "unauthorized")},
        {browser("POST", "/api/transport/play", cookie), 200, R"({"method":"POST","bytes":0})"},
        {browser("POST", "/api/transport/play", cookie + "Origin: http://evil.example\r\n"), 403,
         error_body("Origin not allowed", "web.origin")},
        {browser("POST", "/api/transport/play", "X-Engine-Token: " + server->token() + "\r\n"), 200,
         R"({"method":"POST","bytes":0})"},
        {browser("POST", "/api/events", cookie), 404, error_body("unknown endpoint", "not_found")},
        {browser("POST", "/api/session/edit", cookie), 404, error_body("unknown endpoint", "not_found")},
        {browser("GET", "/mcp?x=1"), 404, error_body("unknown endpoint", "not_found")},
        {browser("GET", "/mcpx"), 200, "<html>index</html>"},
        {browser("GET", "/", "X-Engine-Token: \r\n"), 200, "<html>index</html>"},
        {browser("OPTIONS", "/", "X-Engine-Token: " + server->token() + "\r\n"), 405,
         error_body("OTHER", "method_not_allowed")},
        {browser("POST", "/mcp", "Origin: null\r\n"), 403, error_body("Origin not allowed", "web.origin")},
    };
    for (const auto& c : cases) {
        Reply r = exchange(c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_EQ(r.body, c.body) << c.request;
    }
    auto calls = dispatcher->calls();
    // The dispatcher sees the path without its /api prefix.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "POST /transport/play?"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "GET /?"), calls.end());
    // The request for /api/transport had no key, so it was refused before any dispatch.
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "GET /transport?"), calls.end());
}

// A listening socket on 127.0.0.1 and its port.
std::pair<int, std::uint16_t> listen_here() {
    // Leaves the port at zero so that the system picks one, then asks the socket which it got. The
    // caller receives the open descriptor. A failed step throws, which ends the test that called
    // it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address holds the port in network byte order, so it is converted for the caller.
    return {fd, ntohs(addr.sin_port)};
}

// A worker that answers and then does not come back: the connection's next
// request is answered by another worker all the same, and a server that
// stops closes the connection such a worker answered last.
TEST(HttpServer, AWorkerThatDoesNotComeBackHoldsUpNeitherItsConnectionNorTheStop) {
    // No dispatcher here: the test's own threads play the workers, which lets it decide when one
    // comes back.
    auto [fd, port] = listen_here();
    auto started = control::HttpServer::start(fd, control::ServerTimes{});
    ASSERT_TRUE(started.has_value());
    auto server = std::move(*started);
    // Takes one request, answers it and then blocks until the test releases it. The thread owns
    // its future, and after the wait it no longer touches the server, which may be gone by then.
    auto answer_once = [&](std::string body, std::future<void> until) {
        if (auto r = server->next(5s)) r->send(200, "text/plain", std::move(body));
        until.wait();  // answered, and not back for the next request
    };
    std::promise<void> first_back, second_back;
    std::thread first(answer_once, "one", first_back.get_future());
    Client c(port);
    c.send("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto one = c.reply();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->body, "one");

    // Started only after "one" has arrived, so the first request surely went to the first worker.
    // That worker is still blocked, so only this one can take the next request.
    std::thread second(answer_once, "two", second_back.get_future());
    const auto asked = std::chrono::steady_clock::now();
    c.send("GET /b HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto two = c.reply(false, 3s);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->body, "two");
    // The first worker is not released until the end of the test. An answer within a second shows
    // that the connection was not tied to it.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

    // Both threads are still blocked, so a stop that waited for the workers to return would hang
    // here.
    server.reset();  // the second worker still has not come back
    EXPECT_TRUE(c.closed_within(2s));
    // Releasing must come before the joins, or they would wait for ever.
    first_back.set_value();
    second_back.set_value();
    first.join();
    second.join();
}

TEST_F(ControlServerTest, CurlReachesTheServer) {
    if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    start(true);
    // Giving -d makes curl send a POST, and -w prints the status after the body. One string then
    // shows both.
    std::string cmd = "/usr/bin/curl -s -w ' %{http_code}' -H 'X-Engine-Token: " + server->token() +
                      "' -d '{}' http://127.0.0.1:" + std::to_string(server->port()) + "/echo";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    // The two bytes are the body {}.
    EXPECT_EQ(out, R"({"method":"POST","bytes":2} 200)");

    // A large body: curl asks with Expect: 100-continue first.
    write_text(tmp.path() / "big.json", std::string(2 * 1024 * 1024, ' ') + "{}");
    // With --data-binary curl sends the file unchanged. The 2097152 spaces and the two braces make
    // 2097154 bytes, well below the body limit.
    cmd = "/usr/bin/curl -s -w ' %{http_code}' -H 'X-Engine-Token: " + server->token() + "' --data-binary @" +
          (tmp.path() / "big.json").string() + " http://127.0.0.1:" + std::to_string(server->port()) + "/echo";
    p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // The buffer still holds the first run's output, and the loop below only appends.
    out.clear();
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    EXPECT_EQ(out, R"({"method":"POST","bytes":2097154} 200)");
}

}  // namespace
