#include "entrypoints/control/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cerrno>
#include <sstream>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "entrypoints/control/url_decode.hpp"

namespace control {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    ::gmtime_r(&now, &tm);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text, n);
}

beast::string_view bsv(std::string_view s) { return beast::string_view(s.data(), s.size()); }
std::string_view ssv(beast::string_view s) { return std::string_view(s.data(), s.size()); }

template <class Body>
void stamp(http::response<Body>& res) {
    res.set(http::field::date, http_date());
    res.set(http::field::server, bsv(kServerName));
}

}  // namespace

struct HttpServer::Impl {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    ServerTimes times;
    std::thread thread;
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Request> queue;
    bool stopped = false;

    void accept();
    void push(Request request) {
        {
            std::lock_guard guard(lock);
            if (stopped) return;
            queue.push_back(std::move(request));
        }
        ready.notify_one();
    }
};

// One client connection, driven on the network thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, HttpServer::Impl& server)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server) {}

    void read_head() {
        parser_.emplace();
        parser_->header_limit(kHeadLimit);
        parser_->body_limit(UINT64_MAX);  // a declared length is judged after the head
        arm(server_.times.head);
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_head(ec);
                                });
    }

    template <class Body>
    void write(std::shared_ptr<http::response<Body>> res) {
        timer_.cancel();
        http::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec) {
                self->close();
                return;
            }
            if (res->need_eof()) {
                self->linger_close();
                return;
            }
            self->read_head();
        });
    }

    asio::any_io_executor executor() { return socket_.get_executor(); }

    // From a worker, while no operation is pending on the socket: sends what
    // the socket takes at once; the rest, and reading the next request, go
    // on the network thread. A client that does not read never blocks the
    // worker.
    void send_now(std::string wire, bool close_after) {
        std::size_t sent = 0;
        const int fd = socket_.native_handle();
        while (sent < wire.size()) {
            ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        asio::post(executor(), [self = shared_from_this(), wire = std::move(wire), sent, close_after]() mutable {
            self->finish_send(std::move(wire), sent, close_after);
        });
    }

    // The socket's descriptor, out of the reactor and in blocking mode; the
    // connection is done. Called only while no operation is pending.
    int release_socket() {
        timer_.cancel();
        beast::error_code ec;
        int fd = socket_.release(ec);
        if (ec) return -1;
        int flags = ::fcntl(fd, F_GETFL, 0);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }

private:
    void arm(std::chrono::milliseconds limit) {
        timed_out_ = false;
        timer_.expires_after(limit);
        timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) {
                self->timed_out_ = true;
                beast::error_code ignored;
                self->socket_.cancel(ignored);
            }
        });
    }

    void finish_send(std::string wire, std::size_t sent, bool close_after) {
        if (sent == wire.size()) return after_write(close_after);
        auto rest = std::make_shared<std::string>(std::move(wire));
        asio::async_write(socket_, asio::buffer(rest->data() + sent, rest->size() - sent),
                          [self = shared_from_this(), rest, close_after](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->after_write(close_after);
                          });
    }

    void after_write(bool close_after) {
        if (close_after)
            linger_close();
        else
            read_head();
    }

    void close() {
        timer_.cancel();
        beast::error_code ignored;
        socket_.close(ignored);
    }

    // After a closing answer: stop sending, then read and drop what the
    // client still sends (at most kDrainLimit bytes, for a short while) so
    // that closing does not reset the connection under the answer.
    void linger_close() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        drained_ = 0;
        arm(std::chrono::milliseconds(1000));
        drain();
    }

    void drain() {
        if (!scratch_) scratch_ = std::make_unique<std::array<char, 65536>>();
        socket_.async_read_some(asio::buffer(*scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ >= kDrainLimit) {
                self->close();
                return;
            }
            self->drain();
        });
    }

    // 400 bad_request, then close: the head did not parse, was too large or
    // too slow.
    void refuse_head(std::string_view message) {
        auto res = std::make_shared<http::response<http::string_body>>(http::status::bad_request, 11);
        stamp(*res);
        res->set(http::field::content_type, "application/json");
        res->body() = answer_text(std::unexpected(api_error(400, "bad_request", message))).body;
        res->keep_alive(false);
        res->prepare_payload();
        write(res);
    }

    void on_head(beast::error_code ec) {
        if (ec) {
            bool partial = buffer_.size() > 0 || parser_->got_some();
            if (ec == http::error::end_of_stream || (!partial && (timed_out_ || ec == asio::error::eof))) {
                close();
                return;
            }
            if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
                close();
                return;
            }
            if (timed_out_)
                refuse_head("the request head did not arrive in time");
            else if (ec == http::error::header_limit)
                refuse_head("the request head is too large");
            else if (ec == asio::error::eof || ec == http::error::partial_message)
                close();
            else
                refuse_head("malformed request head");
            return;
        }
        timer_.cancel();
        auto& msg = parser_->get();
        head_ = RequestHead{};
        head_.method = std::string(ssv(msg.method_string()));
        head_.target = std::string(ssv(msg.target()));
        for (const auto& f : msg) head_.headers.push_back(Header{std::string(ssv(f.name_string())), std::string(ssv(f.value()))});
        keep_alive_ = msg.keep_alive();
        if (parser_->is_done()) {
            queue(std::string(), std::nullopt);
            return;
        }
        if (auto length = parser_->content_length(); length && *length > kBodyLimit) {
            keep_alive_ = false;  // the unread body must never parse as a request
            queue(std::string(), body_too_large());
            return;
        }
        auto expect = msg[http::field::expect];
        if (iequals_ascii(ssv(expect), "100-continue")) {
            static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(socket_, asio::buffer(go_on), [self = shared_from_this()](beast::error_code e, std::size_t) {
                if (e) {
                    self->close();
                    return;
                }
                self->read_body();
            });
            return;
        }
        read_body();
    }

    void read_body() {
        parser_->body_limit(kBodyLimit);
        arm(server_.times.body);
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_body(ec);
        });
    }

    void on_body(beast::error_code ec) {
        timer_.cancel();
        if (ec == http::error::body_limit) {
            keep_alive_ = false;
            queue(std::string(), body_too_large());
            return;
        }
        if (ec) {
            keep_alive_ = false;
            std::string why = timed_out_ ? std::string("the request body did not arrive in time") : ec.message();
            queue(std::string(), api_error_with_message(400, "body_unreadable", std::move(why)));
            return;
        }
        queue(std::move(parser_->get().body()), std::nullopt);
    }

    void queue(std::string body, std::optional<ControlApiError> error) {
        server_.push(Request(std::move(head_), std::move(body), std::move(error), shared_from_this(), keep_alive_));
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    HttpServer::Impl& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    RequestHead head_;
    bool keep_alive_ = false;
    bool timed_out_ = false;
    std::unique_ptr<std::array<char, 65536>> scratch_;
    std::size_t drained_ = 0;
};

void HttpServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Connection>(std::move(socket), *this)->read_head();
        }
        accept();
    });
}

// ---- Request

Request::Request(RequestHead head, std::string body) : head_(std::move(head)), body_(std::move(body)) {}

Request::Request(RequestHead head, std::string body, std::optional<ControlApiError> body_error,
                 std::shared_ptr<Connection> connection, bool keep_alive)
    : head_(std::move(head)),
      body_(std::move(body)),
      body_error_(std::move(body_error)),
      connection_(std::move(connection)),
      keep_alive_(keep_alive) {}

Request::Request(Request&& other) noexcept
    : head_(std::move(other.head_)),
      body_(std::move(other.body_)),
      body_error_(std::move(other.body_error_)),
      connection_(std::move(other.connection_)),
      keep_alive_(other.keep_alive_),
      answered_(other.answered_) {
    other.connection_.reset();
    other.answered_ = true;
}

Request::~Request() {
    if (!answered_ && connection_) {
        try {
            send_empty(500);
        } catch (...) {
        }
    }
}

namespace {

// The whole answer as bytes, sent from the calling worker.
template <class Body>
void send_now(const std::shared_ptr<Connection>& connection, const http::response<Body>& res) {
    if (!connection) return;
    std::ostringstream wire;
    wire << res;
    connection->send_now(std::move(wire).str(), res.need_eof());
}

template <class Body>
void post_response(const std::shared_ptr<Connection>& connection, std::shared_ptr<http::response<Body>> res) {
    if (!connection) return;
    asio::post(connection->executor(), [connection, res]() mutable { connection->write(std::move(res)); });
}

}  // namespace

void Request::send(std::uint16_t status, std::string_view content_type, std::string body,
                   const std::vector<Header>& extra) {
    if (answered_) return;
    answered_ = true;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    stamp(*res);
    res->set(http::field::content_type, bsv(content_type));
    for (const auto& h : extra) res->insert(bsv(h.name), bsv(h.value));
    res->keep_alive(keep_alive_);
    if (head_.method == "HEAD") {
        res->content_length(body.size());
    } else {
        res->body() = std::move(body);
        res->prepare_payload();
    }
    send_now(connection_, *res);
}

