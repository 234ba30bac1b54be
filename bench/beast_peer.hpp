// The bare Beast peer of the HTTP benchmarks: 127.0.0.1, one thread per connection, synchronous
// reads and writes, each request answered by the given function.
#pragma once

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

namespace bench {

class BeastPeer {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    using Answer = std::function<void(const Request&, Response&)>;

    explicit BeastPeer(Answer answer)
        : answer_(std::move(answer)),
          acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            for (;;) {
                boost::beast::error_code ec;
                boost::asio::ip::tcp::socket s(io_);
                acceptor_.accept(s, ec);
                if (ec) return;
                std::thread([this, s = std::move(s)]() mutable { serve(std::move(s)); }).detach();
            }
        });
    }
    ~BeastPeer() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
        thread_.join();
        boost::beast::error_code ec;
        acceptor_.close(ec);
    }
    BeastPeer(const BeastPeer&) = delete;
    BeastPeer& operator=(const BeastPeer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void serve(boost::asio::ip::tcp::socket s) {
        boost::beast::flat_buffer buf;
        for (;;) {
            Request req;
            boost::beast::error_code ec;
            boost::beast::http::read(s, buf, req, ec);
            if (ec) return;
            Response res;
            res.version(req.version());
            res.keep_alive(req.keep_alive());
            answer_(req, res);
            res.prepare_payload();
            boost::beast::http::write(s, res, ec);
            if (ec || !req.keep_alive()) return;
        }
    }

    Answer answer_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace bench
