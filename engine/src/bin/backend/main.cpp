// corvane-backend: listens on 127.0.0.1:CORVANE_UI_PORT and answers with two
// workers until it is stopped.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "bin/backend/backend.hpp"
#include "entrypoints/engine/engine_config.hpp"

namespace {

[[noreturn]] void fail(const std::string& line) {
    std::fprintf(stderr, "[backend] %s\n", line.c_str());
    std::exit(1);
}

}  // namespace

int main() {
    const char* port_text = std::getenv("CORVANE_UI_PORT");
    if (port_text == nullptr) fail("CORVANE_UI_PORT is not set");
    auto port = config::parse_port(port_text);
    if (!port) fail("CORVANE_UI_PORT: " + port.error());

    backend_standin::BackendConfig cfg;
    if (const char* root = std::getenv("CORVANE_ROOT"); root != nullptr && *root != '\0') cfg.root = root;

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

    auto server = control::HttpServer::start(fd);
    if (!server) fail(server.error());
    std::fprintf(stderr, "[backend] listening on port %u\n", static_cast<unsigned>(ntohs(addr.sin_port)));

    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i)
        workers.emplace_back([&] {
            for (;;)
                if (auto request = (*server)->next(std::chrono::milliseconds(200))) {
                    try {
                        backend_standin::handle(std::move(*request), cfg);
                    } catch (...) {
                    }
                }
        });
    for (auto& w : workers) w.join();
}
