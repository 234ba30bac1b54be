/*
 * Tests the engine's HTTP client against two small servers that write raw responses on the
 * loopback interface. Each server binds a port chosen by the kernel and handles one connection at
 * a time on its own thread. One closes after every answer and serves the checks on decoding,
 * headers and time limits; the other keeps connections open and numbers them, which makes reuse
 * visible. Their destructors shut the sockets down first, since the join would otherwise wait for
 * a thread blocked in accept or read.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine_client.hpp"
#include "json/write.hpp"

namespace {

using namespace std::chrono_literals;

// Answers every connection with one fixed response after a delay and keeps
// the request heads it saw.
class CannedServer {
public:
    // The socket is already listening when the constructor returns, so a client may connect at
    // once, even before the thread reaches accept.
    CannedServer(std::string response, std::chrono::milliseconds delay = 0ms)
        : response_(std::move(response)), delay_(delay) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed sin_port asks the kernel for a free port; getsockname then tells which one it
        // chose.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes a blocked accept return an error, which ends the loop. An answer in
    // progress is finished first, so the join can last as long as the configured delay.
    ~CannedServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, because the server thread may replace the text when
    // another connection comes in.
    std::string last_head() {
        std::lock_guard lock(mutex_);
        return head_;
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string data;
            char buf[2048];
            // Reading stops at the blank line that ends the headers, so a body is kept only as far
            // as it arrived in the same reads.
            while (data.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
            }
            {
                // The head is stored before the answer goes out, so a test that has its reply can
                // already read the matching head.
                std::lock_guard lock(mutex_);
                head_ = data;
            }
            std::this_thread::sleep_for(delay_);
            [[maybe_unused]] auto n = ::write(c, response_.data(), response_.size());
            ::close(c);
        }
    }
    std::string response_;
    std::chrono::milliseconds delay_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string head_;
    std::thread thread_;
};

// Answers requests on kept-alive connections with {"connection":c,"request":r},
// both counted from 1; with drop_idle it closes each connection after its first
// answer without saying so, as a peer ending an idle connection does.
class KeptServer {
public:
    explicit KeptServer(bool drop_idle) : drop_idle_(drop_idle) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread may be waiting in accept or in a read on an open connection, so both sockets are
    // shut down. With no connection open current_ is -1 and that call merely returns an error.
    ~KeptServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::shutdown(current_.load(), SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        // The loop needs no stop flag: it ends when accept fails on the listening socket that the
        // destructor has shut down.
        for (int connection = 1;; ++connection) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            current_ = c;
            std::string data;
            char buf[2048];
            for (int request = 1;; ++request) {
                std::size_t end;
                // Bytes beyond one request stay in data, so the next round looks there before it
                // reads again.
                while ((end = data.find("\r\n\r\n")) == std::string::npos) {
                    ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    data.append(buf, static_cast<std::size_t>(n));
                }
                // No header end was found, so the peer has closed the connection or the read
                // failed.
                if (end == std::string::npos) break;
                data.erase(0, end + 4);  // the tests send no body
                std::string body = R"({"connection":)" + std::to_string(connection) + R"(,"request":)" +
                                   std::to_string(request) + "}";
                std::string out = "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                [[maybe_unused]] auto n = ::write(c, out.data(), out.size());
                // The response carried no Connection: close header, so the client learns of the
                // drop only from the connection itself.
                if (drop_idle_) break;
            }
            // Cleared before the close, so that current_ does not go on naming a closed
            // descriptor, whose number the system may reuse.
            current_ = -1;
            ::close(c);
        }
    }
    bool drop_idle_;
    int fd_ = -1;
    std::atomic<int> current_{-1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The Connection: close header matches CannedServer, which closes after a single answer.
std::string reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

supervisor::Endpoint at(std::uint16_t port, std::string token = "tok") { return {port, std::move(token), 1}; }

// An empty success body reads as null. In a failure the error member is used only if it is a
// string, so {"error":7} is shown whole. For "not json" the parser takes the n as the start of
// null and fails on the o, hence column 2.
TEST(EngineClient, RepliesAndTheirErrors) {
    struct Case {
        int status;
        std::string body;
        std::string result;  // compact JSON, or the error text
        bool ok;
    } cases[] = {
        {200, "", "null", true},
        {204, "", "null", true},
        {200, R"({"a":1})", R"({"a":1})", true},
        {200, "not json", "engine /status: expected ident at line 1 column 2", false},
        {500, "plain failure", "engine /status (500): plain failure", false},
        {404, R"({"error":"no such route"})", "engine /status (404): no such route", false},
        {400, R"({"error":7})", R"(engine /status (400): {"error":7})", false},
    };
    for (const auto& c : cases) {
        CannedServer server(reply(c.status, c.body));
        auto r = engine_client::new_client(at(server.port())).get("/status");
        ASSERT_EQ(r.has_value(), c.ok) << c.body;
        EXPECT_EQ(c.ok ? json::to_compact(*r) : r.error(), c.result) << c.body;
    }
}

TEST(EngineClient, SendsTokenAndJsonBody) {
    CannedServer server(reply(200, "{}"));
    auto client = engine_client::new_client(at(server.port(), "secret"));
    // The query has to reach the request line unchanged, as the check on the head shows.
    ASSERT_TRUE(client.post("/transport/stop?x=1", R"({"a":1})", 2s));
    auto head = server.last_head();
    EXPECT_TRUE(head.starts_with("POST /transport/stop?x=1 HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("X-Engine-Token: secret\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos);
}

TEST(EngineClient, CopiesFollowTheNewEndpoint) {
    CannedServer first(reply(200, R"("first")"));
    CannedServer second(reply(200, R"("second")"));
    auto client = engine_client::new_client(at(first.port()));
    // Copied before the endpoint changes, so the checks pass only if both clients share one
    // endpoint, token included.
    auto copy = client;
    client.set_endpoint(at(second.port(), "new"));
    EXPECT_EQ(copy.port(), second.port());
    EXPECT_EQ(json::to_compact(copy.get("/status").value()), R"("second")");
    EXPECT_NE(second.last_head().find("X-Engine-Token: new\r\n"), std::string::npos);
}

// Requests share one kept-alive connection; one the peer has dropped while
// idle is replaced, and the request still gets its answer.
TEST(EngineClient, KeepsConnectionsAliveAndReplacesDroppedOnes) {
    // On a kept connection the request number climbs from 1 to 3. With drop_idle the connection
    // number climbs instead, and each request is the first on its connection.
    struct Case {
        bool drop_idle;
        std::vector<std::string> answers;
    } cases[] = {
        {false, {R"({"connection":1,"request":1})", R"({"connection":1,"request":2})", R"({"connection":1,"request":3})"}},
        {true, {R"({"connection":1,"request":1})", R"({"connection":2,"request":1})", R"({"connection":3,"request":1})"}},
    };
    for (const auto& c : cases) {
        KeptServer server(c.drop_idle);
        auto client = engine_client::new_client(at(server.port()));
        auto copy = client;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            // Requests alternate between the two clients: indexes 0 and 2 use the original, index
            // 1 the copy. A connection count that stays at 1 therefore shows that copies share the
            // connection too.
            auto r = (i % 2 ? copy : client).get("/status");
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(json::to_compact(*r), c.answers[i]) << c.drop_idle;
        }
    }
}

TEST(EngineClient, ConnectionAndTimeLimitFailures) {
    std::uint16_t closed_port;
    {
        // Leaving this block closes the listening socket, so the port is a real one on which
        // nothing answers any more.
        CannedServer gone(reply(200, ""));
        closed_port = gone.port();
    }
    auto refused = engine_client::new_client(at(closed_port)).get("/status");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "engine /status: Connection refused");

    CannedServer slow(reply(200, "{}"), 3500ms);
    auto start = std::chrono::steady_clock::now();
    auto late = engine_client::new_client(at(slow.port())).get("/status");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "engine /status: The socket was closed due to a timeout");
    // The server answers only after 3500 ms, so finishing below 3400 ms shows that the client gave
    // up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3400ms);
}

}  // namespace
