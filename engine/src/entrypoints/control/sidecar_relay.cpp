/*
 * Passes a client's HTTP request on to a backend on this machine and streams the answer back. The
 * two spawn functions gather what is to be sent and start a request thread; one sends a body
 * already in memory, the other streams it from the client. Both connect, send a newly written
 * head, read the backend's head and then relay its body as chunks. Until the client connection is
 * taken over, failures are answered through the Request; after that they have to be written to the
 * raw connection. The waits on the backend are cut into short slices so that a shutdown is
 * noticed.
 */
#include "entrypoints/control/sidecar_relay.hpp"

#include <boost/asio.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <memory>

namespace control {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The result points into the text passed in, which has to outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The whole text has to be the number: "12x", an empty text, a minus sign or a value too large for
// T, such as 70000 for 16 bits, all give none. One leading plus is allowed in base 10 only.
template <class T>
std::optional<T> read_unsigned(std::string_view s, int base = 10) {
    if (s.starts_with('+') && base == 10) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

void sidecar_error(Request& request, std::string message) {
    send_json_response(request, std::unexpected(api_error_with_message(502, "sidecar.unavailable", std::move(message))));
}

// Reads the backend's answer through a buffer of 8192 bytes; each read waits
// at most 250 ms at a time and is retried until the server shuts down. One
// receive may fill several such buffers in a row with what has already
// arrived; each buffer's bytes are still handed out as one piece.
class BackendReader {
public:
    static constexpr std::size_t kBufferSize = 8192;
    // Together 64 * 8192 = 524288 bytes, held inside the object itself; a thread that makes a
    // reader as a local variable needs that much stack.
    static constexpr std::size_t kBuffers = 64;

    // Borrows the descriptor and does not close it; the socket has to stay open as long as the
    // reader is used.
    BackendReader(int fd, RequestThreads& threads) : fd_(fd), threads_(threads) {}

    // One line with its line feed; none at the end, on an error or at shutdown.
    std::optional<std::string> line() {
        std::string out;
        for (;;) {
            // When the stream ends in the middle of a line, the part read so far is returned
            // without a line feed, and the next call gives none.
            if (!ready() && !fill()) return out.empty() ? std::nullopt : std::optional(out);
            std::string_view data = current();
            auto lf = data.find('\n');
            if (lf != std::string_view::npos) {
                out.append(data.substr(0, lf + 1));
                // Stops right behind the line feed, so body bytes that came in the same receive
                // are left for the next read.
                pos_ += lf + 1;
                return out;
            }
            out.append(data);
            pos_ += data.size();
        }
    }

    // The rest of one buffer, at most limit bytes, reading when none is left.
    // Valid until the next read.
    std::optional<std::string_view> some(std::uint64_t limit) {
        if (!ready() && !fill()) return std::nullopt;
        return take(limit);
    }

    // The next buffer already read, at most limit bytes; empty when none is
    // (nothing is read, so the pieces taken so far stay valid).
    std::string_view filled(std::uint64_t limit) {
        // Must not receive here: a new receive writes into the same buffers that the pieces
        // already handed out point to.
        if (!ready()) return {};
        return take(limit);
    }

private:
    // Moves past spent buffers; whether unread bytes remain.
    bool ready() {
        // After a receive of 10000 bytes the lengths are 8192 and 1808; once 8192 bytes are used
        // up, reading goes on at the start of the second buffer.
        while (at_ < count_ && pos_ == len_[at_]) {
            ++at_;
            pos_ = 0;
        }
        return at_ < count_;
    }
    std::string_view current() const { return {buf_[at_] + pos_, len_[at_] - pos_}; }
    std::string_view take(std::uint64_t limit) {
        std::string_view out = current();
        if (limit < out.size()) out = out.substr(0, static_cast<std::size_t>(limit));
        pos_ += out.size();
        return out;
    }

    // Fills the buffers in order from one receive: its byte count, 0 at the
    // end of the stream, -1 on an error (errno tells).
    ssize_t receive(int flags) {
        // Overwrites the buffers from the first one on, so it may run only when all earlier bytes
        // are used up. Without new bytes the counters stay as they were and still say that nothing
        // is left.
        iovec parts[kBuffers];
        for (std::size_t i = 0; i < kBuffers; ++i) parts[i] = {buf_[i], kBufferSize};
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = kBuffers;
        ssize_t got = ::recvmsg(fd_, &msg, flags);
        if (got <= 0) return got;
        auto left = static_cast<std::size_t>(got);
        count_ = 0;
        // Spreads the byte count over the buffers: 20000 bytes give 8192, 8192 and 3616, with
        // count_ at 3.
        while (left > 0) {
            len_[count_] = std::min(left, kBufferSize);
            left -= len_[count_++];
        }
        at_ = 0;
        pos_ = 0;
        return got;
    }

    // Returns true once new bytes are in the buffers, false at the end of the stream, on an error
    // or at shutdown. The shutdown flag is looked at on every round, so an idle backend delays it
    // by one poll timeout at most.
    bool fill() {
        for (;;) {
            if (threads_.stopping()) return false;
            // What has arrived is taken without waiting.
            ssize_t got = receive(MSG_DONTWAIT);
            if (got > 0) return true;
            // Zero bytes mean that the backend closed; "would block" and an interruption only mean
            // that nothing has come yet.
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
            pollfd p{fd_, POLLIN, 0};
            int woke = ::poll(&p, 1, static_cast<int>(kBackendReadWait.count()));
            if (woke < 0 && errno == EINTR) continue;
            if (woke < 0) return false;
            if (woke == 0) continue;  // timed out: retried
            // poll also wakes for a hang-up or an error, and this receive tells which it was.
            // "Would block" is still possible if the descriptor is non-blocking, and leads to
            // another round.
            got = receive(0);
            if (got > 0) return true;
            if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        }
    }

    int fd_;
    RequestThreads& threads_;
    char buf_[kBuffers][kBufferSize];
    std::size_t len_[kBuffers] = {};
    std::size_t count_ = 0;  // buffers holding bytes of the last receive
    std::size_t at_ = 0;     // the buffer being read
    std::size_t pos_ = 0;    // within it
};

// What is kept of the backend's answer head. Without chunked and without a readable length, the
// body lasts until the backend closes.
struct BackendHead {
    BackendStatus status;
    std::optional<std::string> content_type, cache_control, session_id;
    std::optional<std::uint64_t> length;
    bool chunked = false;
};

// Takes the backend's framing off the body and writes the bytes to the client as new chunks.
// Chunked framing is checked first and so wins over a length. It returns early when either side
// fails or the server shuts down.
void relay(BackendReader& reader, const BackendHead& head, RawConnection& client, RequestThreads& threads) {
    // Each buffer's bytes are one chunk; the chunks of buffers already read
    // go out together in one write, straight from the buffers.
    std::vector<std::string_view> pieces;
    pieces.reserve(BackendReader::kBuffers);
    // Sends what one receive brought, at most limit bytes, and returns how many. The pieces point
    // into the reader's buffers, so they are written before anything more is read. A successful
    // call passes on at least one byte, which lets the loops below come to an end.
    auto pass_on = [&](std::uint64_t limit) -> std::optional<std::uint64_t> {
        auto piece = reader.some(limit);
        if (!piece) return std::nullopt;
        pieces.clear();
        std::uint64_t total = 0;
        for (std::string_view bytes = *piece; !bytes.empty(); bytes = reader.filled(limit - total)) {
            pieces.push_back(bytes);
            total += bytes.size();
            // Leaves before limit - total reaches zero; bytes behind the limit belong to the next
            // size line and stay in the reader.
            if (total == limit) break;
        }
        if (!client.write_chunks(pieces)) return std::nullopt;
        return total;
    };
    if (head.chunked) {
        while (!threads.stopping()) {
            auto size_line = reader.line();
            if (!size_line) return;
            std::string_view text = trim(*size_line);
            // Drops a chunk extension: "1a;x=1" leaves "1a", which is 26 bytes.
            text = text.substr(0, text.find(';'));
            auto size = read_unsigned<std::uint64_t>(trim(text), 16);
            if (!size) return;
            if (*size == 0) {
                // Trailer lines after the last chunk are read up to the blank line and not passed
                // on.
                while (auto trailer = reader.line())
                    if (trim(*trailer).empty()) break;
                return;
            }
            for (std::uint64_t left = *size; left > 0;) {
                auto n = pass_on(left);
                if (!n) return;
                left -= *n;
            }
            // Consumes the line end that follows the chunk's data; otherwise it would be taken for
            // the next size line and end the relay.
            if (!reader.line()) return;
        }
    } else if (head.length) {
        for (std::uint64_t left = *head.length; left > 0;) {
            auto n = pass_on(left);
            if (!n) return;
            left -= *n;
        }
    } else {
        // No length is known, so the limit is the largest value and the loop runs until the
        // backend closes.
        while (pass_on(UINT64_MAX)) {
        }
    }
}

// Splits at the last colon, because an IPv6 host contains colons itself: "[::1]:8000" gives "::1"
// and "8000". Without a colon, or with an empty host or port, there is no result.
std::optional<std::pair<std::string, std::string>> split_authority(std::string_view authority) {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (host.empty() || port.empty()) return std::nullopt;
    return std::pair{std::string(host), std::string(port)};
}

}  // namespace

// Only the headers listed here reach the backend. Host, Content-Length and Connection are not
// among them because forward_head writes its own.
bool is_forwarded_header(std::string_view name) {
    for (std::string_view n : {"accept", "content-type", "authorization", "last-event-id", "mcp-session-id",
                               "mcp-protocol-version"})
        if (iequals_ascii(name, n)) return true;
    return false;
}

std::vector<Header> forwarded_headers(const RequestHead& head) {
    std::vector<Header> out;
    for (const auto& h : head.headers)
        if (is_forwarded_header(h.name)) out.push_back(h);
    return out;
}

// Returns one of the literals, not the argument, so the result stays valid after the request is
// gone. The match is case-sensitive, and any other method, such as OPTIONS, is sent as GET.
std::string_view forward_method(std::string_view method) {
    for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"})
        if (method == m) return m;
    return "GET";
}

// Returns the authority unchanged when it names this machine and a usable port, else the reason as
// part of a sentence. No name is looked up: "localhost", "::1" and IPv4 addresses in 127.x.x.x are
// accepted.
std::expected<std::string, std::string> loopback_backend(std::string_view authority, std::uint16_t engine_port) {
    auto parts = split_authority(authority);
    if (!parts) return std::unexpected("it names no port");
    auto port = read_unsigned<std::uint16_t>(parts->second);
    if (!port || *port == 0) return std::unexpected("its port is not a TCP port");
    // A request relayed to the engine's own port would come back to the engine.
    if (*port == engine_port) return std::unexpected("it names the engine's own port");
    const std::string host = lower(parts->first);
    bool loopback = host == "localhost" || host == "::1";
    in_addr v4 {};
    if (!loopback && ::inet_pton(AF_INET, host.c_str(), &v4) == 1) loopback = (ntohl(v4.s_addr) >> 24) == 127;
    if (!loopback) return std::unexpected("it names a host other than this machine's loopback");
    return std::string(authority);
}

std::string forward_head(const ForwardRequest& request) {
    std::string head;
    head.append(forward_method(request.method)).append(" ").append(request.target).append(" HTTP/1.1\r\n");
    head.append("Host: ").append(request.backend).append("\r\n");
    // An upload has an empty body here and sets length instead; a body held in memory is measured.
    head.append("Content-Length: ").append(std::to_string(request.length.value_or(request.body.size()))).append("\r\n");
    head.append("Connection: close\r\n");
    bool typed = false;
    // The JSON type is only a default; writing it next to a forwarded one would send the header
    // twice.
    for (const auto& h : request.headers) typed = typed || iequals_ascii(h.name, "content-type");
    if (!typed) head.append("Content-Type: application/json\r\n");
    for (const auto& h : request.headers) head.append(h.name).append(": ").append(h.value).append("\r\n");
    head.append("\r\n");
    return head;
}

// "HTTP/1.1 404 Not Found" gives 404 and "Not Found". A line without a readable code keeps the
// status BackendStatus starts with.
BackendStatus parse_status_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    BackendStatus out;
    auto first = line.find(' ');
    std::string_view rest = first == std::string_view::npos ? std::string_view() : line.substr(first + 1);
    auto second = rest.find(' ');
    // A code followed by the line end, with no space, is no code.
    if (first != std::string_view::npos && second != std::string_view::npos) {
        if (auto code = read_unsigned<std::uint16_t>(rest.substr(0, second))) out.status = *code;
        out.reason = std::string(trim(rest.substr(second + 1)));
    }
    // Fills in a reason for the two codes known here; for others it stays empty.
    if (out.reason.empty()) {
        if (out.status == 200) out.reason = "OK";
        if (out.status == 404) out.reason = "Not Found";
    }
    return out;
}

