/*
 * Talks HTTP to the engine on the loopback address in two ways. exchange opens a connection for a
 * single request and returns the reply whatever its status. EngineClient::request reuses idle
 * connections from a pool, adds the current token, and turns transport failures, statuses outside
 * 2xx and unreadable JSON into error text. The endpoint is shared state behind a reader-writer
 * lock, and the pool has a mutex of its own; neither is held during network traffic.
 */
#include "engine_client.hpp"

#include <poll.h>

#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "json/text_reader.hpp"

namespace engine_client {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Connect, write and read are chained callbacks on a private io_context, each started only when
// the one before succeeded. The first error lands in failure and ends the chain.
std::expected<Reply, std::string> exchange(std::uint16_t port, std::string_view method, std::string_view target,
                                           std::optional<std::string_view> token,
                                           std::optional<std::string_view> json_body,
                                           std::optional<std::chrono::milliseconds> limit) {
    net::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code failure;
    http::response<http::string_body> res;
    beast::flat_buffer buffer;
    http::request<http::string_body> req(http::string_to_verb(beast::string_view(method.data(), method.size())), std::string(target), 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::connection, "close");
    if (token) req.set("X-Engine-Token", std::string(*token));
    if (json_body) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::string(*json_body);
    }
    req.prepare_payload();

    // Set once for the whole chain, so connecting, writing and reading share one limit instead of
    // getting one each. Without a limit there is no expiry.
    if (limit) stream.expires_after(*limit);
    tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), port);
    stream.async_connect(at, [&](beast::error_code ec) {
        if (ec) {
            failure = ec;
            return;
        }
        http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                failure = ec;
                return;
            }
            http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) { failure = ec; });
        });
    });
    // Returns when no callback is left to run, which is why the callbacks may refer to the locals
    // above.
    io.run();
    if (failure) return std::unexpected(failure.message());
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return Reply{res.result_int(), std::move(res.body())};
}

// Idle connections kept alive for the next request. One whose peer has closed
// it in the meantime fails before any reply byte arrives; such a request is
// sent once more on a fresh connection, since the engine never saw it.
namespace {
struct Connection {
    explicit Connection(std::uint16_t p) : port(p) {}
    std::uint16_t port;
    net::io_context io;
    // Declared after io, on which it is built, so that it is also destroyed before it.
    tcp::socket socket{io};
    beast::flat_buffer buffer;
};
}  // namespace

struct EngineClient::Pool {
    static constexpr std::size_t kIdle = 8;

    std::mutex lock;
    std::vector<std::unique_ptr<Connection>> idle;

    // Takes the most recently returned connection first. Those for another port belong to an
    // earlier endpoint and are closed as they are popped: with ports 5001 and 5002 idle in that
    // order, take(5001) drops the second and returns the first.
    std::unique_ptr<Connection> take(std::uint16_t port) {
        std::lock_guard guard(lock);
        while (!idle.empty()) {
            auto c = std::move(idle.back());
            idle.pop_back();
            if (c->port == port) return c;
        }
        return nullptr;
    }
    void give_back(std::unique_ptr<Connection> c) {
        std::lock_guard guard(lock);
        // When the pool already holds kIdle connections, this one is closed as c goes out of
        // scope.
        if (idle.size() < kIdle) idle.push_back(std::move(c));
    }
};

namespace {

// Exactly one of failure and reply is filled after send_on; stale only tells the caller that a
// second try is allowed.
struct Attempt {
    beast::error_code failure;
    bool stale = false;  // a reused connection failed before any reply byte
    std::optional<http::response<http::string_body>> reply;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Waits until the socket is ready for events or the deadline passes.
bool ready(tcp::socket& socket, short events, const Deadline& deadline) {
    pollfd p{socket.native_handle(), events, 0};
    while (true) {
        int wait = -1;
        if (deadline) {
            // Rounded up, so that 0.4 ms left waits 1 ms; rounding down would give 0 and report a
            // timeout too early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait = static_cast<int>(left.count());
        }
        int n = ::poll(&p, 1, wait);
        if (n > 0) return true;
        if (n == 0) return false;
        // After a signal the loop starts again and works out the remaining time anew, so
        // interruptions do not lengthen the wait.
        if (errno != EINTR) return true;  // the next call reports the error
    }
}

// One exchange on a non-blocking socket, every wait bounded by the rest of
// the limit.
Attempt send_on(Connection& c, bool reused, http::request<http::string_body>& req,
                std::optional<std::chrono::milliseconds> limit) {
    Attempt a;
    Deadline deadline;
    if (limit) deadline = std::chrono::steady_clock::now() + *limit;
    // Closes the socket on each failure, so a broken connection is not used again. A timeout is
    // never stale: the engine may be busy with the request, and sending it again could run it
    // twice.
    auto fail = [&](beast::error_code ec, bool before_reply) {
        a.failure = ec;
        a.stale = reused && before_reply && ec != beast::error::timeout;
        beast::error_code ignored;
        c.socket.close(ignored);
        return a;
    };
    beast::error_code ec;
    if (!reused) {
        c.socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), c.port), ec);
        if (ec) return fail(ec, false);
        c.socket.set_option(tcp::no_delay(true), ec);
        // From here on reads and writes return would_block instead of waiting, which leaves all
        // waiting for them to ready and its deadline.
        c.socket.non_blocking(true, ec);
        if (ec) return fail(ec, false);
    }
    // Made anew for each attempt, so the same request can be sent from its beginning on a second
    // connection. It remembers how far a partial write got.
    http::request_serializer<http::string_body> out(req);
    while (!out.is_done()) {
        http::write_some(c.socket, out, ec);
        if (ec == net::error::would_block || ec == net::error::try_again) {
            if (!ready(c.socket, POLLOUT, deadline)) return fail(beast::error::timeout, false);
        } else if (ec) {
            return fail(ec, true);
        }
    }
    http::response_parser<http::string_body> parser;
    while (!parser.is_done()) {
        http::read_some(c.socket, c.buffer, parser, ec);
        if (ec == net::error::would_block || ec == net::error::try_again) {
            if (!ready(c.socket, POLLIN, deadline)) return fail(beast::error::timeout, false);
        } else if (ec) {
            // Once any reply byte has arrived the engine has clearly handled the request, so an
            // error from then on is final.
            return fail(ec, !parser.got_some());
        }
    }
    a.reply = parser.release();
    return a;
}

}  // namespace

