// corvane-backend: listens on 127.0.0.1:CORVANE_UI_PORT and answers with
// eight workers until it is stopped; started by the shell
// (CORVANE_STOP_WITH_PARENT=1) it also ends when its standard input closes.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "bin/backend/backend.hpp"
#include "bin/backend/companion/companion_listener.hpp"
#include "config/engine_config.hpp"

namespace {

// Start-up errors end here with status 1. The noreturn matters to main, which dereferences port,
// server and opened right after a check that calls this, with no else branch.
[[noreturn]] void fail(const std::string& line) {
    std::fprintf(stderr, "[backend] %s\n", line.c_str());
    std::exit(1);
}

// Ends the process once standard input reaches its end (the shell closed
// its pipe or died).
void watch_standard_input() {
    std::thread([] {
        char buf[256];
        for (;;) {
            ssize_t n = ::read(0, buf, sizeof buf);
            // Zero bytes means the end of input. A read cut short by a signal is tried again;
            // another error ends the process too, since the pipe can no longer be watched. _Exit
            // skips static destructors and atexit handlers, which must not run while the workers
            // are still busy.
            if (n == 0 || (n < 0 && errno != EINTR)) std::_Exit(0);
        }
    }).detach();
}

}  // namespace

int main() {
    // Without this, writing to a connection the client has already closed would kill the whole
    // process; with it the write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    control::raise_open_file_limit();
    const char* port_text = std::getenv("CORVANE_UI_PORT");
    if (port_text == nullptr) fail("CORVANE_UI_PORT is not set");
    auto port = config::parse_port(port_text);
    if (!port) fail("CORVANE_UI_PORT: " + port.error());

    backend_standin::Standin standin;
    standin.config = backend_standin::config_from_environment();
    if (const char* stop = std::getenv("CORVANE_STOP_WITH_PARENT"); stop != nullptr && std::string_view(stop) == "1")
        watch_standard_input();

    // SOCK_CLOEXEC keeps the listening socket out of programs started later, such as xdg-open,
    // which could otherwise hold the port after this process ends.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // never SO_REUSEPORT
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0)
        fail("port " + std::to_string(*port) + ": " + std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Read back from the socket, so this is the port really bound. It is set before the workers
    // start, as they read it without a lock.
    standin.config.ui_port = ntohs(addr.sin_port);

    control::ServerLimits limits;
    limits.may_send_body = backend_standin::may_send_body;
    limits.streamed_body = backend_standin::streamed_body;
    auto server = control::HttpServer::start(fd, {}, std::move(limits));
    if (!server) fail(server.error());
    std::fprintf(stderr, "[backend] listening on port %u\n", static_cast<unsigned>(standin.config.ui_port));
    // The phone's listener, only when asked for; its pairing code goes to companion.json alone.
    if (const char* listen = std::getenv("CORVANE_COMPANION_LISTEN"); listen != nullptr && *listen != '\0') {
        auto at = backend_standin::parse_companion_address(listen);
        if (!at) fail("CORVANE_COMPANION_LISTEN: " + at.error());
        auto opened = backend_standin::start_companion_listener(standin, *at);
        if (!opened) fail("CORVANE_COMPANION_LISTEN: " + opened.error());
        std::fprintf(stderr, "[backend] companion listening on %s\n", backend_standin::authority_of(*opened).c_str());
    }

    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&] {
            for (;;)
                if (auto request = (*server)->next(std::chrono::milliseconds(200))) {
                    // An exception leaving a thread's function calls std::terminate, so a request
                    // that throws is dropped here and the worker takes the next one.
                    try {
                        backend_standin::handle(std::move(*request), standin);
                    } catch (...) {
                    }
                }
        });
    // The workers' loop has no exit, so this blocks and keeps server and standin, which they hold
    // by reference, alive.
    for (auto& w : workers) w.join();
}