namespace {

// Connects socket to the backend; else why not.
std::optional<std::string> connect_backend(asio::io_context& io, tcp::socket& socket, const std::string& backend,
                                           RequestThreads& threads) {
    auto parts = split_authority(backend);
    boost::system::error_code ec;
    tcp::resolver::results_type found;
    if (parts) {
        tcp::resolver resolver(io);
        found = resolver.resolve(parts->first, parts->second, ec);
    }
    if (!parts || ec || found.empty()) return "sidecar address does not resolve: " + backend;
    // "Would block" serves as the mark for a connect that is still running; the handler replaces
    // it with the real result.
    boost::system::error_code connected = asio::error::would_block;
    socket.async_connect(found.begin()->endpoint(), [&](const boost::system::error_code& e) { connected = e; });
    const auto until = std::chrono::steady_clock::now() + kBackendConnectLimit;
    // Runs in slices, so the time limit and a shutdown are checked between them; once the handler
    // has run, the loop ends at once.
    while (connected == asio::error::would_block && !threads.stopping() && std::chrono::steady_clock::now() < until)
        io.run_for(kBackendReadWait);
    if (connected == asio::error::would_block) {
        // The pending handler writes to a local variable of this function. Closing the socket
        // cancels the connect, and running the context once more lets the handler finish before
        // that variable goes away. Its cancel code is then replaced by a timeout.
        socket.close(ec);
        io.restart();
        io.run();
        connected = asio::error::timed_out;
    }
    if (connected) return connected.message();
    return std::nullopt;
}

// The backend's status line and the headers passed on; none when it closed first.
std::optional<BackendHead> read_backend_head(BackendReader& reader) {
    auto status_line = reader.line();
    if (!status_line) return std::nullopt;
    BackendHead answer;
    answer.status = parse_status_line(*status_line);
    // Reads up to the blank line, or to the end of the stream. Lines without a colon are skipped,
    // and of a repeated header the last value counts.
    while (auto line = reader.line()) {
        std::string_view text = *line;
        if (trim(text).empty()) break;
        auto colon = text.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = lower(trim(text.substr(0, colon)));
        std::string value(trim(text.substr(colon + 1)));
        if (name == "content-type") answer.content_type = value;
        else if (name == "cache-control") answer.cache_control = value;
        else if (name == "mcp-session-id") answer.session_id = value;
        else if (name == "content-length") answer.length = read_unsigned<std::uint64_t>(value);
        else if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) answer.chunked = true;
    }
    return answer;
}

