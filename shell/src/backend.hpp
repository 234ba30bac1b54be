#pragma once
// The studio backend child: its port, the free-port check, where its program
// is, its environment and the wait until it accepts connections.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.hpp"

namespace backend {

inline constexpr std::uint16_t kDefaultPort = 47617;

// CORVANE_BACKEND_PORT's value (none: absent): decimal digits after an
// optional "+", 1 to 65535.
std::expected<std::uint16_t, std::string> parse_backend_port(std::optional<std::string_view> value);
std::expected<std::uint16_t, std::string> read_backend_port();

// Binds a listener (SO_REUSEADDR) to 127.0.0.1:port and closes it; the
// error names the port.
std::expected<void, std::string> check_port_free(std::uint16_t port);

// A file the current user owns that nobody else may write.
bool owned_and_private(const std::filesystem::path& file);

struct Layout {
    std::optional<std::filesystem::path> resources;
    // The folder of the running executable (plevik beside it).
    std::optional<std::filesystem::path> exe_dir;
    // The development root and its backend program; none in an installed build.
    std::optional<std::filesystem::path> dev_root;
    std::optional<std::filesystem::path> dev_backend;
    // The build tree's pages and plevik; none in an installed build.
    std::optional<std::filesystem::path> dev_ui;
    std::optional<std::filesystem::path> dev_plevik;
};

// The layout of this build and process.
Layout this_layout(const std::optional<std::filesystem::path>& resources);

struct Found {
    std::filesystem::path program;
    std::optional<std::filesystem::path> ui_folder;
};

std::expected<Found, std::string> find_backend(const Layout& layout);

// The user-interface folder the engine serves: the installed one beside the
// backend, else the build tree's pages, else the development root's ui/dist,
// each of the last two when it has an index.html.
std::optional<std::filesystem::path> ui_folder(const Layout& layout);

// CORVANE_PLEVIK, CORVANE_RUBBERBAND and PATH, each when it applies.
std::vector<std::pair<std::string, std::string>> add_tool_env(const Layout& layout,
                                                              std::optional<std::string_view> path_variable);

class Backend {
public:
    Backend(std::unique_ptr<shell::Child> child, process::Fd stdin_writer, std::uint16_t port)
        : child_(std::move(child)), stdin_writer_(std::move(stdin_writer)), port_(port) {}
    Backend(Backend&&) noexcept = default;
    Backend& operator=(Backend&&) noexcept;
    // Kills the backend, waits for it and closes its pipe.
    ~Backend();

    std::uint16_t port() const { return port_; }
    shell::Child& child() { return *child_; }

private:
    void end();
    std::unique_ptr<shell::Child> child_;
    process::Fd stdin_writer_;
    std::uint16_t port_ = 0;
};

struct BackendLauncher {
    shell::ProcessSpawner* spawner = nullptr;
    shell::Clock* clock = nullptr;
    Layout layout;
    std::chrono::milliseconds ready_limit{60000};
};

std::expected<Backend, std::string> start_backend(const BackendLauncher& launcher,
                                                  std::optional<std::uint16_t> engine_port);

}  // namespace backend
