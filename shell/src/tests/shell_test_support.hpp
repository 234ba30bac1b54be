#pragma once
// Shared fixtures of the shell's tests: a temp home for the engine's files,
// the fake child's records, an emitter that keeps what it was sent, and the
// real corvane under an X server of its own.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <thread>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "fork_spawner.hpp"
#include "platform.hpp"
#include "testing/support.hpp"

namespace shell_test {

inline const std::filesystem::path kFake = SHELL_FAKE_CHILD;

// Points the engine's discovery file, logs and studio root into a temp folder.
struct ShellHome {
    testing_support::TempDir dir{"corvane-shell"};
    testing_support::ScopedEnv env;
    std::filesystem::path data = dir.path() / "data";
    std::filesystem::path records = dir.path() / "records";
    std::filesystem::path discovery = data / "Corvane" / "engine.json";

    ShellHome() {
        std::filesystem::create_directories(data / "Corvane");
        std::filesystem::create_directories(records);
        env.set("CORVANE_ENGINE_DISCOVERY", discovery.string());
        env.set("LOCALAPPDATA", data.string());
        env.set("CORVANE_ENGINE_ROOT", (dir.path() / "studio").string());
        env.set("FAKE_RECORD_DIR", records.string());
        env.unset("CORVANE_ENGINE_PORT");
        env.unset("CORVANE_SIDECAR_URL");
        env.unset("CORVANE_BACKEND_PORT");
        env.unset("CORVANE_ENGINE_SKIP_LAST_DEVICE");
        env.unset("FAKE_ENGINE_MODE");
    }
};

// The record the fake child wrote for pid: its "arg", "env", "fd" lines.
struct ChildRecord {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<int> fds;
    int pdeathsig = -1;
    bool group_leader = false;

    std::optional<std::string> var(const std::string& name) const {
        for (auto& [k, v] : env)
            if (k == name) return v;
        return std::nullopt;
    }
};

inline std::optional<ChildRecord> read_record(const std::filesystem::path& dir, const std::string& role, int pid) {
    auto p = dir / (role + "-" + std::to_string(pid) + ".txt");
    if (!std::filesystem::exists(p)) return std::nullopt;
    ChildRecord r;
    std::istringstream in(testing_support::read_all(p));
    std::string line;
    while (std::getline(in, line)) {
        auto sp = line.find(' ');
        std::string kind = line.substr(0, sp), rest = line.substr(sp + 1);
        if (kind == "arg") r.args.push_back(rest);
        if (kind == "env") {
            auto eq = rest.find('=');
            r.env.emplace_back(rest.substr(0, eq), rest.substr(eq + 1));
        }
        if (kind == "fd") r.fds.push_back(std::stoi(rest));
        if (kind == "pdeathsig") r.pdeathsig = std::stoi(rest);
        if (kind == "group_leader") r.group_leader = rest == "1";
    }
    std::sort(r.fds.begin(), r.fds.end());
    return r;
}

class RecordingEmitter final : public shell::Emitter {
public:
    void emit(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::string(payload));
        cv_.notify_all();
    }
    // Waits until n events arrived (or the time is up) and returns them all.
    std::vector<std::pair<std::string, std::string>> wait_for(std::size_t n, std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, within, [&] { return events_.size() >= n; });
        return events_;
    }
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// Real time with a jump the test can add, for windows of 60 s and 120 s.
class ShiftedClock final : public shell::Clock {
public:
    time_point now() override {
        std::lock_guard lock(mutex_);
        return std::chrono::steady_clock::now() + shift_;
    }
    void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
    void advance(std::chrono::seconds by) {
        std::lock_guard lock(mutex_);
        shift_ += by;
    }

private:
    std::mutex mutex_;
    std::chrono::steady_clock::duration shift_{};
};

// An X server of the test's own: Xvfb picks a free display itself and tells
// it on a pipe, so tests running side by side never share one. It never
// resets: a reset when its last client leaves (a window-tree query between
// two shells) drops any client that is connecting meanwhile.
struct PrivateX {
    std::unique_ptr<shell::Child> child;
    std::string display;  // ":N"; empty when the server did not start