// The backend's answer to the client, re-chunked; the client is closed.
void pass_answer(BackendReader& reader, const BackendHead& answer, RawConnection& client, RequestThreads& threads) {
    // The head is written anew. The backend's own Content-Length is left out because the body now
    // goes out in chunks.
    std::string out = "HTTP/1.1 " + std::to_string(answer.status.status) + " " + answer.status.reason + "\r\n";
    out += "Transfer-Encoding: chunked\r\nConnection: close\r\n";
    if (answer.content_type) out += "Content-Type: " + *answer.content_type + "\r\n";
    if (answer.cache_control) out += "Cache-Control: " + *answer.cache_control + "\r\n";
    if (answer.session_id) out += "Mcp-Session-Id: " + *answer.session_id + "\r\n";
    out += "\r\n";
    // If the head cannot be written, nothing is relayed, but the client is still closed.
    if (client.write_all(out)) {
        relay(reader, answer, client, threads);
        client.write_all("0\r\n\r\n");
    }
    client.close();
}

// An error answer written straight to a client taken over, which is closed.
void raw_error(RawConnection& client, const ControlApiError& error) {
    // Uses the same answer text as the normal path and adds the head by hand, since the connection
    // no longer belongs to the Request.
    AnswerText text = answer_text(std::unexpected(error));
    std::string out = "HTTP/1.1 " + std::to_string(text.status) + " Error\r\nContent-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(text.body.size()) + "\r\nConnection: close\r\n\r\n" + text.body;
    client.write_all(out);
    client.close();
}

