#include "entrypoints/control/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <type_traits>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sched.h>
#include <unistd.h>

#include "entrypoints/control/url_decode.hpp"

namespace control {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The Date value, formatted once per second and thread.
const std::string& http_date() {
    thread_local std::time_t last = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm tm {};
        ::gmtime_r(&now, &tm);
        char buf[64];
        std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        text.assign(buf, n);
        last = now;
    }
    return text;
}

beast::string_view bsv(std::string_view s) { return beast::string_view(s.data(), s.size()); }
std::string_view ssv(beast::string_view s) { return std::string_view(s.data(), s.size()); }

template <class Body>
void stamp(http::response<Body>& res) {
    res.set(http::field::date, http_date());
    res.set(http::field::server, bsv(kServerName));
}

}  // namespace

// How long the network thread and a waiting worker stay awake after work
// before they sleep, and how long a worker that has answered reads its
// connection's next request itself: about one round trip of a local client.
constexpr auto kBusyPoll = std::chrono::microseconds(200);

// A hold that its worker has not come back for within this long goes back
// to the network thread at the next sweep.
constexpr auto kStaleHold = std::chrono::milliseconds(5);

// Polling pays only while the processors are free for it. A yield that comes
// back this late means another program ran a whole time slice meanwhile, and
// a request that came then waited with the poller; after that many such
// yields this close together nobody polls for a while, and requests wake
// sleeping threads instead.
constexpr auto kLostYield = std::chrono::milliseconds(1);
constexpr int kLostYields = 3;
constexpr auto kLostWindow = std::chrono::milliseconds(20);
constexpr auto kNoPolling = std::chrono::milliseconds(100);

// What an unauthorised client may still send after its answer.
constexpr std::size_t kRefusedDrainLimit = 65536;

struct HttpServer::Impl {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    ServerTimes times;
    ServerLimits limits;
    // After a failed accept (no descriptor left, say) the next waits a moment.
    asio::steady_timer accept_timer{io};
    // Whether the new connection may stay; room is made by closing the one
    // that waited longest for a head (network thread only).
    bool admit(const std::shared_ptr<Connection>& fresh);
    bool evict_oldest();
    std::thread thread;
    std::mutex lock;
    std::deque<Request> queue;
    bool stopped = false;
    // Connections whose time limits one periodic sweep checks (network
    // thread only); the sweep runs while any are open.
    asio::steady_timer sweep_timer{io};
    std::chrono::milliseconds tick{100};
    std::vector<std::weak_ptr<Connection>> connections;
    bool sweeping = false;
    void watch(std::weak_ptr<Connection> connection);
    void schedule_sweep();
    void sweep();

    // Waiting workers sleep in a receive on a local datagram socket: one
    // datagram per queued request wakes exactly one of them, and the wake
    // tells the scheduler that the network thread is about to sleep, so
    // the worker usually runs at once where the request was just read.
    //
    // At most one worker at a time watches the queue instead of sleeping.
    // A request queued while it watches is promised to it and needs no
    // wake: the watcher takes a request before it sleeps again.
    int wake_in = -1;   // written by the network thread
    int wake_out = -1;  // read by the workers
    std::atomic<long> wait_set_ms{-1};
    std::mutex wait_set_lock;

    ~Impl() {
        if (wake_in >= 0) ::close(wake_in);
        if (wake_out >= 0) ::close(wake_out);
    }

    void accept();

    // When the processors are crowded the network thread and the workers
    // sleep at once instead of polling (steady_clock ticks, shared).
    std::atomic<std::chrono::steady_clock::rep> no_polling_until{0};
    std::atomic<std::chrono::steady_clock::rep> lost_since{0};
    std::atomic<int> lost_yields{0};

    bool may_poll() const {
        return std::chrono::steady_clock::now().time_since_epoch().count() >=
               no_polling_until.load(std::memory_order_relaxed);
    }