    explicit PrivateX(shell::ProcessSpawner& spawner) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        shell::SpawnRequest x;
        x.program = "/usr/bin/Xvfb";
        x.args = {"-displayfd", "1", "-noreset", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
        x.env = shell::current_environment();
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        x.stdout_fd = fds[1];
        x.stderr_fd = null;
        auto started = spawner.spawn(x);
        ::close(null);
        ::close(fds[1]);
        if (started) {
            child = std::move(*started);
            std::string number;
            pollfd p{fds[0], POLLIN, 0};
            char c;
            while (::poll(&p, 1, 20000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
            if (!number.empty()) display = ":" + number;
        }
        ::close(fds[0]);
    }
    PrivateX(const PrivateX&) = delete;
    PrivateX& operator=(const PrivateX&) = delete;
    ~PrivateX() {
        if (child) {
            (void)child->kill();
            (void)child->wait();
        }
    }
};

// Asks f every 100 ms until it holds or the time is up.
template <class F>
bool eventually(F f, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A tool's standard output.
inline std::string run_tool(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The first port from `from` on that nothing listens on and no other test
// process has taken: a port taken is marked by a lock on a file of its number,
// held until the process ends, so tests started side by side (first ports from
// near pids, the engine's next to the backend's) never share one.
inline std::uint16_t free_port(std::uint16_t from) {
    const auto marks = std::filesystem::temp_directory_path() / "corvane-test-ports";
    std::error_code ec;
    std::filesystem::create_directories(marks, ec);
    for (std::uint16_t p = from;; ++p) {
        int mark = ::open((marks / (std::to_string(p) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (mark < 0) {
            if (backend::check_port_free(p)) return p;
            continue;
        }
        if (::flock(mark, LOCK_EX | LOCK_NB) == 0 && backend::check_port_free(p)) return p;  // the mark stays open
        ::close(mark);
    }
}

// The real corvane under a private X server: a resource folder whose backend
// is the given program (the pages' folder `ui` is the test's to fill), virtual
// sound without cards, and a free port for the backend from `first_port` on.
struct ShellUnderXvfb {
    ShellHome home;
    shell::ForkSpawner spawner;
    PrivateX x{spawner};
    std::filesystem::path res = home.dir.path() / "res";
    std::filesystem::path ui = res / "corvane-backend" / "ui" / "dist";
    std::filesystem::path trace = home.data / "Corvane" / "trace.log";
    std::uint16_t backend_port = 0;

    ShellUnderXvfb(const std::filesystem::path& backend, std::uint16_t first_port) {
        std::filesystem::create_directories(res / "corvane-backend");
        std::filesystem::create_symlink(backend, res / "corvane-backend" / "corvane-backend");
        testing_support::write_text(home.dir.path() / "sound.json", R"({"wasapi": []})");
        backend_port = free_port(first_port);
    }
    // The shell's environment: the display, home and runtime folder, the
    // resources, the backend's port and the sound; the caller adds the rest.
    shell::Environment environment() const {
        auto env = shell::current_environment();
        env.erase("CORVANE_ENGINE_DISCOVERY");  // the shell's own default under LOCALAPPDATA
        env["DISPLAY"] = x.display;
        env["GDK_BACKEND"] = "x11";
        env["HOME"] = home.dir.path().string();
        env["XDG_RUNTIME_DIR"] = home.data.string();
        env["CORVANE_RESOURCE_DIR"] = res.string();
        env["CORVANE_BACKEND_PORT"] = std::to_string(backend_port);
        env["CORVANE_VIRTUAL_SOUND"] = (home.dir.path() / "sound.json").string();
        return env;
    }
    // corvane (or another build of it) with that environment, its standard
    // error into shell.err (emptied first).
    std::expected<std::unique_ptr<shell::Child>, std::string> start(shell::Environment env,
                                                                    std::filesystem::path program = CORVANE_BIN) {
        shell::SpawnRequest run;
        run.program = std::move(program);
        run.env = std::move(env);
        int err = ::open((home.dir.path() / "shell.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        run.stderr_fd = err;
        auto started = spawner.spawn(run);
        ::close(err);
        return started;
    }
    std::string err() const { return testing_support::read_all(home.dir.path() / "shell.err"); }
    // The X server's window tree with the titles.
    std::string window_tree() const { return run_tool("DISPLAY=" + x.display + " xwininfo -root -tree 2>/dev/null"); }
};

using testing_support::process_gone;

}  // namespace shell_test
