/*
 * Starts and stops the local control server. start_control_server binds the socket, makes the
 * token, fills the front door, starts the HttpServer, publishes port, token and pid in the
 * discovery file and then starts the workers. Each worker takes requests from the server's queue
 * and hands them to routes::handle_request with the shared door. The destructor undoes this in an
 * order that keeps the server allocated while other threads may still use a connection.
 */
#include "entrypoints/control/control_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "adapters/atomic_file.hpp"
#include "entrypoints/control/access.hpp"
#include "config/engine_token.hpp"
#include "entrypoints/control/sidecar_relay.hpp"
#include "json/write.hpp"

namespace control {
namespace fs = std::filesystem;

namespace {

std::string os_text(int e) { return std::strerror(e); }

// A listening TCP socket on 127.0.0.1:port and the port it got.
std::expected<std::pair<int, std::uint16_t>, std::string> listen_local(std::uint16_t port) {
    // SOCK_CLOEXEC keeps the listening socket out of programs this process may execute later.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_text(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // close may overwrite errno, so the cause is saved first.
        int e = errno;
        ::close(fd);
        return std::unexpected(os_text(e));
    }
    // Asking for port 0 lets the system pick a free one, so the real port has to be read back from
    // the socket.
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(os_text(e));
    }
    return std::pair{fd, static_cast<std::uint16_t>(ntohs(addr.sin_port))};
}

// Works from the top down: for a/b/c with only a present, the call for c first makes b. Folders
// that exist already keep their permissions.
std::expected<void, std::string> make_private_folders(const fs::path& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return {};
    if (auto parent = folder.parent_path(); !parent.empty() && parent != folder)
        if (auto up = make_private_folders(parent); !up) return up;
    // EEXIST is no failure in itself, since another process may have made the folder meanwhile;
    // the next check refuses a plain file of that name.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_text(errno));
    if (!fs::is_directory(folder, ec)) return std::unexpected(os_text(ENOTDIR));
    return {};
}

void worker_loop(HttpServer& server, const routes::FrontDoor& door, const std::atomic<bool>& shutdown) {
    while (!shutdown.load()) {
        try {
            // The timeout bounds the wait, so an idle worker looks at shutdown again after about
            // 200 ms.
            auto request = server.next(std::chrono::milliseconds(200));
            if (!request) continue;
            try {
                routes::handle_request(std::move(*request), door);
            } catch (...) {
                // The request goes unanswered: the server sends an empty 500.
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[engine] control request failed: %s\n", e.what());
        }
    }
}

}  // namespace

std::string listening_line(std::uint16_t port) {
    return "[engine] control API listening on port " + std::to_string(port) + "\n";
}

std::string endpoint_text(const Endpoint& endpoint) { return json::to_compact(json::to_value(endpoint)); }

