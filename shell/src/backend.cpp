/*
 * Finds the studio backend program, starts it as a child process and waits until its TCP port
 * answers. start_backend ties the steps together: it reads and probes the port, locates the
 * program through the Layout, prepares the environment and a stdin pipe, spawns the child and then
 * polls. The probe has to come before the spawn. The resulting Backend holds the child and the
 * pipe's write end, and kills the child when it is destroyed or assigned over. Failures are
 * returned as text for the caller to show.
 */
#include "backend.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/engine_config.hpp"
#include "resources.hpp"

namespace backend {

namespace fs = std::filesystem;

namespace {

const std::string kPortError = "CORVANE_BACKEND_PORT must be a TCP port between 1 and 65535";

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Connects within `within`; true when the port accepted.
bool connects(std::uint16_t port, std::chrono::milliseconds within) {
    // A non-blocking socket lets connect return at once with EINPROGRESS, so poll can limit the
    // wait.
    process::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return false;
    auto a = loopback(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{s.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // A socket also becomes writable when its connection attempt fails; SO_ERROR tells the two
    // outcomes apart.
    return ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

// A missing value gives the default port, but an empty one is an error. One leading plus is
// accepted, so "+8080" gives 8080 while "+" alone is refused.
std::expected<std::uint16_t, std::string> parse_backend_port(std::optional<std::string_view> value) {
    if (!value) return kDefaultPort;
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Five digits keep n at 99999 or less, so the sum below cannot overflow. The limit counts
    // leading zeros too: "00080" is port 80, "000080" is refused.
    if (digits.empty() || digits.size() > 5) return std::unexpected(kPortError);
    std::uint32_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(kPortError);
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n < 1 || n > 65535) return std::unexpected(kPortError);
    return static_cast<std::uint16_t>(n);
}

std::expected<std::uint16_t, std::string> read_backend_port() {
    const char* v = std::getenv("CORVANE_BACKEND_PORT");
    return parse_backend_port(v ? std::optional<std::string_view>(v) : std::nullopt);
}

std::expected<void, std::string> check_port_free(std::uint16_t port) {
    auto fail = [port](int e) {
        return std::unexpected("port " + std::to_string(port) + " is already in use: " + shell::os_error(e) +
                               ". Close the program holding it and restart corvane");
    };
    process::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return fail(errno);
    // Without SO_REUSEADDR, connections left in TIME_WAIT by an earlier run could make the bind
    // fail although nobody is listening.
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = loopback(port);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(errno);
    if (::listen(s.get(), 1) != 0) return fail(errno);
    return {};
}

// stat follows symbolic links, so the target's owner and mode count. Mode 0755 passes; 0775 fails
// because the group may write.
bool owned_and_private(const fs::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Layout this_layout(const std::optional<fs::path>& resources) {
    Layout l;
    l.resources = resources;
    if (auto exe = shell::executable_path()) l.exe_dir = exe->parent_path();
#ifdef CORVANE_DEV_ROOT
    l.dev_root = fs::path(CORVANE_DEV_ROOT);
    l.dev_backend = fs::path(CORVANE_DEV_BACKEND);
    l.dev_ui = fs::path(CORVANE_DEV_UI);
    l.dev_plevik = fs::path(CORVANE_DEV_PLEVIK);
#endif
    return l;
}

// An installed program wins over a development one. The development result carries no UI folder,
// so start_backend then leaves CORVANE_UI_FOLDER as it was inherited.
std::expected<Found, std::string> find_backend(const Layout& layout) {
    if (layout.resources) {
        fs::path program = *layout.resources / "corvane-backend" / "corvane-backend";
        if (is_file(program)) return Found{program, *layout.resources / "corvane-backend" / "ui" / "dist"};
    }
    if (layout.dev_backend && owned_and_private(*layout.dev_backend)) return Found{*layout.dev_backend, std::nullopt};
    std::string dev = layout.dev_root ? layout.dev_root->string() : std::string("(none in this build)");
    return std::unexpected(
        "studio backend not found (installed app: resources/corvane-backend; development: build the "
        "corvane-backend target in " +
        dev + ")");
}

std::optional<fs::path> ui_folder(const Layout& layout) {
    // This tests for the backend program, not index.html, so the installed folder is chosen under
    // the same condition as in find_backend.
    if (layout.resources && is_file(*layout.resources / "corvane-backend" / "corvane-backend"))
        return *layout.resources / "corvane-backend" / "ui" / "dist";
    if (layout.dev_ui && is_file(*layout.dev_ui / "index.html")) return *layout.dev_ui;
    if (layout.dev_root && is_file(*layout.dev_root / "ui" / "dist" / "index.html"))
        return *layout.dev_root / "ui" / "dist";
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> add_tool_env(const Layout& layout,
                                                              std::optional<std::string_view> path_variable) {
    std::vector<std::pair<std::string, std::string>> out;
    if (layout.exe_dir && is_file(*layout.exe_dir / "plevik"))
        out.emplace_back("CORVANE_PLEVIK", (*layout.exe_dir / "plevik").string());
    else if (layout.dev_plevik && is_file(*layout.dev_plevik))
        out.emplace_back("CORVANE_PLEVIK", layout.dev_plevik->string());
    std::error_code ec;
    if (layout.resources && fs::is_directory(*layout.resources / "tools", ec)) {
        fs::path tools = *layout.resources / "tools";
        if (is_file(tools / "rubberband-r3")) out.emplace_back("CORVANE_RUBBERBAND", (tools / "rubberband-r3").string());
        std::string joined = tools.string();
        // Checked before the old PATH is joined on, since that adds colons of its own. A colon
        // inside the tools folder's path would split it into two entries, so PATH is then left out
        // of the result.
        bool joinable = joined.find(':') == std::string::npos;
        // An empty PATH is not appended, because a trailing colon would mean the current
        // directory.
        if (path_variable && !path_variable->empty()) joined += ":" + std::string(*path_variable);
        if (joinable) out.emplace_back("PATH", joined);
    }
    return out;
}

Backend& Backend::operator=(Backend&& other) noexcept {
    // end() stops the child held so far before the new one replaces it; on self-assignment that
    // would kill the very child being kept.
    if (this != &other) {
        end();
        child_ = std::move(other.child_);
        stdin_writer_ = std::move(other.stdin_writer_);
        port_ = other.port_;
    }
    return *this;
}

Backend::~Backend() { end(); }

void Backend::end() {
    if (child_) {
        (void)child_->kill();
        (void)child_->wait();
        child_.reset();
    }
    stdin_writer_.reset();
}

std::expected<Backend, std::string> start_backend(const BackendLauncher& launcher,
                                                  std::optional<std::uint16_t> engine_port) {
    auto port = read_backend_port();
    if (!port) return std::unexpected(port.error());
    // The loop below takes any accepted connection as the backend's, so another program already
    // listening here must be ruled out first.
    if (auto free = check_port_free(*port); !free) return std::unexpected(free.error());
    auto found = find_backend(launcher.layout);
    if (!found) return std::unexpected(found.error());

    shell::SpawnRequest request;
    request.program = found->program;
    request.env = shell::current_environment();
    request.env["CORVANE_UI_PORT"] = std::to_string(*port);
    request.env["CORVANE_ROOT"] = config::studio_root().string();
    request.env["CORVANE_STOP_WITH_PARENT"] = "1";
    int pipe_fds[2];
    // Close-on-exec keeps other child processes from inheriting the write end. A stray copy would
    // hold the pipe open and keep the backend from seeing end of input when this process goes
    // away.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::unexpected("cannot start " + found->program.string() + ": " + shell::os_error(errno));
    process::Fd reader(pipe_fds[0]), writer(pipe_fds[1]);
    request.stdin_fd = reader.get();
    auto path_it = request.env.find("PATH");
    std::optional<std::string> path_variable;
    if (path_it != request.env.end()) path_variable = path_it->second;
    // The inherited PATH was read above, so the tools folder goes in front of it: "/usr/bin"
    // becomes "<resources>/tools:/usr/bin". These entries replace inherited ones of the same name.
    for (auto& [k, v] : add_tool_env(launcher.layout, path_variable)) request.env[k] = v;
    if (engine_port) request.env["CORVANE_ENGINE_PORT"] = std::to_string(*engine_port);
    if (found->ui_folder) request.env["CORVANE_UI_FOLDER"] = found->ui_folder->string();

    auto started = launcher.spawner->spawn(request);
    // The parent's copy of the read end is needed only until the spawn has passed it on.
    reader.reset();
    if (!started) return std::unexpected("cannot start " + found->program.string() + ": " + started.error());
    // Wrapped right away, so each error return below destroys it and thereby kills and waits for
    // the child.
    Backend running(std::move(*started), std::move(writer), *port);

    shell::Clock& clock = *launcher.clock;
    const auto deadline = clock.now() + launcher.ready_limit;
    for (;;) {
        // The port is tried before the exit and deadline checks, so at least one attempt is made
        // whatever the limit, and an answer in the last round still counts.
        if (connects(*port, std::chrono::milliseconds(100))) return running;
        // The outer test asks whether try_wait gave a result, the inner one whether the child has
        // ended. Without a result the loop simply goes on until the deadline.
        if (auto ended = running.child().try_wait(); ended && *ended)
            return std::unexpected("the studio backend stopped while starting (" + (*ended)->text() + ")");
        if (clock.now() > deadline)
            return std::unexpected("the studio backend did not answer on port " + std::to_string(*port) + " in time");
        clock.sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace backend