    // Lets any other thread waiting for this processor run first; false when
    // that took a time slice (the poll should end).
    bool yield_processor() {
        const auto before = std::chrono::steady_clock::now();
        ::sched_yield();
        const auto after = std::chrono::steady_clock::now();
        if (after - before < kLostYield) return true;
        const auto now = after.time_since_epoch().count();
        const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLostWindow).count();
        if (now - lost_since.load(std::memory_order_relaxed) > window) {
            lost_since.store(now, std::memory_order_relaxed);
            lost_yields.store(1, std::memory_order_relaxed);
        } else if (lost_yields.fetch_add(1, std::memory_order_relaxed) + 1 >= kLostYields) {
            no_polling_until.store((after + kNoPolling).time_since_epoch().count(), std::memory_order_relaxed);
            lost_yields.store(0, std::memory_order_relaxed);
        }
        return false;
    }

    // Runs the network thread's handlers. After a read or an accept it
    // keeps polling for a short while before it sleeps, so that the next
    // request of a busy client is read without a wake-up; between polls it
    // lets any other thread waiting for this processor run first. Readiness
    // of a socket no operation waits on (one a worker holds) is no work.
    std::size_t reads = 0;  // network thread only
    void run_network() {
        while (!io.stopped()) {
            const std::size_t seen = reads;
            if (io.run_one() == 0 || reads == seen || !may_poll()) continue;
            auto until = std::chrono::steady_clock::now() + kBusyPoll;
            while (!io.stopped() && std::chrono::steady_clock::now() < until) {
                const std::size_t before = reads;
                if (io.poll() > 0 && reads != before)
                    until = std::chrono::steady_clock::now() + kBusyPoll;
                else if (!yield_processor())
                    break;
            }
        }
    }

    void push(Request request) {
        {
            std::lock_guard guard(lock);
            if (stopped) return;
            queue.push_back(std::move(request));
            queued.fetch_add(1, std::memory_order_release);
        }
        int idle = watcher_idle;
        if (watching.compare_exchange_strong(idle, watcher_promised, std::memory_order_acq_rel)) return;
        // A full socket means enough workers are waking already; each looks
        // at the queue before it sleeps again.
        const char one = 1;
        (void)::send(wake_in, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    std::optional<Request> take() {
        std::lock_guard guard(lock);
        if (queue.empty()) return std::nullopt;
        Request r = std::move(queue.front());
        queue.pop_front();
        queued.fetch_sub(1, std::memory_order_relaxed);
        return r;
    }

    // Requests waiting on the queue (read without the lock).
    std::atomic<int> queued{0};
    std::atomic<bool> stopping{false};

    // The next request of the connection this worker answered last, read by
    // the worker itself while the client keeps it busy (see Connection::hold).
    std::optional<Request> read_held();

    enum Watcher : int { no_watcher, watcher_idle, watcher_promised };
    std::atomic<int> watching{no_watcher};

    // Watches the queue a short while unless another worker does already;
    // true when a request came meanwhile or was promised. Between looks it
    // lets any other thread waiting for this processor run first.
    bool watch_for_request() {
        if (!may_poll()) return false;
        int none = no_watcher;
        if (!watching.compare_exchange_strong(none, watcher_idle, std::memory_order_acq_rel)) return false;
        const auto until = std::chrono::steady_clock::now() + kBusyPoll;
        while (watching.load(std::memory_order_acquire) == watcher_idle && std::chrono::steady_clock::now() < until)
            if (!yield_processor()) break;
        // Either it leaves unpromised, or a request was promised to it.
        int idle = watcher_idle;
        if (watching.compare_exchange_strong(idle, no_watcher, std::memory_order_acq_rel)) return false;
        watching.store(no_watcher, std::memory_order_release);
        return true;
    }

    // Sleeps until a wake arrives or `limit` passes.
    void sleep(std::chrono::milliseconds limit, bool first) {
        char byte;
        if (first) {
            // The receive time limit is set once for the usual wait. It is
            // published only after it is in force: a worker that receives
            // before then would sleep with no limit at all.
            const long ms = std::max<long>(limit.count(), 1);
            if (wait_set_ms.load(std::memory_order_acquire) != ms) {
                std::lock_guard guard(wait_set_lock);
                if (wait_set_ms.load(std::memory_order_relaxed) != ms) {
                    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
                    ::setsockopt(wake_out, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                    wait_set_ms.store(ms, std::memory_order_release);
                }
            }
            (void)::recv(wake_out, &byte, 1, 0);
            return;
        }
        pollfd p{wake_out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) (void)::recv(wake_out, &byte, 1, MSG_DONTWAIT);
    }
};

namespace {
// What a worker thread holds: the connection it answered last, on the
// server whose worker it is.
struct HeldConnection {
    HttpServer::Impl* server = nullptr;
    std::weak_ptr<Connection> connection;
    std::uint64_t ticket = 0;
};
thread_local HeldConnection held_here;

}  // namespace

// One client connection, driven on the network thread (and, while held, by
// the worker that answered on it).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, HttpServer::Impl& server)
        : socket_(std::move(socket)), server_(server) {
        beast::error_code ec;
        auto peer = socket_.remote_endpoint(ec);
        if (!ec) peer_ = peer.address();
    }

    const asio::ip::address& peer() const { return peer_; }
    bool evicted() const { return evicted_.load(std::memory_order_acquire); }
    // Waiting for a request head, with no answer under way and no worker
    // holding it: it may be closed to make room (network thread).
    bool evictable() const {
        return reading_head_.load(std::memory_order_acquire) && !evicted() &&
               turn_.load(std::memory_order_acquire) == idle && hold_.load(std::memory_order_acquire) == 0 &&
               deadline_.load(std::memory_order_acquire) != 0;
    }
    // When its head's time limit ends: the smallest waited longest.
    std::chrono::steady_clock::rep head_deadline() const { return deadline_.load(std::memory_order_acquire); }
    bool evict() {
        if (!evictable()) return false;
        auto at = deadline_.load(std::memory_order_acquire);
        if (at == 0 || !deadline_.compare_exchange_strong(at, 0)) return false;
        evicted_.store(true, std::memory_order_release);
        timed_out_.store(true, std::memory_order_relaxed);
        beast::error_code ignored;
        socket_.cancel(ignored);
        return true;
    }
    ~Connection() {
        if (own_fd_ >= 0) ::close(own_fd_);
    }

    // The head's time limit runs from `since`: the end of the last answer.
    void read_head(std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now()) {
        parser_.emplace();
        parser_->header_limit(kHeadLimit);
        parser_->body_limit(UINT64_MAX);  // a declared length is judged after the head
        reading_head_.store(true, std::memory_order_release);
        arm(since + server_.times.head);
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    ++self->server_.reads;
                                    self->in_turn([self, ec] { self->on_head(ec); });
                                });
    }

    template <class Body>
    void write(std::shared_ptr<http::response<Body>> res) {
        reattach();
        disarm();
        http::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec) {
                self->close();
                return;
            }
            if (res->need_eof()) {
                self->linger_close();
                return;
            }
            self->answer_done();
            self->read_head();
        });
    }

    asio::any_io_executor executor() { return socket_.get_executor(); }

    // On the network thread: an operation past its limit is cancelled.
    void expire(std::chrono::steady_clock::rep now) {
        auto at = deadline_.load(std::memory_order_acquire);
        if (at == 0 || now < at || !deadline_.compare_exchange_strong(at, 0)) return;
        timed_out_.store(true, std::memory_order_relaxed);
        beast::error_code ignored;
        socket_.cancel(ignored);
    }

    // From a worker, while no operation is pending on the socket: sends what
    // the socket takes at once; the rest goes on the network thread. A
    // client that does not read never blocks the worker. On a kept
    // connection the read of the next request is started first, so that it
    // does not wait for this thread to run again after the client is woken;
    // what that read brings waits its turn until this answer is out.
    //
    // A worker of this server that holds no connection yet and finds no
    // request waiting on the queue reads the next request itself instead
    // (see hold).
    void send_now(std::string wire, bool close_after) {
        const bool keep = !close_after && held_here.server == &server_ && held_here.ticket == 0 &&
                          server_.queued.load(std::memory_order_acquire) == 0;
        if (!keep) reattach();
        if (!close_after && !keep) read_head();
        std::size_t sent = 0;
        const int fd = this->fd();
        while (sent < wire.size()) {
            ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (sent == wire.size() && !close_after) {
            answer_done();
            if (keep) hold();
            return;
        }
        if (keep) {
            reattach();
            read_head();
        }
        asio::post(executor(), [self = shared_from_this(), wire = std::move(wire), sent, close_after]() mutable {
            self->finish_send(std::move(wire), sent, close_after);
        });
    }

    // Held: no read is pending and the connection waits for the worker that
    // answered on it, which reads the client's next request itself while
    // the client keeps the connection busy (read_here), and otherwise gives
    // it back to the network thread. The connection keeps itself alive
    // meanwhile; a holder that does not come back soon loses it to the
    // sweep, and a stopping server takes every held connection back.
    void hold() {
        if (own_fd_ < 0) {
            // Out of the reactor meanwhile, so that the client's bytes wake
            // no other thread; it stays out while the worker keeps it busy.
            beast::error_code ec;
            const int fd = socket_.release(ec);
            if (ec || fd < 0) return read_head();
            own_fd_ = fd;
        }
        held_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        held_self_ = shared_from_this();
        const std::uint64_t ticket = ++holds_;
        held_here.connection = weak_from_this();
        held_here.ticket = ticket;
        hold_.store(ticket);
        // A server stopping meanwhile may have looked already.
        if (server_.stopping.load() && claim(ticket)) {
            held_here.ticket = 0;
            auto last = unhold();
        }
    }

    // True for exactly one claimer of a hold: the holder (its ticket), the
    // sweep or the stopping server (ticket 0: any hold).
    bool claim(std::uint64_t ticket) {
        std::uint64_t at = hold_.load();
        if (at == 0 || (ticket != 0 && at != ticket)) return false;
        return hold_.compare_exchange_strong(at, 0);
    }

    // After a claim: the reference the hold kept.
    std::shared_ptr<Connection> unhold() { return std::move(held_self_); }

    // Gives a claimed connection back to the network thread.
    void hand_back() {
        reattach();
        read_head(held_since());
    }
    int fd() { return own_fd_ >= 0 ? own_fd_ : socket_.native_handle(); }
    bool buffered() const { return buffer_.size() > 0; }

    // On the worker that claimed the hold: what the client has sent is read
    // without waiting. A whole request with no body or with its whole
    // declared body here becomes `out`; anything else (a head or body still
    // coming, an error, the client's end) is given back to the network
    // thread, which reads and judges it under its time limits.
    enum class Here { request, nothing, handed_back };
    Here read_here(std::optional<Request>& out) {
        const int fd = this->fd();
        for (;;) {
            if (buffer_.size() > 0) {
                parser_.emplace();
                parser_->header_limit(kHeadLimit);
                parser_->body_limit(UINT64_MAX);
                beast::error_code ec;
                std::size_t used = parser_->put(buffer_.data(), ec);
                if (!ec) return took_head(used, out);
                if (ec != http::error::need_more) {
                    hand_back();
                    return Here::handed_back;
                }
            }
            auto room = buffer_.prepare(std::max<std::size_t>(4096, buffer_.capacity() - buffer_.size()));
            ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
            if (n > 0) {
                buffer_.commit(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Here::nothing;
            hand_back();  // the client's end or an error: judged as usual
            return Here::handed_back;
        }
    }

    // A whole head was parsed from the buffer.
    Here took_head(std::size_t used, std::optional<Request>& out) {
        buffer_.consume(used);
        if (!parser_->is_done()) {
            auto& msg = parser_->get();
            auto length = parser_->content_length();
            if (length && *length <= kBodyLimit && *length <= buffer_.size() &&
                msg.find(http::field::expect) == msg.end()) {
                parser_->body_limit(kBodyLimit);
                beast::error_code ec;
                buffer_.consume(parser_->put(buffer_.data(), ec));
            }
        }
        if (!parser_->is_done()) {
            reattach();
            on_head({});  // the body follows on the network thread
            return Here::handed_back;
        }
        here_ = &out;
        struct Reset {
            std::optional<Request>*& to;
            ~Reset() { to = nullptr; }
        } reset{here_};
        on_head({});
        return out ? Here::request : Here::handed_back;
    }

    // The sweep's part: a stale hold goes back to the network thread.
    void rescue(std::chrono::steady_clock::time_point now) {
        if (hold_.load(std::memory_order_acquire) == 0 || now - held_since() < kStaleHold) return;
        if (!claim(0)) return;
        auto keep = unhold();
        hand_back();
    }

    std::chrono::steady_clock::time_point held_since() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(held_since_.load(std::memory_order_relaxed)));
    }

    // The socket's descriptor, out of the reactor and in blocking mode; the
    // connection is done. Called only while no operation is pending.
    int release_socket() {
        disarm();
        int fd = std::exchange(own_fd_, -1);
        if (fd < 0) {
            beast::error_code ec;
            fd = socket_.release(ec);
            if (ec) return -1;
        }
        int flags = ::fcntl(fd, F_GETFL, 0);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }

private:
    // Back into the reactor, before any operation of the socket's own.
    void reattach() {
        if (own_fd_ < 0) return;
        const int fd = std::exchange(own_fd_, -1);
        beast::error_code ec;
        socket_.assign(tcp::v4(), fd, ec);
        if (ec) ::close(fd);  // what was to follow fails on the closed socket
    }

    // The time limit of the pending operation, checked by the server's
    // sweep: setting one costs no system call.
    void disarm() { deadline_.store(0, std::memory_order_release); }
    void arm(std::chrono::milliseconds limit) { arm(std::chrono::steady_clock::now() + limit); }
    void arm(std::chrono::steady_clock::time_point at) {
        timed_out_.store(false, std::memory_order_relaxed);
        deadline_.store(at.time_since_epoch().count(), std::memory_order_release);
    }

    // The rest of an answer. On a kept connection the next read is pending
    // already; its time limit starts again once the answer is out.
    void finish_send(std::string wire, std::size_t sent, bool close_after) {
        if (sent == wire.size()) return after_write(close_after);
        if (!close_after) disarm();
        auto rest = std::make_shared<std::string>(std::move(wire));
        asio::async_write(socket_, asio::buffer(rest->data() + sent, rest->size() - sent),
                          [self = shared_from_this(), rest, close_after](beast::error_code ec, std::size_t) {
                              if (ec) {
                                  self->close();
                                  return self->answer_done();
                              }
                              if (!close_after) self->arm(self->server_.times.head);
                              self->after_write(close_after);
                          });
    }

    void after_write(bool close_after) {
        if (close_after) return linger_close();
        answer_done();
    }

    // Answers leave in the order of their requests: while one is being
    // answered, what the connection reads next is parked and runs on the
    // network thread once that answer is out.
    enum Turn : int { idle, answering, parked };

    template <class Step>
    void in_turn(Step step) {
        if (turn_.load(std::memory_order_acquire) == idle) return step();
        parked_ = std::move(step);
        int expected = answering;
        if (turn_.compare_exchange_strong(expected, parked, std::memory_order_acq_rel)) return;
        auto now = std::move(parked_);  // the answer went out meanwhile
        parked_ = nullptr;
        now();
    }

    void answer_done() {
        if (turn_.exchange(idle, std::memory_order_acq_rel) != parked) return;
        auto next = std::move(parked_);
        parked_ = nullptr;
        asio::post(executor(), std::move(next));
    }

    void close() {
        disarm();
        if (own_fd_ >= 0) ::close(std::exchange(own_fd_, -1));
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
            if (ec || self->drained_ >= (self->refused_body_ ? kRefusedDrainLimit : kDrainLimit)) {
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
        if (!socket_.is_open() && own_fd_ < 0) return;
        reading_head_.store(false, std::memory_order_release);
        if (evicted()) {
            close();
            return;
        }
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
        disarm();
        auto& msg = parser_->get();
        head_ = RequestHead{};
        head_.method = std::string(ssv(msg.method_string()));
        head_.target = std::string(ssv(msg.target()));
        head_.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
        for (const auto& f : msg) head_.headers.push_back(Header{std::string(ssv(f.name_string())), std::string(ssv(f.value()))});
        keep_alive_ = msg.keep_alive();
        const bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
        if (has_body && server_.limits.may_send_body && !server_.limits.may_send_body(head_, fd())) {
            keep_alive_ = false;  // the unread body must never parse as a request
            refused_body_ = true;
            queue(std::string(), api_error(401, "unauthorized", "invalid engine token"));
            return;
        }
        if (has_body && server_.limits.streamed_body) {
            if (auto cap = server_.limits.streamed_body(head_)) {
                keep_alive_ = false;  // what the route leaves unread must never parse as a request
                auto length = parser_->content_length();
                if (!length || parser_->chunked())
                    return queue(std::string(), api_error(411, "length_required", "the upload must state its length"));
                if (*length > *cap) {
                    return queue(std::string(), api_error(413, "body_too_large",
                                                          "the upload must stay under " + std::to_string(*cap) +
                                                              " bytes"));
                }
                std::string arrived;
                if (parser_->is_done()) {
                    arrived = std::move(msg.body());
                } else {
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), *length));
                    arrived.assign(static_cast<const char*>(buffer_.data().data()), n);
                    buffer_.consume(n);
                }
                streamed_ = *length;
                return queue(std::move(arrived), std::nullopt);
            }
        }
        if (parser_->is_done()) {
            queue(std::move(msg.body()), std::nullopt);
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
            ++self->server_.reads;
            self->in_turn([self, ec] { self->on_body(ec); });
        });
    }

    void on_body(beast::error_code ec) {
        disarm();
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
        turn_.store(answering, std::memory_order_release);
        Request request(std::move(head_), std::move(body), std::move(error), shared_from_this(), keep_alive_);
        if (streamed_) request.set_streamed_length(*std::exchange(streamed_, std::nullopt));
        if (here_) {
            here_->emplace(std::move(request));
            return;
        }
        server_.push(std::move(request));
    }

    tcp::socket socket_;
    HttpServer::Impl& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    RequestHead head_;
    bool keep_alive_ = false;
    std::atomic<bool> timed_out_{false};
    std::atomic<std::chrono::steady_clock::rep> deadline_{0};
    std::atomic<int> turn_{idle};
    std::move_only_function<void()> parked_;
    std::unique_ptr<std::array<char, 65536>> scratch_;
    std::size_t drained_ = 0;
    bool refused_body_ = false;
    std::optional<std::uint64_t> streamed_;
    asio::ip::address peer_;
    std::atomic<bool> reading_head_{false};
    std::atomic<bool> evicted_{false};
    // The hold (see hold): its ticket (0: not held), start and reference.
    std::atomic<std::uint64_t> hold_{0};
    std::uint64_t holds_ = 0;
    std::atomic<std::chrono::steady_clock::rep> held_since_{0};
    std::shared_ptr<Connection> held_self_;
    // Where a request read on the holding worker goes instead of the queue.
    std::optional<Request>* here_ = nullptr;
    // The descriptor while the socket is out of the reactor (held, or a
    // request read by its worker being answered).
    int own_fd_ = -1;
};

void HttpServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        ++reads;
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors, most likely: an idle connection makes room.
            evict_oldest();
            accept_timer.expires_after(std::chrono::milliseconds(20));
            accept_timer.async_wait([this](beast::error_code e) {
                if (!e) accept();
            });
            return;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(std::move(socket), *this);
        if (admit(connection)) {
            watch(connection);
            connection->read_head();
        }
        accept();
    });
}

bool HttpServer::Impl::admit(const std::shared_ptr<Connection>& fresh) {
    std::size_t all = 0, same = 0;
    std::shared_ptr<Connection> oldest, oldest_same;
    for (const auto& weak : connections) {
        auto c = weak.lock();
        if (!c || c->evicted()) continue;
        ++all;
        const bool mine = c->peer() == fresh->peer();
        same += mine ? 1 : 0;
        if (!c->evictable()) continue;
        if (!oldest || c->head_deadline() < oldest->head_deadline()) oldest = c;
        if (mine && (!oldest_same || c->head_deadline() < oldest_same->head_deadline())) oldest_same = c;
    }
    if (same >= limits.per_peer) {
        if (!oldest_same || !oldest_same->evict()) return false;
        if (oldest == oldest_same) oldest.reset();
        --all;
    }
    if (all >= limits.connections) {
        if (!oldest || !oldest->evict()) return false;
    }
    return true;
}

