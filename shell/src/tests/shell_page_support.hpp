#pragma once
// What the fixture pages of the shell tests share: their "fixture <name>
// <value>" trace lines, the go-files the pages wait for, and the X tools
// that read and move windows.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "json/text_reader.hpp"
#include "shell_test_support.hpp"
#include "tool_run.hpp"

namespace shell_test {

// A port the kernel picks among the free ones on 127.0.0.1, other than
// `not_this`; tests side by side then rarely pick the same.
inline std::uint16_t unused_port(std::uint16_t not_this = 0) {
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        std::uint16_t port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        if (port != 0 && port != not_this) return port;
    }
}

// "fixture <name> <value>" lines of the trace, by name (the last wins).
inline std::map<std::string, std::string> page_reports(const std::string& trace) {
    std::map<std::string, std::string> out;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find(" page fixture ");
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + 14);
        auto space = rest.find(' ');
        std::string name = rest.substr(0, space), value = space == std::string::npos ? "" : rest.substr(space + 1);
        // The trace keeps the text in its JSON string form.
        if (auto plain = json::parse("\"" + value + "\""); plain && plain->is_string()) value = plain->as_string();
        out[name] = value;
    }
    return out;
}

// Lets a page waiting on go-<name>.txt go on.
inline void let_page_go(const std::filesystem::path& ui, const std::string& name) {
    testing_support::write_text(ui / ("go-" + name + ".txt"), "go");
}

struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
    friend bool operator==(const Geometry&, const Geometry&) = default;
};

inline std::ostream& operator<<(std::ostream& o, const Geometry& g) {
    return o << g.x << "," << g.y << " " << g.width << "x" << g.height;
}

// The place and size of the viewable window with that title.
inline std::optional<Geometry> window_geometry(const std::string& display, const std::string& title) {
    auto r = run_tool({"/usr/bin/timeout", "10", "/usr/bin/xwininfo", "-display", display, "-name", title});
    if (r.status != 0 || r.out.find("Map State: IsViewable") == std::string::npos) return std::nullopt;
    auto number = [&](const std::string& key) {
        std::smatch m;
        std::regex re(key + ":\\s+(-?\\d+)");
        return std::regex_search(r.out, m, re) ? std::stoi(m[1]) : -1;
    };
    return Geometry{number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
                    number("Height")};
}

// Runs xdotool on the display, for 10 s at most.
inline ToolResult xdotool(const std::string& display, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/timeout", "10", "/usr/bin/env", "DISPLAY=" + display, "/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv);
}

// Moves the window with that title as a window manager would.
inline bool move_window(const std::string& display, const std::string& title, int x, int y) {
    auto found = xdotool(display, {"search", "--onlyvisible", "--name", "^" + title + "$"});
    std::istringstream in(found.out);
    std::string id;
    if (!(in >> id)) return false;
    return xdotool(display, {"windowmove", id, std::to_string(x), std::to_string(y)}).status == 0;
}

// The command line of a process, one element per argument.
inline std::vector<std::string> command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(in, arg, '\0')) out.push_back(arg);
    return out;
}

// Live processes running that executable with exactly these arguments.
inline std::vector<pid_t> processes_running(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    std::vector<pid_t> out;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path() / "exe", ec);
        if (ec || target != exe) continue;
        auto line = command_line(pid);
        if (line.size() == args.size() + 1 && std::equal(args.begin(), args.end(), line.begin() + 1))
            out.push_back(pid);
    }
    return out;
}

// The one process running exe with only "--after-pid <old>", the copy a
// restart starts, waited for up to `within`; -1 when none came.
inline pid_t relaunched_copy(const std::filesystem::path& exe, pid_t old, std::chrono::milliseconds within) {
    pid_t copy = -1;
    eventually(
        [&] {
            auto found = processes_running(exe, {"--after-pid", std::to_string(old)});
            if (found.size() == 1) copy = found.front();
            return copy > 0;
        },
        within);
    return copy;
}

// The exit status of the child, if it ends within `within`.
inline std::optional<shell::ExitStatus> exit_within(shell::Child& child, std::chrono::milliseconds within) {
    std::optional<shell::ExitStatus> ended;
    eventually(
        [&] {
            if (auto s = child.try_wait(); s && *s) ended = **s;
            return ended.has_value();
        },
        within);
    return ended;
}

}  // namespace shell_test