// The bytes go to a temporary file first, so a failed write leaves what was at path untouched and
// removes the temporary.
std::expected<void, std::string> write_discovery(const fs::path& path, std::string_view bytes) {
    if (auto made = make_private_folders(path.parent_path()); !made) return made;
    auto tmp = atomic_file::open_temporary(path, 0600);
    if (!tmp) return std::unexpected(tmp.error().text());
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so done moves on by what was accepted; a signal
        // just repeats the call.
        ssize_t n = ::write(tmp->fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            ::close(tmp->fd);
            ::unlink(tmp->path.c_str());
            return std::unexpected(os_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(tmp->fd) != 0 || ::close(tmp->fd) != 0) {
        int e = errno;
        ::unlink(tmp->path.c_str());
        return std::unexpected(os_text(e));
    }
    // The name changes hands after the data is flushed, so a reader of path does not meet a
    // half-written file.
    if (auto r = atomic_file::commit(tmp->path, path); !r) return std::unexpected(r.error().text());
    return {};
}

// Failures to make the token or start the HttpServer are also reported as Kind::bind. Until
// HttpServer::start succeeds, the bound socket belongs to this function, which closes it on each
// early return.
std::expected<std::unique_ptr<ControlServer>, StartError> start_control_server(
    ServerConfig config, std::shared_ptr<routes::Dispatcher> dispatcher) {
    auto bound = listen_local(config.port);
    if (!bound) return std::unexpected(StartError{StartError::Kind::bind, bound.error()});
    auto token = new_engine_token();
    if (!token) {
        ::close(bound->first);
        return std::unexpected(StartError{StartError::Kind::bind, token.error()});
    }

    // The handle lives on the heap and is not copyable, so the door's address, which the callbacks
    // and workers below keep, stays valid when the pointer is returned.
    std::unique_ptr<ControlServer> handle(new ControlServer());
    handle->port_ = bound->second;
    handle->door_.token = std::move(*token);
    handle->door_.browser_key = auth::browser_key(handle->door_.token);
    handle->door_.ui_folder = std::move(config.ui_folder);
    handle->door_.dispatcher = dispatcher ? std::move(dispatcher) : std::make_shared<routes::UnroutedDispatcher>();
    handle->door_.service = std::move(config.service);
    handle->door_.studio_root = std::move(config.studio_root);
    if (config.backend) {
        // A refused backend does not stop the start; door_.backend is left as it was.
        if (auto backend = loopback_backend(*config.backend, handle->port_))
            handle->door_.backend = std::move(*backend);
        else
            std::fprintf(stderr, "[engine] CORVANE_SIDECAR_URL is not used (%s): forwarding to the backend is off\n",
                         backend.error().c_str());
    }
    // A body is read only once its head carries the credentials.
    ServerLimits limits;
    limits.may_send_body = [door = &handle->door_](const RequestHead& head, int) {
        return routes::may_send_body(head, *door);
    };
    limits.streamed_body = [door = &handle->door_](const RequestHead& head) {
        return routes::streamed_upload(head, *door);
    };
    auto server = HttpServer::start(bound->first, config.times, std::move(limits));
    if (!server) {
        ::close(bound->first);
        return std::unexpected(StartError{StartError::Kind::bind, server.error()});
    }
    handle->server_ = std::move(*server);

    // Written once the server has started, so a client that finds the file finds a listening port.
    Endpoint endpoint{handle->port_, handle->door_.token, static_cast<std::uint32_t>(::getpid())};
    if (auto written = write_discovery(config.discovery, endpoint_text(endpoint)); !written)
        return std::unexpected(StartError{StartError::Kind::discovery, written.error()});
    // Set after the write succeeded: on failure the destructor sees an empty path and removes no
    // file.
    handle->discovery_ = std::move(config.discovery);

    try {
        for (int i = 0; i < kWorkerCount; ++i)
            handle->workers_.emplace_back(worker_loop, std::ref(*handle->server_), std::cref(handle->door_),
                                          std::cref(*handle->shutdown_));
    } catch (...) {
        std::fputs("[engine] failed to spawn thread\n", stderr);
        // Workers started before the failure may already be running, so the whole process ends at
        // once with status 1, without destructors.
        std::_Exit(1);
    }
    return handle;
}

// The stop flag and the shutdown of threads come first, then the workers are joined, so none of
// them is handling a request when long_requests is shut down.
ControlServer::~ControlServer() {
    shutdown_->store(true);
    door_.threads->shut_down();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    door_.long_requests->shut_down();
    // A stream, relay or long thread still holds a connection of the server:
    // the server then stays allocated (stopped) rather than vanish under it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Both waits share one deadline: if the first takes 700 ms, the second gets about 300 ms.
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    };
    // If the first wait fails the second is skipped, and the server is stopped but deliberately
    // not freed.
    if (door_.threads->wait_idle(left()) && door_.long_requests->wait_idle(left())) {
        if (server_) server_->stop();
        server_.reset();
    } else if (server_) {
        server_->stop();
        (void)server_.release();
    }
    if (!discovery_.empty()) {
        std::error_code ec;
        fs::remove(discovery_, ec);
    }
}

}  // namespace control