bool readable_now(int fd) {
    // With a timeout of 0 this only looks and does not wait. It is also true when the other side
    // has closed.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

// Sends a body held in memory. The client is taken over only after the backend's head has arrived,
// so each failure before that can still be answered as an ordinary JSON error.
void proxy_to_sidecar(Request& request, const ForwardRequest& forward, RequestThreads& threads) {
    asio::io_context io;
    tcp::socket socket(io);
    if (auto why = connect_backend(io, socket, forward.backend, threads)) return sidecar_error(request, std::move(*why));

    boost::system::error_code ec;
    std::string head = forward_head(forward);
    asio::write(socket, asio::buffer(head), ec);
    // Skipped when the head failed, so that ec keeps the first error for the check below.
    if (!ec && !forward.body.empty()) asio::write(socket, asio::buffer(forward.body), ec);
    if (ec) return sidecar_error(request, "sidecar write failed");

    BackendReader reader(socket.native_handle(), threads);
    auto answer = read_backend_head(reader);
    if (!answer) return sidecar_error(request, "sidecar closed without answering");

    auto client = request.take_over();
    if (!client) return;
    pass_answer(reader, *answer, *client, threads);
    socket.close(ec);
}

// Streams the body from client to backend without holding it whole. The body is read from the raw
// connection, so the client is taken over before the backend has answered, and later failures go
// through raw_error.
void proxy_upload_to_sidecar(Request& request, ForwardRequest forward, RequestThreads& threads) {
    asio::io_context io;
    tcp::socket socket(io);
    if (auto why = connect_backend(io, socket, forward.backend, threads)) return sidecar_error(request, std::move(*why));
    // Has to be set before the head is built, because forward.body is empty and would announce a
    // length of 0.
    forward.length = request.streamed_length().value_or(request.raw_body().size());
    boost::system::error_code ec;
    std::string head = forward_head(forward);
    asio::write(socket, asio::buffer(head), ec);
    if (ec) return sidecar_error(request, "sidecar write failed");

    auto client = request.take_over();
    if (!client) return;
    BodyStream body(*client, request);
    auto buffer = std::make_unique<std::array<char, kUploadPiece>>();
    // Until the body is through, or the backend answers (a refusal) or goes.
    while (body.received() < body.length() && !threads.stopping() && !readable_now(socket.native_handle())) {
        auto n = body.read(*buffer);
        if (!n) {
            // The client went away: the backend sees the body cut short.
            socket.close(ec);
            return raw_error(*client, n.error());
        }
        asio::write(socket, asio::buffer(buffer->data(), *n), ec);
        // A failed write is not yet an error answer: the backend may have refused early and
        // closed, and its answer is read next.
        if (ec) break;
    }
    BackendReader reader(socket.native_handle(), threads);
    auto answer = read_backend_head(reader);
    if (!answer) {
        socket.close(ec);
        return raw_error(*client, api_error_with_message(502, "sidecar.unavailable", "sidecar closed without answering"));
    }
    pass_answer(reader, *answer, *client, threads);
    socket.close(ec);
}

// The thread holds the request, the forward data and the thread pool itself, so they last until
// the upload is over.
void spawn_sidecar_upload(Request request, std::string backend, std::shared_ptr<RequestThreads> threads) {
    const auto& head = request.head();
    // Filled while the request still holds its head; after the move below, head must not be used.
    ForwardRequest forward{std::move(backend), head.method, head.target, forwarded_headers(head), {}};
    auto shared = std::make_shared<Request>(std::move(request));
    bool started = threads->spawn([shared, forward = std::move(forward), threads]() mutable {
        proxy_upload_to_sidecar(*shared, std::move(forward), *threads);
    });
    // The request is shared with the task, so it is still here to be answered when no thread could
    // be started.
    if (!started) send_json_response(*shared, std::unexpected(busy()));
}

void spawn_sidecar_forward(Request request, std::string backend, std::string body,
                           std::shared_ptr<RequestThreads> threads) {
    const auto& head = request.head();
    // A target such as "*" or a full URL is refused here, before it could be written into the
    // backend's request line.
    if (!head.target.starts_with('/'))
        return send_json_response(request, std::unexpected(api_error(400, "bad_request", "the target is not a path")));
    ForwardRequest forward{std::move(backend), head.method, head.target, forwarded_headers(head), std::move(body)};
    auto shared = std::make_shared<Request>(std::move(request));
    bool started = threads->spawn([shared, forward = std::move(forward), threads] {
        proxy_to_sidecar(*shared, forward, *threads);
    });
    if (!started) send_json_response(*shared, std::unexpected(busy()));
}

}  // namespace control
