/*
 * Carries backend requests to the engine over loopback TCP. Each call first finds and reads the
 * discovery record again, so a restarted engine with another port or token is picked up with no
 * cached state to refresh. From there call_engine makes one time-limited exchange and returns the
 * complete reply, while relay_stream passes an open-ended response to a client as raw bytes. Both
 * send the record's token and use a connection of their own that is closed afterwards.
 */
#include "bin/backend/links/engine_link.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>

#include "adapters/known_folders.hpp"
#include "json/text_reader.hpp"
#include "bin/backend/standin_files.hpp"

namespace backend_standin {
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A variable that is set but empty counts as unset and falls through to the data folder.
std::optional<fs::path> discovery_path() {
    if (const char* v = std::getenv("CORVANE_ENGINE_DISCOVERY"); v != nullptr && *v != '\0') return fs::path(v);
    if (auto data = known_folders::local_app_data_folder()) return *data / "Corvane" / "engine.json";
    return std::nullopt;
}

std::expected<EngineEndpoint, std::string> read_endpoint(const fs::path& file) {
    auto text = read_text(file);
    if (!text) return std::unexpected("the engine has not published " + file.string());
    auto v = json::parse(*text);
    if (!v || !v->is_object()) return std::unexpected(file.string() + " is not a JSON object");
    const json::Value* port = v->get("port");
    const json::Value* token = v->get("token");
    const json::Value* pid = v->get("pid");
    if (port == nullptr || !port->is_number() || token == nullptr || !token->is_string() ||
        token->as_string().empty() || pid == nullptr || !pid->is_number())
        return std::unexpected(file.string() + " lacks port, token or pid");
    // Range and wholeness are checked on the doubles before the port is narrowed to 16 bits: 65535
    // passes, while 0, 65536 and 80.5 are refused.
    const double p = port->number().as_double(), id = pid->number().as_double();
    if (!port->is_integer() || !pid->is_integer() || p <= 0 || p > 65535 || id <= 0)
        return std::unexpected(file.string() + " has a bad port or pid");
    return EngineEndpoint{static_cast<std::uint16_t>(p), std::string(token->as_string()), static_cast<std::int64_t>(id)};
}

std::expected<EngineEndpoint, std::string> current_endpoint() {
    auto file = discovery_path();
    if (!file) return std::unexpected(std::string("no folder for the engine's discovery file"));
    return read_endpoint(*file);
}

// Runs connect, write and read as nested callbacks on a private io_context, so the calling thread
// blocks until the exchange ends. Only a missing record or a transport failure is an error here; a
// 404 or 500 from the engine comes back as an ordinary reply.
std::expected<EngineReply, std::string> call_engine(std::string_view method, std::string_view target,
                                                    std::optional<std::string_view> json_body,
                                                    std::chrono::milliseconds limit) {
    auto at = current_endpoint();
    if (!at) return std::unexpected(at.error());
    net::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code failure;
    http::response<http::string_body> res;
    beast::flat_buffer buffer;
    http::request<http::string_body> req(http::string_to_verb(beast::string_view(method.data(), method.size())),
                                         std::string(target), 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(at->port));
    req.set(http::field::connection, "close");
    req.set("X-Engine-Token", at->token);
    if (json_body) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::string(*json_body);
    }
    // Derives Content-Length from the body, so it must follow the body assignment.
    req.prepare_payload();
    // Set once, so a single deadline covers all three steps: with a limit of 200 s, a connect that
    // takes 1 s leaves 199 s for the rest. Beast applies this timeout to asynchronous operations
    // only, which is why the callbacks are used.
    stream.expires_after(limit);
    tcp::endpoint to(net::ip::make_address_v4("127.0.0.1"), at->port);
    stream.async_connect(to, [&](beast::error_code ec) {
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
    // Returns when no handler is pending. The callbacks hold references to locals of this
    // function, which stay alive because nothing outlasts this call.
    io.run();
    if (failure) return std::unexpected("engine " + std::string(target) + ": " + failure.message());
    EngineReply reply;
    reply.status = static_cast<std::uint16_t>(res.result_int());
    reply.content_type = std::string(res[http::field::content_type]);
    reply.body = std::move(res.body());
    return reply;
}

// An empty result means that no byte was passed to the client, so the caller can still send an
// answer of its own; with a status, the response has already begun.
std::optional<std::uint16_t> relay_stream(control::RawConnection& client, std::string_view target) {
    auto at = current_endpoint();
    if (!at) return std::nullopt;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(at->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // Connection: close lets the end of the socket mark the end of the response, so the relay need
    // not parse lengths or chunks.
    std::string head = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(at->port) +
                       "\r\nX-Engine-Token: " + at->token + "\r\nAccept: text/event-stream\r\nConnection: close\r\n\r\n";
    bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    std::optional<std::uint16_t> status;
    std::string first;
    char buf[16384];
    while (sent) {
        // The client is watched too, so a silent stream does not hold the relay open after the
        // client has gone.
        pollfd fds[2] = {{fd, POLLIN, 0}, {client.fd(), POLLIN, 0}};
        if (::poll(fds, 2, 250) < 0) break;
        if (fds[1].revents & (POLLHUP | POLLERR) || ((fds[1].revents & POLLIN) && client.hung_up())) break;
        // A hangup or error also goes on to recv, which hands over bytes still queued before it
        // reports the end.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::string_view got(buf, static_cast<std::size_t>(n));
        if (!status) {
            // Collects bytes until the status digits at offsets 9 to 11 are present. If 5 bytes
            // arrive first, status stays unset until later ones bring the total to 12; "HTTP/1.1
            // 200" then gives 200.
            first.append(got);
            // "HTTP/1.1 200 ..."
            if (first.size() >= 12) {
                status = static_cast<std::uint16_t>(std::atoi(first.substr(9, 3).c_str()));
            }
        }
        if (!client.write_all(got)) break;
    }
    ::close(fd);
    // The engine ended before a full status was read, yet the client already received something,
    // so the result must not be empty.
    if (!status && !first.empty()) status = 502;
    return status;
}

}  // namespace backend_standin
