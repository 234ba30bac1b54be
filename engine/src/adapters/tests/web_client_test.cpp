// The web client: addresses by the plain-http rule, and requests to a local
// Beast server (method, headers, body, the body limit, step time limits).

#include "adapters/web_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/beast_peer.hpp"

namespace {

namespace http = boost::beast::http;
using web_client::PlainHttp;
using web_client::UrlFault;

// The first address shows scheme and host put in lower case, the query kept in the target and the
// fragment dropped. The second shows what is filled in: port 80 for http, a "/" before a bare
// query, and the host without its brackets.
TEST(WebClientUrl, PartsAndThePlainHttpRule) {
    auto u = web_client::parse_url("HTTPS://Host.Example:8443/a?b=1#frag", PlainHttp::loopback_ip);
    ASSERT_TRUE(u.has_value());
    EXPECT_TRUE(u->tls);
    EXPECT_EQ(u->host, "host.example");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->target, "/a?b=1");
    auto v6 = web_client::parse_url("http://[::1]?q", PlainHttp::loopback_ip);
    ASSERT_TRUE(v6.has_value());
    EXPECT_FALSE(v6->tls);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, 80);
    EXPECT_EQ(v6->target, "/?q");

    struct Case {
        const char* text;
        bool by_ip, by_name;  // accepted under loopback_ip, loopback_or_localhost
    };
    for (const Case& c : std::vector<Case>{{"https://host.example/", true, true},
                                           {"http://127.0.0.1:9/", true, true},
                                           {"http://127.8.0.1/", true, true},
                                           {"http://[::1]/", true, true},
                                           {"http://[0:0::1]/", true, false},
                                           {"http://localhost/", false, true},
                                           {"http://LocalHost/", false, true},
                                           {"http://192.168.1.2/", false, false},
                                           {"http://host.example/", false, false}}) {
        EXPECT_EQ(web_client::parse_url(c.text, PlainHttp::loopback_ip).has_value(), c.by_ip) << c.text;
        EXPECT_EQ(web_client::parse_url(c.text, PlainHttp::loopback_or_localhost).has_value(), c.by_name) << c.text;
    }
}

TEST(WebClientUrl, FaultsNameWhatIsWrong) {
    // The part is the piece of the address the fault speaks of, in lower case: "FTP" comes back as
    // "ftp". It is empty for faults that carry no such piece.
    struct Case {
        const char* text;
        UrlFault fault;
        std::string part;
    };
    // The port rows take both ends of the range and the digits: 0 and 70000 fall outside 1 to
    // 65535, and "8a" is not a number throughout. The host rows have a bracket left open and text
    // after a closed one.
    for (const Case& c : std::vector<Case>{{"https://h/a b", UrlFault::not_valid, ""},
                                           {"https://h\\x", UrlFault::not_valid, ""},
                                           {"/relative", UrlFault::not_absolute, ""},
                                           {"FTP://h/", UrlFault::scheme, "ftp"},
                                           {"https://user:pw@h/", UrlFault::user_info, ""},
                                           {"https://[::1/", UrlFault::host, ""},
                                           {"https://[::1]x/", UrlFault::host, ""},
                                           {"https:///x", UrlFault::no_host, ""},
                                           {"https://h:0/", UrlFault::port, ""},
                                           {"https://h:70000/", UrlFault::port, ""},
                                           {"https://h:8a/", UrlFault::port, ""},
                                           {"http://Host.Example/", UrlFault::plain_http, "host.example"}}) {
        auto u = web_client::parse_url(c.text, PlainHttp::loopback_or_localhost);
        // An address wrongly accepted has no error to read, so the test stops here before it calls
        // error().
        ASSERT_FALSE(u.has_value()) << c.text;
        EXPECT_EQ(u.error().fault, c.fault) << c.text;
        EXPECT_EQ(u.error().part, c.part) << c.text;
    }
}

