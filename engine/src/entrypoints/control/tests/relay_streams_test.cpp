// Event streams and the backend relay of the real control server on
// 127.0.0.1, with a scripted backend on a socket of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "entrypoints/control/access.hpp"
#include "entrypoints/control/control_server.hpp"
#include "entrypoints/control/event_streams.hpp"
#include "entrypoints/control/sidecar_relay.hpp"
#include "entrypoints/control/tests/net_support.hpp"
#include "entrypoints/control/transport_view.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net_testing::Client;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_text;

// Answers each connection with the scripted bytes after reading its request
// (head and Content-Length body), then closes it; keeps what it received.
class FakeBackend {
public:
    explicit FakeBackend(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        // The address was bound with port 0, which lets the system choose a free port; getsockname
        // reads back which one.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because serve() uses the listening socket. A connection made before the
        // thread runs waits in the listen queue.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeBackend() {
        // The flag ends the loop after its current round, at most a 50 ms poll when idle. The join
        // comes before the close, so the thread can't use a descriptor number that has been given
        // to something else.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
    // Takes effect for the next request read in full: serve() copies the answer only after
    // reading, so tests set it before they connect.
    void answer(std::string bytes) {
        std::lock_guard g(lock_);
        answer_ = std::move(bytes);
    }
    std::vector<std::string> received() {
        std::lock_guard g(lock_);
        return received_;
    }

private:
    // Handles one connection at a time, so received() lists the requests in the order they were
    // accepted.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string in;
            char buf[65536];
            for (;;) {
                auto end = in.find("\r\n\r\n");
                if (end != std::string::npos) {
                    std::size_t length = 0;
                    auto at = in.find("Content-Length: ");
                    // The name with its colon and space is 16 characters long. The test against
                    // the head's end keeps the same words in a body from being taken for a header.
                    if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
                    if (in.size() >= end + 4 + length) break;
                }
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                // A client that leaves early ends the reading, and the partial request is still
                // recorded.
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            std::string out;
            {
                // The request is recorded before the answer goes out, so a test that has seen the
                // answer is sure to find its request in received().
                std::lock_guard g(lock_);
                received_.push_back(in);
                out = answer_;
            }
            ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string answer_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// Frames bytes as one HTTP chunk with a lower-case hexadecimal size: "hello" becomes
// "5\r\nhello\r\n", and ten bytes start with "a\r\n".
std::string chunk(std::string_view bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + std::string(bytes) + "\r\n";
}

class StreamsAndRelay : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the service is created, so that whatever reads this variable from then on
        // lands in the temporary directory.
        env.set("LOCALAPPDATA", tmp.path().string());
        auto created = service::create_engine_service(service::engine_null_choice());
        ASSERT_TRUE(created.has_value());
        service = *created;
        fs::create_directories(tmp.path() / "root");
    }

    // Port 0 asks for a free port, so tests must take the real one from server->port(). The key is
    // derived from this server's token, which is why browser() is of use only after start(), and
    // why a second start() renews the key.
    void start(std::optional<std::string> backend = std::nullopt) {
        control::ServerConfig config;
        config.port = 0;
        config.discovery = tmp.path() / "engine.json";
        config.service = service;
        config.studio_root = tmp.path() / "root";
        config.backend = std::move(backend);
        auto started = control::start_control_server(config, nullptr);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        server = std::move(*started);
        key = auth::browser_key(server->token());
    }

    // Builds the raw text of a request that carries the browser key. `extra` holds whole header
    // lines, each with its own line end; Content-Length is added only when there is a body.
    std::string browser(std::string_view method, std::string_view target, std::string_view extra = {},
                        std::string_view body = {}) {
        std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "X-Corvane-Key: " + key + "\r\n" + std::string(extra);
        if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + std::string(body);
    }

    // Uses the server's own view of the state, so the expected event matches byte for byte as long
    // as nothing changes the state in between.
    std::string state_text() { return json::to_compact(routes::transport_state_view(*service)); }

    // A request thread may still be winding down when the client already sees the close, so the
    // count is polled instead of read once.
    bool threads_back_to(int n, std::chrono::milliseconds within = 2s) {
        auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            if (server->request_threads() == n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Members are destroyed in reverse order: the server goes before the service it uses, and both
    // before the environment and the directory are put back.
    TempDir tmp;
    ScopedEnv env;
    std::shared_ptr<service::EngineService> service;
    std::unique_ptr<control::ControlServer> server;
    std::string key;
};

// The limit in the query is the number of events after which the server ends the stream by itself,
// which lets the test compare the complete wire.
TEST_F(StreamsAndRelay, TransportStreamSendsTheHeadThenOneChunkPerChangeThenTheEnd) {
    start();
    {
        Client c(server->port());
        c.send(browser("GET", "/api/events?limit=0"));
        EXPECT_TRUE(c.closed_within(2s));
        // With a limit of 0 the head is followed directly by the end chunk, without a first event.
        EXPECT_EQ(c.pending(), std::string(control::kStreamHead) + "0\r\n\r\n");
    }
    Client c(server->port());
    // A limit of "+2" is read as 2, and the parameter in front of it does not get in the way.
    c.send(browser("GET", "/api/events?a=1&limit=+2"));
    const std::string first = state_text();
    // An event ends in two newlines and its chunk adds a line end, so this text marks a complete
    // first chunk. The head can't match, since its newlines are separated by carriage returns.
    ASSERT_TRUE(c.wait_for("\n\n\r\n"));
    EXPECT_EQ(c.pending(), std::string(control::kStreamHead) + chunk(control::transport_event(first)));
    EXPECT_NE(first.find(R"("mode":"stopped","busy":false,"loading":null,"song":null)"), std::string::npos) << first;
    std::this_thread::sleep_for(300ms);  // unchanged: nothing more
    EXPECT_EQ(c.pending(), std::string(control::kStreamHead) + chunk(control::transport_event(first)));

    // The temporary that lock_service returns ends with this statement, so it is gone before the
    // state is read again. The quotes in the name also test the escaping.
    service::lock_service(*service)->pass_view.song = "Chanson \"1\"";
    const std::string second = state_text();
    EXPECT_NE(second.find(R"("song":"Chanson \"1\"")"), std::string::npos);
    EXPECT_TRUE(c.closed_within(2s));
    // The second event uses up the limit of 2, so the end chunk follows. As the whole wire is
    // compared, an event repeated during the pause would show here too.
    EXPECT_EQ(c.pending(), std::string(control::kStreamHead) + chunk(control::transport_event(first)) +
                               chunk(control::transport_event(second)) + "0\r\n\r\n");
    EXPECT_TRUE(threads_back_to(0));
}

// The stream is opened before the song's directory exists. The revision starts as four zeros and
// turns into the time and size of session.json once that is written; the last two numbers stay 0.
TEST_F(StreamsAndRelay, SessionStreamFollowsTheSongFiles) {
    start();
    const fs::path studio = tmp.path() / "root" / "Été" / "studio";
    Client c(server->port());
    // The path carries the name as percent-encoded UTF-8: %C3%89 is É and %C3%A9 is é. The event
    // must show it decoded.
    c.send(browser("GET", "/api/session/%C3%89t%C3%A9/events"));
    ASSERT_TRUE(c.wait_for("\n\n\r\n"));
    EXPECT_EQ(c.pending(), std::string(control::kStreamHead) + chunk(control::session_event("Été", "0:0:0:0")));
    fs::create_directories(studio);
    write_text(studio / "session.json", "{}");
    auto [mtime, size] = control::file_mtime_ns(studio, "session.json");
    EXPECT_EQ(size, 2u);
    const std::string revision = std::to_string(mtime) + ":2:0:0";
    ASSERT_TRUE(c.wait_for(revision));
    // Only the tail is compared, because an event sent between creating and filling the file would
    // stand before this one.
    EXPECT_TRUE(c.pending().ends_with(chunk(control::session_event("Été", revision))));

    // %2E%2E decodes to "..", which would lead out of the studio root. The refusal comes as an
    // ordinary JSON reply with its own status, not as a stream.
    auto refused = net_testing::exchange(server->port(), browser("GET", "/api/session/%2E%2E/events"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, R"({"error":"session.invalid_name","code":"session.invalid_name"})");
    EXPECT_EQ(refused->headers["content-type"], "application/json");
}

TEST_F(StreamsAndRelay, ClientsThatLeaveEndTheirStreamsAndAtMost64RunAtOnce) {
    start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < control::kThreadCap; ++i) {
        clients.push_back(std::make_unique<Client>(server->port()));
        // Odd clients take the transport stream and even ones a session stream, so both kinds are
        // shown to count towards the same cap.
        clients.back()->send(browser("GET", i % 2 ? "/api/events" : "/api/session/s/events"));
        // Waiting for the first event proves that this stream is running before the next one is
        // opened, so the count below is exact.
        ASSERT_TRUE(clients.back()->wait_for("\n\n\r\n")) << i;
    }
    EXPECT_EQ(server->request_threads(), control::kThreadCap);
    auto refused = net_testing::exchange(server->port(), browser("GET", "/api/events"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, R"({"error":"too many streams and relays are open","code":"busy"})");
    clients.clear();  // nothing changes, so only the hang-up test sees them go
    EXPECT_TRUE(threads_back_to(0));
    // Shows that the slots can be used again. The limit of 1 ends the stream, which exchange()
    // needs: it returns only after the end chunk.
    auto again = net_testing::exchange(server->port(), browser("GET", "/api/events?limit=1"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST_F(StreamsAndRelay, ShutdownEndsOpenStreamsWithTheEndChunk) {
    start();
    Client a(server->port()), b(server->port());
    a.send(browser("GET", "/api/events"));
    b.send(browser("GET", "/api/session/s/events"));
    // Both streams must be under way before the server goes, or there would be no open stream to
    // end.
    ASSERT_TRUE(a.wait_for("\n\n\r\n") && b.wait_for("\n\n\r\n"));
    auto before = std::chrono::steady_clock::now();
    // Destroying the server must wake both streams at once instead of waiting for their clients to
    // leave.
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_TRUE(a.closed_within(1s) && b.closed_within(1s));
    // The first line end belongs to the last event's chunk, so this also shows that no chunk was
    // cut off midway.
    EXPECT_TRUE(a.pending().ends_with("\r\n0\r\n\r\n"));
    EXPECT_TRUE(b.pending().ends_with("\r\n0\r\n\r\n"));
}

TEST_F(StreamsAndRelay, RelayRebuildsTheRequestAndReChunksTheAnswer) {
    // The length says 5, so "EXTRA" must not reach the client, and neither must X-Other.
    FakeBackend backend("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nX-Other: 1\r\n"
                        "Mcp-Session-Id: s1\r\n\r\nhelloEXTRA");
    start(backend.authority());
    Client c(server->port());
    // This request proves itself with the engine token instead of the browser key. Neither the
    // token nor the cookie may reach the backend, while Accept and mcp-session-id pass with their
    // spelling kept. Having no Content-Type, the forwarded request gets application/json.
    c.send("POST /mcp?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Engine-Token: " + server->token() +
           "\r\nCookie: a=b\r\nAccept: */*\r\nmcp-session-id: s0\r\nContent-Length: 2\r\n\r\n{}");
    // Reading until the close keeps the raw bytes; reply() would take the chunk framing apart.
    ASSERT_TRUE(c.closed_within(3s));
    EXPECT_EQ(c.pending(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
                           "Content-Type: text/plain\r\nMcp-Session-Id: s1\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    auto got = backend.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "POST /mcp?x=1 HTTP/1.1\r\nHost: " + backend.authority() +
                          "\r\nContent-Length: 2\r\nConnection: close\r\nContent-Type: application/json\r\n"
                          "Accept: */*\r\nmcp-session-id: s0\r\n\r\n{}");
}

TEST_F(StreamsAndRelay, ALargeAnswerArrivesWholeInPiecesOfAtMost8192Bytes) {
    std::string body(1 << 20, 'x');
    // Marks every 977th byte with a changing letter ('a' at 0, 'p' at 977), so that lost or
    // swapped pieces show up, which they might not in a run of equal bytes.
    for (std::size_t i = 0; i < body.size(); i += 977) body[i] = static_cast<char>('a' + i % 26);
    // The same body framed by length, and in backend chunks of 12345 bytes
    // whose size lines fall anywhere in the relay's buffers.
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The 1048576 bytes make 84 pieces of 12345 bytes, with size line "3039", and a last one of
    // 11596, with "2D4C". The upper-case digits check that the relay reads both cases.
    for (std::size_t at = 0; at < body.size(); at += 12345) {
        std::string piece = body.substr(at, 12345);
        char size[16];
        std::snprintf(size, sizeof size, "%zX", piece.size());
        chunked += std::string(size) + "\r\n" + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    FakeBackend backend("");
    start(backend.authority());
    for (const std::string& answer :
         {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, chunked}) {
        backend.answer(answer);
        Client c(server->port());
        c.send(browser("GET", "/api/big"));
        ASSERT_TRUE(c.closed_within(5s));
        std::string wire = c.pending();
        // Moves past the blank line, so the walk starts at the first chunk's size line.
        auto at = wire.find("\r\n\r\n") + 4;
        std::string joined;
        for (;;) {
            auto eol = wire.find("\r\n", at);
            ASSERT_NE(eol, std::string::npos);
            std::size_t size = std::stoul(wire.substr(at, eol - at), nullptr, 16);
            // A full piece has the size line "2000", which is 8192.
            EXPECT_LE(size, 8192u);
            // Leaves `at` on the size line of the end chunk, so the last check covers everything
            // from there to the end of the wire.
            if (size == 0) break;
            joined += wire.substr(eol + 2, size);
            ASSERT_EQ(wire.substr(eol + 2 + size, 2), "\r\n");
            at = eol + 2 + size + 2;
        }
        EXPECT_EQ(joined, body);
        EXPECT_EQ(wire.substr(at), "0\r\n\r\n");
    }
}

// The rows cover, in order: OPTIONS sent on as GET; an empty reason filled in from the status; a
// status line without a space after the code, answered as 502 with the body read up to the close;
// a PATCH with a body; and backend chunks with an extension, an upper-case size and a trailer, of
// which only the data is passed on.
TEST_F(StreamsAndRelay, RelayAnswersTable) {
    FakeBackend backend("");
    start(backend.authority());
    const std::string body5 = "HTTP/1.1 201 Made\r\nContent-Length: 5\r\n\r\nabcde";
    struct Case {
        std::string request;
        std::string answer;    // the backend's bytes
        std::string relayed;   // what the client gets, all of it
        std::string sent_head; // the start of what the backend got
    } cases[] = {
        {browser("OPTIONS", "/mcp/a", "Content-Type: text/plain\r\n"), body5,
         "HTTP/1.1 201 Made\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
         "GET /mcp/a HTTP/1.1\r\nHost: " + backend.authority() + "\r\nContent-Length: 0\r\nConnection: close\r\n"
         "Content-Type: text/plain\r\n\r\n"},
        {browser("GET", "/api/unrouted?q=1", "Origin: http://127.0.0.1\r\n"), "HTTP/1.1 404 \r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n",
         "GET /api/unrouted?q=1 HTTP/1.1\r\n"},
        {browser("PUT", "/api/unrouted", "", "body"), "HTTP/1.1 200\r\n\r\nrest",
         "HTTP/1.1 502 \r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nrest\r\n0\r\n\r\n",
         "PUT /api/unrouted HTTP/1.1\r\nHost: " + backend.authority() + "\r\nContent-Length: 4\r\n"},
        {browser("PATCH", "/api/presets/rename", "Content-Type: application/json\r\n", R"({"name":"a"})"),
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "PATCH /api/presets/rename HTTP/1.1\r\nHost: " + backend.authority() + "\r\nContent-Length: 12\r\n"},
        {browser("GET", "/api/transport/xyz"),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nCache-Control: no-cache\r\n\r\n"
         "3;x=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\nCache-Control: no-cache\r\n\r\n"
         "3\r\nabc\r\na\r\n0123456789\r\n0\r\n\r\n",
         "GET /api/transport/xyz HTTP/1.1\r\n"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        // Must come before the request, as the backend sends whatever answer is set once it has
        // read one.
        backend.answer(c.answer);
        Client client(server->port());
        client.send(c.request);
        ASSERT_TRUE(client.closed_within(3s)) << c.request;
        EXPECT_EQ(client.pending(), c.relayed) << c.request;
        auto got = backend.received();
        // Exactly one more request per row, so the relay neither retries nor answers by itself.
        ASSERT_EQ(got.size(), ++seen) << c.request;
        EXPECT_TRUE(got.back().starts_with(c.sent_head)) << got.back();
        if (c.request.starts_with("PATCH")) EXPECT_TRUE(got.back().ends_with("\r\n\r\n" + std::string(R"({"name":"a"})"))) << got.back();
        // browser() puts the key into every request here and one row adds an Origin, so these
        // headers did arrive at the server and were held back there.
        for (std::string_view dropped : {"Cookie", "Origin", "X-Engine-Token", "X-Corvane-Key"})
            EXPECT_EQ(got.back().find(dropped), std::string::npos) << got.back();
    }
    EXPECT_TRUE(threads_back_to(0));
}

TEST_F(StreamsAndRelay, BackendFailuresBeforeTheHeadAre502) {
    // A port bound without a listener refuses connections, and stays ours
    // while the test runs (a port let go could be taken by another program).
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
    const int closed_port = ntohs(addr.sin_port);
    // Closes the held socket on every way out, including a failed ASSERT, which returns from the
    // test early.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{held};
    start("127.0.0.1:" + std::to_string(closed_port));
    auto r = net_testing::exchange(server->port(), browser("GET", "/mcp"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, R"({"error":"Connection refused","code":"sidecar.unavailable"})");

    // The first server is stopped before start() builds the next one, which gets its own port and
    // key.
    server.reset();
    // An empty answer makes the backend read the request and close without a byte: the connection
    // works, but no head arrives. The error text differs from that of a refused connection, the
    // code does not.
    FakeBackend silent_close("");
    start(silent_close.authority());
    r = net_testing::exchange(server->port(), browser("POST", "/mcp", "", "{}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, R"({"error":"sidecar closed without answering","code":"sidecar.unavailable"})");
}

// Loopback is accepted as a name, as IPv6 in brackets and as other addresses of the 127 block.
// Other hosts, a missing port, port 0 and a port that is not a number are turned down.
TEST_F(StreamsAndRelay, OnlyALoopbackBackendOnAnotherPortIsUsed) {
    struct Case {
        std::string authority;
        bool used;
    } cases[] = {{"127.0.0.1:9", true},     {"localhost:9", true},  {"[::1]:9", true},   {"127.9.9.9:9", true},
                 {"10.0.0.1:9", false},     {"example.com:9", false}, {"localhost", false}, {"127.0.0.1:0", false},
                 {"127.0.0.1:x", false}};
    for (const auto& c : cases) EXPECT_EQ(control::loopback_backend(c.authority, 47616).has_value(), c.used) << c.authority;
    // The same authority with the port given as second argument is refused, since a server
    // relaying to its own port would call itself.
    EXPECT_FALSE(control::loopback_backend("127.0.0.1:47616", 47616).has_value());

    // An unusable backend does not stop the server from starting: it runs without a relay, and a
    // path that would be relayed gets a 404.
    start("203.0.113.5:80");
    EXPECT_FALSE(server->backend());
    auto r = net_testing::exchange(server->port(), browser("GET", "/mcp"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, R"({"error":"unknown endpoint","code":"not_found"})");
}

TEST(SidecarRelay, StatusLinesAndMethods) {
    struct Case {
        std::string line;
        int status;
        std::string reason;
    } cases[] = {{"HTTP/1.1 200 OK\r\n", 200, "OK"},   {"HTTP/1.1 404 \r\n", 404, "Not Found"},
                 {"HTTP/1.1 200\r\n", 502, ""},        {"HTTP/1.1 +201  Made \r\n", 201, "Made"},
                 {"HTTP/1.1 abc Odd\r\n", 502, "Odd"}, {"garbage", 502, ""},
                 {"HTTP/1.1 70000 Big\r\n", 502, "Big"}};
    // A code that can't be used becomes 502 but keeps its reason, as in "abc Odd" and "70000 Big".
    // A plus sign and extra spaces are accepted, so "+201  Made " gives 201 and "Made".
    for (const auto& c : cases) {
        auto s = control::parse_status_line(c.line);
        EXPECT_EQ(s.status, c.status) << c.line;
        EXPECT_EQ(s.reason, c.reason) << c.line;
    }
    // Methods outside the forwarded set, known or invented, fall back to GET instead of being
    // refused.
    for (auto [in, out] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"GET", "GET"}, {"PATCH", "PATCH"}, {"DELETE", "DELETE"}, {"OPTIONS", "GET"}, {"TRACE", "GET"},
             {"CONNECT", "GET"}, {"BREW", "GET"}})
        EXPECT_EQ(control::forward_method(in), out);
}

}  // namespace