void Request::send_file(static_ui::OpenFile file, const std::vector<Header>& extra) {
    if (answered_) return;
    answered_ = true;
    std::uint64_t size = file.size();
    std::string type = file.content_type();
    if (head_.method == "HEAD") {
        auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
        stamp(*res);
        res->set(http::field::content_type, type);
        for (const auto& h : extra) res->insert(bsv(h.name), bsv(h.value));
        res->keep_alive(keep_alive_);
        res->content_length(size);
        send_now(connection_, *res);
        return;
    }
    auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, 11);
    stamp(*res);
    res->set(http::field::content_type, type);
    for (const auto& h : extra) res->insert(bsv(h.name), bsv(h.value));
    res->keep_alive(keep_alive_);
    beast::file_posix f;
    f.native_handle(file.release());
    beast::error_code ec;
    res->body().reset(std::move(f), ec);
    if (ec) {
        answered_ = false;
        send_empty(500);
        return;
    }
    res->prepare_payload();
    post_response(connection_, std::move(res));
}

void Request::send_empty(std::uint16_t status) {
    if (answered_) return;
    answered_ = true;
    auto res = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(status), 11);
    stamp(*res);
    res->keep_alive(keep_alive_);
    res->content_length(0);
    send_now(connection_, *res);
}

std::optional<RawConnection> Request::take_over() {
    if (answered_ || !connection_) return std::nullopt;
    answered_ = true;
    int fd = connection_->release_socket();
    connection_.reset();
    if (fd < 0) return std::nullopt;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return RawConnection(fd);
}

// ---- RawConnection

bool RawConnection::write_all(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool RawConnection::write_chunk(std::string_view bytes) {
    if (fd_ < 0) return false;
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    iovec parts[3] = {{size, static_cast<std::size_t>(n)},
                      {const_cast<char*>(bytes.data()), bytes.size()},
                      {const_cast<char*>("\r\n"), 2}};
    iovec* at = parts;
    int left = 3;
    while (left > 0) {
        msghdr msg{};
        msg.msg_iov = at;
        msg.msg_iovlen = static_cast<std::size_t>(left);
        ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        auto done = static_cast<std::size_t>(sent);
        while (left > 0 && done >= at->iov_len) {
            done -= at->iov_len;
            ++at;
            --left;
        }
        if (left > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + done;
            at->iov_len -= done;
        }
    }
    return true;
}

bool RawConnection::hung_up() const {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
    return false;
}

void RawConnection::close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    // Bytes the client sent and nobody read would turn the close into a reset.
    char scratch[4096];
    while (::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
    ::close(fd_);
    fd_ = -1;
}

void send_json_response(Request& request, const RouteAnswer& answer) {
    AnswerText text = answer_text(answer);
    request.send(text.status, "application/json", std::move(text.body));
}

ControlApiError body_too_large() {
    return api_error(413, "body_too_large", "the request body must stay under " + std::to_string(kBodyLimit) + " bytes");
}

std::expected<std::string_view, ControlApiError> read_body(const Request& request) {
    if (request.body_error()) return std::unexpected(*request.body_error());
    return std::string_view(request.raw_body());
}

std::expected<std::string_view, ControlApiError> read_body_text(const Request& request) {
    auto body = read_body(request);
    if (!body) return body;
    if (auto bad = first_invalid_utf8(*body))
        return std::unexpected(api_error(400, "body_unreadable", "invalid UTF-8 at byte " + std::to_string(*bad)));
    return body;
}

// ---- HttpServer

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::start(int listening_fd, ServerTimes times) {
    auto impl = std::make_unique<Impl>();
    impl->times = times;
    beast::error_code ec;
    impl->acceptor.assign(tcp::v4(), listening_fd, ec);
    if (ec) return std::unexpected(ec.message());
    impl->accept();
    Impl* raw = impl.get();
    try {
        impl->thread = std::thread([raw] { raw->io.run(); });
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::optional<Request> HttpServer::next(std::chrono::milliseconds wait) {
    std::unique_lock guard(impl_->lock);
    if (!impl_->ready.wait_for(guard, wait, [this] { return !impl_->queue.empty() || impl_->stopped; }))
        return std::nullopt;
    if (impl_->queue.empty()) return std::nullopt;
    Request r = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    return r;
}

void HttpServer::stop() {
    std::deque<Request> dropped;
    {
        std::lock_guard guard(impl_->lock);
        if (impl_->stopped) return;
        impl_->stopped = true;
        dropped.swap(impl_->queue);
    }
    impl_->ready.notify_all();
    dropped.clear();
    asio::post(impl_->io, [raw = impl_.get()] {
        beast::error_code ignored;
        raw->acceptor.close(ignored);
    });
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

HttpServer::~HttpServer() { stop(); }

}  // namespace control
