// The bare Beast peer of the HTTP benchmarks: 127.0.0.1, one thread per connection, synchronous
// reads and writes, each request answered by the given function.
#pragma once

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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
                auto s = std::make_unique<boost::asio::ip::tcp::socket>(io_);
                acceptor_.accept(*s, ec);
                if (ec) return;
                const int fd = s->native_handle();
                {
                    std::lock_guard lock(mutex_);
                    open_.insert(fd);
                }
                std::thread([this, fd, s = std::move(s)]() mutable {
                    serve(*s);
                    s.reset();  // gone before the peer may be
                    std::lock_guard lock(mutex_);
                    open_.erase(fd);
                    if (open_.empty()) idle_.notify_all();
                }).detach();
            }
        });
    }
    // Connections still open are cut, and their threads are waited for: their
    // sockets belong to this peer's io_context.
    ~BeastPeer() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
        thread_.join();
        boost::beast::error_code ec;
        acceptor_.close(ec);
        std::unique_lock lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        idle_.wait(lock, [this] { return open_.empty(); });
    }
    BeastPeer(const BeastPeer&) = delete;
    BeastPeer& operator=(const BeastPeer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void serve(boost::asio::ip::tcp::socket& s) {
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
    std::mutex mutex_;
    std::condition_variable idle_;
    std::set<int> open_;  // descriptors of the connections being served
};

}  // namespace bench
