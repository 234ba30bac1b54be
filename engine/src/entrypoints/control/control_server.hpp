#pragma once
// The engine's control server: a listener on 127.0.0.1, the per-run token,
// the discovery file engine.json, and four workers that take requests off
// the server's queue and pass them through the front door.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "entrypoints/control/front_door.hpp"
#include "entrypoints/control/http_server.hpp"
#include "json/record.hpp"
#include "records/endpoint.hpp"

namespace control {

struct ServerConfig {
    std::uint16_t port = 47616;
    std::filesystem::path discovery;
    std::optional<std::filesystem::path> ui_folder;
    ServerTimes times;
    std::shared_ptr<service::EngineService> service;
    std::optional<std::filesystem::path> studio_root;
    // The studio backend's authority; kept only when loopback_backend
    // accepts it, else forwarding is off with one line on standard error.
    std::optional<std::string> backend;
};

struct StartError {
    enum class Kind : std::uint8_t { bind, discovery };
    Kind kind = Kind::bind;
    std::string message;  // displayed alone
};

inline constexpr int kWorkerCount = 4;

class ControlServer {
public:
    // Stops the workers, ends the streams and relays, drops the long
    // requests that wait (waiting up to 1 s for the running threads) and
    // removes the discovery file.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& token() const { return door_.token; }
    const std::filesystem::path& discovery() const { return discovery_; }
    const std::optional<std::string>& backend() const { return door_.backend; }
    // Streams and relays running now.
    int request_threads() const { return door_.threads->running(); }
    // Long requests running now.
    int long_requests() const { return door_.long_requests->running(); }

private:
    friend std::expected<std::unique_ptr<ControlServer>, StartError> start_control_server(
        ServerConfig config, std::shared_ptr<routes::Dispatcher> dispatcher);
    ControlServer() = default;

    std::unique_ptr<HttpServer> server_;
    routes::FrontDoor door_;
    std::vector<std::thread> workers_;
    std::filesystem::path discovery_;
    std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
    std::uint16_t port_ = 0;
};

// Binds, makes the token, writes the discovery file, starts the workers.
std::expected<std::unique_ptr<ControlServer>, StartError> start_control_server(
    ServerConfig config, std::shared_ptr<routes::Dispatcher> dispatcher);

// "[engine] control API listening on port <port>\n"
std::string listening_line(std::uint16_t port);

// Compact {"port":..,"token":..,"pid":..}.
std::string endpoint_text(const Endpoint& endpoint);

// Creates the missing folders above path (0700 each), then writes bytes
// through an exclusive 0600 sibling renamed over path.
std::expected<void, std::string> write_discovery(const std::filesystem::path& path, std::string_view bytes);

}  // namespace control