// Prefers the "error" string of a JSON object and otherwise keeps the whole body. Status 409 with
// {"error":"busy"} on /play gives "engine /play (409): busy".
std::string error_from_reply(std::string_view path, unsigned status, std::string_view body) {
    std::string message(body);
    if (auto v = json::parse(body); v && v->is_object()) {
        if (const json::Value* e = v->get("error"); e != nullptr && e->is_string()) message = e->as_string();
    }
    return "engine " + std::string(path) + " (" + std::to_string(status) + "): " + message;
}

EngineClient::EngineClient(const supervisor::Endpoint& endpoint) : shared_(std::make_shared<Shared>()) {
    shared_->endpoint = endpoint;
    shared_->pool = std::make_shared<Pool>();
}

// Leaves the pool alone: connections to an old port are dropped by take, and dead ones on the same
// port are caught by the stale retry.
void EngineClient::set_endpoint(const supervisor::Endpoint& endpoint) {
    std::unique_lock lock(shared_->lock);
    shared_->endpoint = endpoint;
}

// Each getter locks by itself, so two calls in a row may straddle a set_endpoint and return values
// of different engines.
std::uint16_t EngineClient::port() const {
    std::shared_lock lock(shared_->lock);
    return shared_->endpoint.port;
}

std::uint32_t EngineClient::pid() const {
    std::shared_lock lock(shared_->lock);
    return shared_->endpoint.pid;
}

std::string EngineClient::token() const {
    std::shared_lock lock(shared_->lock);
    return shared_->endpoint.token;
}

std::expected<json::Value, std::string> EngineClient::request(std::string_view method, std::string_view path,
                                                              std::optional<std::string_view> body,
                                                              std::optional<std::chrono::milliseconds> limit) const {
    std::uint16_t port;
    std::string token;
    {
        // Port and token are copied under one lock, so they belong to the same endpoint even while
        // set_endpoint runs.
        std::shared_lock lock(shared_->lock);
        port = shared_->endpoint.port;
        token = shared_->endpoint.token;
    }
    http::request<http::string_body> req(http::string_to_verb(beast::string_view(method.data(), method.size())),
                                         std::string(path), 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set("X-Engine-Token", token);
    if (body) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::string(*body);
    }
    req.prepare_payload();

    Pool& pool = *shared_->pool;
    auto connection = pool.take(port);
    bool reused = connection != nullptr;
    if (!connection) connection = std::make_unique<Connection>(port);
    Attempt a = send_on(*connection, reused, req, limit);
    // At most one repeat, since a fresh connection never yields a stale attempt. The limit starts
    // again for it.
    if (a.stale) {
        connection = std::make_unique<Connection>(port);
        a = send_on(*connection, false, req, limit);
    }
    if (a.failure) return std::unexpected("engine " + std::string(path) + ": " + a.failure.message());
    auto reply = std::move(*a.reply);
    // Done before the status is judged, so that an error reply does not cost a usable connection.
    if (reply.keep_alive()) pool.give_back(std::move(connection));
    const unsigned status = reply.result_int();
    if (status < 200 || status > 299) return std::unexpected(error_from_reply(path, status, reply.body()));
    // A success without a body is a null value, not a parse error.
    if (reply.body().empty()) return json::Value();
    auto v = json::parse(reply.body());
    if (!v) return std::unexpected("engine " + std::string(path) + ": " + v.error().text());
    return std::move(*v);
}

// Without a limit the call waits for as long as the engine takes, whereas get has a fixed limit of
// 3000 ms.
std::expected<json::Value, std::string> EngineClient::post(std::string_view path,
                                                           std::optional<std::string_view> json_body,
                                                           std::optional<std::chrono::milliseconds> limit) const {
    return request("POST", path, json_body, limit);
}

std::expected<json::Value, std::string> EngineClient::get(std::string_view path) const {
    return request("GET", path, std::nullopt, std::chrono::milliseconds(3000));
}

}  // namespace engine_client