bool HttpServer::Impl::evict_oldest() {
    std::shared_ptr<Connection> oldest;
    for (const auto& weak : connections) {
        auto c = weak.lock();
        if (!c || !c->evictable()) continue;
        if (!oldest || c->head_deadline() < oldest->head_deadline()) oldest = c;
    }
    return oldest && oldest->evict();
}

void HttpServer::Impl::watch(std::weak_ptr<Connection> connection) {
    connections.push_back(std::move(connection));
    if (!sweeping) schedule_sweep();
}

void HttpServer::Impl::schedule_sweep() {
    sweeping = true;
    sweep_timer.expires_after(tick);
    sweep_timer.async_wait([this](beast::error_code ec) {
        if (ec) {
            sweeping = false;
            return;
        }
        sweep();
    });
}

void HttpServer::Impl::sweep() {
    const auto at = std::chrono::steady_clock::now();
    const auto now = at.time_since_epoch().count();
    std::erase_if(connections, [now, at](const std::weak_ptr<Connection>& weak) {
        auto connection = weak.lock();
        if (!connection) return true;
        connection->expire(now);
        connection->rescue(at);
        return false;
    });
    if (connections.empty())
        sweeping = false;
    else
        schedule_sweep();
}

std::optional<Request> HttpServer::Impl::read_held() {
    const std::uint64_t ticket = std::exchange(held_here.ticket, 0);
    auto connection = held_here.connection.lock();
    held_here.connection.reset();
    if (!connection || !connection->claim(ticket)) return std::nullopt;
    auto keep = connection->unhold();
    const auto until = connection->held_since() + kBusyPoll;
    // Right after the answer the client has not sent yet; later it may have.
    bool readable = connection->buffered() || std::chrono::steady_clock::now() >= until;
    for (;;) {
        if (stopping.load(std::memory_order_acquire)) return std::nullopt;
        // Requests of other connections waiting on the queue come first.
        if (queued.load(std::memory_order_acquire) > 0) break;
        if (readable) {
            std::optional<Request> out;
            switch (connection->read_here(out)) {
            case Connection::Here::request:
                return out;
            case Connection::Here::handed_back:
                return std::nullopt;
            case Connection::Here::nothing:
                break;
            }
        }
        // A client that is slow to send goes back to the network thread.
        // Meanwhile the worker polls while the processors are free, else
        // sleeps until the client sends.
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        if (may_poll()) {
            if (!yield_processor()) break;
            readable = true;
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
        timespec limit{0, static_cast<long>(left.count())};
        pollfd p{connection->fd(), POLLIN, 0};
        readable = ::ppoll(&p, 1, &limit, nullptr) > 0;
    }
    connection->hand_back();
    return std::nullopt;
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
      answered_(other.answered_),
      streamed_length_(other.streamed_length_) {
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

// The whole answer as bytes, sent from the calling worker: the status line,
// the fields in order, the blank line and the body, as Beast writes them
// (its serializer costs several times this for a small answer).
template <class Body>
void send_now(const std::shared_ptr<Connection>& connection, http::response<Body>& res) {
    if (!connection) return;
    const auto reason = res.reason();
    std::size_t size = 20 + reason.size();
    for (const auto& f : res) size += f.name_string().size() + f.value().size() + 4;
    if constexpr (std::is_same_v<Body, http::string_body>) size += res.body().size();
    std::string wire;
    wire.reserve(size);
    char version[] = "HTTP/1.1 ";
    version[5] = static_cast<char>('0' + res.version() / 10);
    version[7] = static_cast<char>('0' + res.version() % 10);
    wire.append(version, sizeof version - 1);
    wire.append(std::to_string(res.result_int())).append(" ").append(ssv(reason)).append("\r\n");
    for (const auto& f : res) wire.append(ssv(f.name_string())).append(": ").append(ssv(f.value())).append("\r\n");
    wire.append("\r\n");
    if constexpr (std::is_same_v<Body, http::string_body>) wire.append(res.body());
    connection->send_now(std::move(wire), res.need_eof());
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
    // The usual answer, written as the response object below would be.
    const bool bodyless_status = status < 200 || status == 204 || status == 304;
    if (extra.empty() && !bodyless_status) {
        if (!connection_) return;
        const bool head = head_.method == "HEAD";
        const auto reason = http::obsolete_reason(static_cast<http::status>(status));
        const std::string& date = http_date();
        char length[24];
        const int length_size = std::snprintf(length, sizeof length, "%zu", body.size());
        std::string wire;
        wire.reserve(128 + reason.size() + date.size() + content_type.size() + (head ? 0 : body.size()));
        wire.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(ssv(reason));
        wire.append("\r\nDate: ").append(date).append("\r\nServer: ").append(kServerName);
        wire.append("\r\nContent-Type: ").append(content_type);
        if (!keep_alive_) wire.append("\r\nConnection: close");
        wire.append("\r\nContent-Length: ").append(length, static_cast<std::size_t>(length_size)).append("\r\n\r\n");
        if (!head) wire.append(body);
        connection_->send_now(std::move(wire), !keep_alive_);
        return;
    }
    http::response<http::string_body> res(static_cast<http::status>(status), 11);
    stamp(res);
    res.set(http::field::content_type, bsv(content_type));
    for (const auto& h : extra) res.insert(bsv(h.name), bsv(h.value));
    res.keep_alive(keep_alive_);
    if (head_.method == "HEAD") {
        res.content_length(body.size());
    } else {
        res.body() = std::move(body);
        res.prepare_payload();
    }
    send_now(connection_, res);
}

void Request::send_file(static_ui::OpenFile file, const std::vector<Header>& extra) {
    if (answered_) return;
    answered_ = true;
    std::uint64_t size = file.size();
    std::string type = file.content_type();
    if (head_.method == "HEAD") {
        http::response<http::empty_body> res(http::status::ok, 11);
        stamp(res);
        res.set(http::field::content_type, type);
        for (const auto& h : extra) res.insert(bsv(h.name), bsv(h.value));
        res.keep_alive(keep_alive_);
        res.content_length(size);
        send_now(connection_, res);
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
    http::response<http::empty_body> res(static_cast<http::status>(status), 11);
    stamp(res);
    res.keep_alive(keep_alive_);
    res.content_length(0);
    send_now(connection_, res);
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

// ---- BodyStream

BodyStream::BodyStream(RawConnection& connection, const Request& request, std::chrono::milliseconds idle)
    : connection_(connection),
      head_bytes_(request.raw_body()),
      length_(request.streamed_length().value_or(request.raw_body().size())),
      idle_(idle) {
    auto expect = request.head().header("Expect");
    go_on_ = expect && iequals_ascii(*expect, "100-continue") && head_bytes_.size() < length_;
}

BodyStream::BodyStream(RawConnection& connection, std::string arrived, std::uint64_t length, bool expects_continue,
                       std::chrono::milliseconds idle)
    : connection_(connection), head_bytes_(std::move(arrived)), length_(length), idle_(idle) {
    go_on_ = expects_continue && head_bytes_.size() < length_;
}

void BodyStream::drain(std::chrono::milliseconds limit) {
    if (received_ >= length_ || go_on_) return;
    ::shutdown(connection_.fd(), SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + limit;
    char scratch[65536];
    while (std::chrono::steady_clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{connection_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, left.count()))) <= 0) return;
        ssize_t n = ::recv(connection_.fd(), scratch, sizeof scratch, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

std::expected<std::size_t, ControlApiError> BodyStream::read(std::span<char> out) {
    if (received_ >= length_ || out.empty()) return 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), length_ - received_));
    if (head_at_ < head_bytes_.size()) {
        const std::size_t n = std::min(want, head_bytes_.size() - head_at_);
        std::memcpy(out.data(), head_bytes_.data() + head_at_, n);
        head_at_ += n;
        received_ += n;
        return n;
    }
    if (go_on_) {
        go_on_ = false;
        if (!connection_.write_all("HTTP/1.1 100 Continue\r\n\r\n"))
            return std::unexpected(api_error_with_message(400, "body_unreadable", "the client went away"));
    }
    for (;;) {
        pollfd p{connection_.fd(), POLLIN, 0};
        const int woke = ::poll(&p, 1, static_cast<int>(idle_.count()));
        if (woke < 0 && errno == EINTR) continue;
        if (woke == 0)
            return std::unexpected(api_error_with_message(400, "body_unreadable", "the request body did not arrive in time"));
        ssize_t n = ::recv(connection_.fd(), out.data(), want, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            return std::unexpected(api_error_with_message(
                400, "body_unreadable",
                "the client stopped after " + std::to_string(received_) + " of " + std::to_string(length_) + " bytes"));
        }
        received_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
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

bool RawConnection::write_chunk(std::string_view bytes) { return write_chunks(std::span(&bytes, 1)); }

bool RawConnection::write_chunks(std::span<const std::string_view> pieces) {
    if (fd_ < 0) return false;
    constexpr std::size_t kBatch = 64;  // chunks per system call
    char sizes[kBatch][24];
    iovec parts[kBatch * 3];
    while (!pieces.empty()) {
        const std::size_t count = std::min(pieces.size(), kBatch);
        for (std::size_t i = 0; i < count; ++i) {
            int n = std::snprintf(sizes[i], sizeof sizes[i], "%zx\r\n", pieces[i].size());
            parts[3 * i] = {sizes[i], static_cast<std::size_t>(n)};
            parts[3 * i + 1] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
            parts[3 * i + 2] = {const_cast<char*>("\r\n"), 2};
        }
        iovec* at = parts;
        std::size_t left = count * 3;
        while (left > 0) {
            msghdr msg{};
            msg.msg_iov = at;
            msg.msg_iovlen = left;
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
        pieces = pieces.subspan(count);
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

std::size_t default_connection_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 4096;
    const auto soft = static_cast<std::size_t>(r.rlim_cur);
    const std::size_t room = soft > 512 ? soft - 256 : soft / 2;
    return std::clamp<std::size_t>(room / 3, 16, 4096);
}

void raise_open_file_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::start(int listening_fd, ServerTimes times,
                                                                          ServerLimits limits) {
    auto impl = std::make_unique<Impl>();
    impl->times = times;
    if (limits.connections == 0) limits.connections = default_connection_limit();
    if (limits.per_peer == 0) limits.per_peer = limits.connections;
    impl->limits = std::move(limits);
    impl->tick = std::clamp(std::min({times.head, times.body, std::chrono::milliseconds(1000)}) / 8,
                            std::chrono::milliseconds(5), std::chrono::milliseconds(125));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(std::string(std::strerror(errno)));
    impl->wake_in = pair[0];
    impl->wake_out = pair[1];
    beast::error_code ec;
    impl->acceptor.assign(tcp::v4(), listening_fd, ec);
    if (ec) return std::unexpected(ec.message());
    impl->accept();
    Impl* raw = impl.get();
    try {
        impl->thread = std::thread([raw] { raw->run_network(); });
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::optional<Request> HttpServer::next(std::chrono::milliseconds wait) {
    if (held_here.server != impl_.get()) held_here = HeldConnection{impl_.get(), {}, 0};  // a hold elsewhere is swept back
    if (held_here.ticket != 0)
        if (auto r = impl_->read_held()) return r;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (bool first = true;; first = false) {
        if (auto r = impl_->take()) return r;
        {
            std::lock_guard guard(impl_->lock);
            if (impl_->stopped) return std::nullopt;
        }
        if (impl_->watch_for_request()) continue;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        impl_->sleep(first ? wait : left, first);
    }
}

void HttpServer::stop() {
    std::deque<Request> dropped;
    {
        std::lock_guard guard(impl_->lock);
        if (impl_->stopped) return;
        impl_->stopped = true;
        dropped.swap(impl_->queue);
    }
    impl_->stopping.store(true);
    ::shutdown(impl_->wake_out, SHUT_RDWR);  // wakes every sleeping worker
    dropped.clear();
    asio::post(impl_->io, [raw = impl_.get()] {
        beast::error_code ignored;
        raw->acceptor.close(ignored);
    });
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // Held connections whose workers are not coming back close now.
    for (auto& weak : impl_->connections)
        if (auto connection = weak.lock(); connection && connection->claim(0)) connection->unhold();
}

HttpServer::~HttpServer() { stop(); }

}  // namespace control
