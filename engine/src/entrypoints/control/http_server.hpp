#pragma once
// The control server's HTTP transport. One network thread accepts
// connections on a bound listener and reads each request's head and body
// under time limits; whole requests wait on one queue for the workers. A
// worker answers a request through it; a request dropped unanswered is
// answered with an empty 500. Ordinary answers carry Date and Server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "entrypoints/control/api_error.hpp"
#include "entrypoints/control/request_head.hpp"
#include "entrypoints/control/static_ui.hpp"

namespace control {

inline constexpr std::size_t kBodyLimit = 8388608;
inline constexpr std::size_t kHeadLimit = 16384;
// Read and dropped after a closing answer.
inline constexpr std::size_t kDrainLimit = 16777216;
// The most an upload its route reads itself may announce.
inline constexpr std::uint64_t kUploadLimit = std::uint64_t(4) << 30;
inline constexpr std::string_view kServerName = "corvane-engine";

class Connection;

// A client connection taken over from the server: blocking writes, a hang-up
// test that writes nothing, and a close. Owned by one thread.
class RawConnection {
public:
    explicit RawConnection(int fd) : fd_(fd) {}
    RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RawConnection& operator=(RawConnection&&) = delete;
    RawConnection(const RawConnection&) = delete;
    ~RawConnection() { close(); }

    // All bytes or false; a client that stops reading for 10 s fails it.
    bool write_all(std::string_view bytes);
    // One HTTP chunk: hex length, CRLF, the bytes, CRLF.
    bool write_chunk(std::string_view bytes);
    // One chunk per piece, in order, gathered into as few writes as can be.
    bool write_chunks(std::span<const std::string_view> pieces);
    // The client closed or reset its end (pending request bytes do not count).
    bool hung_up() const;
    void close();
    int fd() const { return fd_; }
    // Gives the descriptor up, open and untouched; the caller owns it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

class Request {
public:
    // A request with no connection (answers go nowhere), for the checks.
    explicit Request(RequestHead head, std::string body = {});
    Request(RequestHead head, std::string body, std::optional<ControlApiError> body_error,
            std::shared_ptr<Connection> connection, bool keep_alive);
    Request(Request&&) noexcept;
    Request& operator=(Request&&) = delete;
    Request(const Request&) = delete;
    ~Request();

    const RequestHead& head() const { return head_; }
    bool answered() const { return answered_; }

    // The body as the network thread read it, or why it could not be read.
    const std::string& raw_body() const { return body_; }
    const std::optional<ControlApiError>& body_error() const { return body_error_; }
    // The announced length of a body its route reads itself after take_over
    // (ServerLimits::streamed_body); raw_body() then holds what came with the
    // head. None for a body read by the server.
    std::optional<std::uint64_t> streamed_length() const { return streamed_length_; }
    void set_streamed_length(std::uint64_t length) { streamed_length_ = length; }

    // Status, Content-Type and body, plus any extra headers.
    void send(std::uint16_t status, std::string_view content_type, std::string body,
              const std::vector<Header>& extra = {});
    // A file's bytes streamed from its descriptor; only the head for HEAD.
    void send_file(static_ui::OpenFile file, const std::vector<Header>& extra = {});
    void send_empty(std::uint16_t status);

    // Takes the client's connection out of the server: nothing more is sent
    // by the server, the request counts as answered. None without one.
    std::optional<RawConnection> take_over();

private:
    RequestHead head_;
    std::string body_;
    std::optional<ControlApiError> body_error_;
    std::shared_ptr<Connection> connection_;
    bool keep_alive_ = false;
    bool answered_ = false;
    std::optional<std::uint64_t> streamed_length_;
};

// The rest of a streamed body, read from the connection taken over.
class BodyStream {
public:
    // A client that sends nothing for `idle` fails the read.
    BodyStream(RawConnection& connection, const Request& request,
               std::chrono::milliseconds idle = std::chrono::milliseconds(30000));
    // From what came with the head, the announced length and whether the
    // head asked for 100 Continue (for a request already gone).
    BodyStream(RawConnection& connection, std::string arrived, std::uint64_t length, bool expects_continue,
               std::chrono::milliseconds idle = std::chrono::milliseconds(30000));
    // Reads and drops what the client still sends, for at most `limit`
    // (after an answer given before the body's end, so that the close is
    // no reset that loses it).
    void drain(std::chrono::milliseconds limit);
    // The next bytes into out: 0 once the whole body is read. 400
    // body_unreadable when the client closes or stalls before its end.
    std::expected<std::size_t, ControlApiError> read(std::span<char> out);
    std::uint64_t length() const { return length_; }
    std::uint64_t received() const { return received_; }

private:
    RawConnection& connection_;
    std::string head_bytes_;
    std::size_t head_at_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t received_ = 0;
    std::chrono::milliseconds idle_;
    bool go_on_ = false;  // a 100 Continue is owed before the first read
};

// Answers with the status and the JSON body of the answer.
void send_json_response(Request& request, const RouteAnswer& answer);

// The body bytes (at most kBodyLimit), or 413 body_too_large or
// 400 body_unreadable.
std::expected<std::string_view, ControlApiError> read_body(const Request& request);
// The same, then UTF-8: 400 body_unreadable naming the first bad byte.
std::expected<std::string_view, ControlApiError> read_body_text(const Request& request);

// "the request body must stay under 8388608 bytes"
ControlApiError body_too_large();

struct ServerTimes {
    std::chrono::milliseconds head{10000};  // from the first wait to the end of the head
    std::chrono::milliseconds body{30000};  // from the end of the head to the end of the body
};

// Who may send a body, and how many connections are kept open.
struct ServerLimits {
    // Judged from the head and the client's socket before any body is read:
    // false when the head lacks the credentials its path needs. The body of
    // such a request is never read: the request comes with 401 unauthorized
    // as its body error, and its connection closes after the answer.
    std::function<bool(const RequestHead&, int fd)> may_send_body;
    // Open connections at most, in all and per peer address; 0 takes them
    // from the open-file limit. At a limit the connection that has waited
    // longest for a request head is closed for the new one, else the new one
    // is closed.
    std::size_t connections = 0;
    std::size_t per_peer = 0;
    // The cap of a body its route reads itself, for the heads that have one
    // (none: the server reads the body under kBodyLimit). Such a request is
    // queued once its head is read, with its connection closing after the
    // answer: a Content-Length over the cap comes with 413 body_too_large as
    // its body error, a body of no stated length with 411 length_required.
    std::function<std::optional<std::uint64_t>(const RequestHead&)> streamed_body;
};

// The connections one listener keeps at most: a part of the open-file limit,
// the rest kept for files, streams and the other listeners.
std::size_t default_connection_limit();

// Raises the soft open-file limit to the hard one (at a program's start).
void raise_open_file_limit();

class HttpServer {
public:
    // Serves on an already listening socket (taken over).
    static std::expected<std::unique_ptr<HttpServer>, std::string> start(int listening_fd,
                                                                        ServerTimes times = {},
                                                                        ServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The next whole request, waiting at most `wait`.
    std::optional<Request> next(std::chrono::milliseconds wait);

    // Stops the network thread; queued requests are dropped.
    void stop();

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace control