// A local server that records each request and answers with the given status and body.
class Peer {
public:
    // The handler captures this, so a Peer has to stay where it was built; the mutex member
    // already rules out copying and moving.
    Peer(unsigned status, std::string answer)
        : peer_([this, status, answer](const bench::BeastPeer::Request& q, bench::BeastPeer::Response& r) {
              // The request is recorded before the handler returns its answer, so a client that
              // holds a reply will find its request in seen().
              std::lock_guard lock(mutex_);
              seen_.push_back(q);
              r.result(status);
              r.body() = answer;
          }) {}
    web_client::Url url(bool tls = false) const {
        return *web_client::parse_url((tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(peer_.port()) +
                                          "/p/q?x=1",
                                      PlainHttp::loopback_ip);
    }
    std::uint16_t port() const { return peer_.port(); }
    // Returns a copy made under the lock, so a test can read it while the server goes on
    // recording.
    std::vector<bench::BeastPeer::Request> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // The order of members matters: the handler uses mutex_ and seen_, so both must be built
    // before peer_ and destroyed after it.
    std::mutex mutex_;
    std::vector<bench::BeastPeer::Request> seen_;
    bench::BeastPeer peer_;
};

TEST(WebClient, PostSendsItsHeadersAndBodyAndReadsTheAnswer) {
    // A status of 201 rather than the usual 200 shows that the server's own status reaches the
    // reply.
    Peer peer(201, R"({"ok":true})");
    web_client::Request request;
    request.method = "POST";
    request.headers = {{"User-Agent", "corvane-test"}, {"Authorization", "Bearer x"}};
    request.body = "{\"a\":1}";
    auto reply = web_client::send(peer.url(), request);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, 201u);
    EXPECT_EQ(reply->body, R"({"ok":true})");
    auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method(), http::verb::post);
    EXPECT_EQ(seen[0].target(), "/p/q?x=1");
    // The Host header carries the port, since it is not the default one for http.
    EXPECT_EQ(seen[0][http::field::host], "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(seen[0][http::field::user_agent], "corvane-test");
    EXPECT_EQ(seen[0][http::field::authorization], "Bearer x");
    EXPECT_EQ(seen[0][http::field::connection], "close");
    // The client works out the length itself: the body {"a":1} is 7 bytes, and the request sets no
    // such header.
    EXPECT_EQ(seen[0][http::field::content_length], "7");
    EXPECT_EQ(seen[0].body(), "{\"a\":1}");
}

// A default Request is a GET. Either of the two headers counted below would announce a body, so
// both must be absent; the empty 204 answer must still count as a reply and not as an error.
TEST(WebClient, GetSendsNoBody) {
    Peer peer(204, "");
    auto reply = web_client::send(peer.url(), web_client::Request{});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, 204u);
    auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method(), http::verb::get);
    EXPECT_EQ(seen[0].count(http::field::content_length), 0u);
    EXPECT_EQ(seen[0].count(http::field::transfer_encoding), 0u);
    EXPECT_EQ(seen[0].body(), "");
}

TEST(WebClient, AnAnswerOverTheLimitIsTheRequestsError) {
    Peer peer(200, std::string(100, 'x'));
    web_client::Request request;
    // The limit is inclusive and counts the body alone: 100 bytes fit a limit of 100 although the
    // headers come on top, and the same answer fails at 99.
    request.body_limit = 100;
    auto fits = web_client::send(peer.url(), request);
    ASSERT_TRUE(fits.has_value()) << fits.error();
    EXPECT_EQ(fits->body.size(), 100u);
    request.body_limit = 99;
    // The caller chooses this text, and it comes back word for word as the error.
    request.too_large = "too much";
    auto over = web_client::send(peer.url(), request);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "too much");
}

TEST(WebClient, FailedStepsAreNamed) {
    boost::asio::io_context io;
    // Listening but never accepting: the connection waits in the backlog, unanswered.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    web_client::Request request;
    // This limit applies to each step, and the same request serves the three sends of this test.
    // Here the system completes the connection for the listening socket and takes the small
    // request, so the first step left waiting is the read.
    request.step_limit = std::chrono::milliseconds(200);
    auto quiet = web_client::send(
        *web_client::parse_url("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/",
                               PlainHttp::loopback_ip),
        request);
    ASSERT_FALSE(quiet.has_value());
    EXPECT_EQ(quiet.error(), "read: timed out");

    // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of the
    // block, so nothing listens on that port when the client connects.
    std::uint16_t closed_port = 0;
    {
        boost::asio::ip::tcp::acceptor gone(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = gone.local_endpoint().port();
    }
    auto refused = web_client::send(
        *web_client::parse_url("http://127.0.0.1:" + std::to_string(closed_port) + "/", PlainHttp::loopback_ip), request);
    ASSERT_FALSE(refused.has_value());
    // Only the step's name is compared, as the rest of the text depends on the failure reported.
    EXPECT_TRUE(refused.error().starts_with("connect: ")) << refused.error();

    // https to a plain HTTP server fails in the TLS handshake: nothing is sent in clear.
    Peer plain(200, "in clear");
    auto tls = web_client::send(plain.url(true), request);
    ASSERT_FALSE(tls.has_value());
    EXPECT_TRUE(tls.error().starts_with("tls handshake: ")) << tls.error();
    // The handler runs for a parsed HTTP request, and a TLS greeting is not one, so an empty list
    // shows that no request went out after the failed handshake.
    EXPECT_TRUE(plain.seen().empty());
}

}  // namespace
