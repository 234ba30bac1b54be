// The real corvane under Xvfb with a stand-in backend from the resource folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "backend.hpp"
#include "engine_child.hpp"
#include "fork_spawner.hpp"
#include "shell_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gone or a zombie waiting for its reaper.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // The /proc entry disappears once the process has been reaped.
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or a ')', so the search runs from the end. In "123 (sleep) Z 1" the last ')' is at 10
    // and the state at 12.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Polls, because the engine and backend are children of the shell and not of the test, which
// therefore cannot wait() for them.
bool ends_within(pid_t pid, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (ended(pid)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Calls f every 50 ms, so f may run many times and should bear repeating; once the time is up it
// returns false without a last call.
template <class F>
bool eventually(F f, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Takes the pid from the record's file name: "backend-4321.txt" with role "backend" gives 4321.
// The order is that of the directory, not of the starts.
std::vector<int> pids_with_role(const fs::path& records, const std::string& role) {
    std::vector<int> out;
    for (auto& e : fs::directory_iterator(records)) {
        auto name = e.path().stem().string();
        if (e.path().extension() == ".txt" && name.starts_with(role + "-")) out.push_back(std::stoi(name.substr(role.size() + 1)));
    }
    return out;
}

void run_shell_case();

TEST(ShellProcess, StartsEngineAndBackendAndLeavesNoChildWhenKilled) {
    testing_support::ScopedEnv env;
    // An inherited value would send run_shell_case() down its failure branch.
    env.unset("SHELL_TEST_BACKEND_MODE");
    run_shell_case();
}

TEST(ShellProcess, FailedBackendShowsTheErrorPageAndStopsTheEngine) {
    testing_support::ScopedEnv env;
    env.set("SHELL_TEST_BACKEND_MODE", "exit");
    run_shell_case();
}

// The variable SHELL_TEST_BACKEND_MODE selects the scenario: when set, the backend is expected to
// fail and the function returns early; when unset, the full run with both kills follows. It
// returns void because the ASSERT and GTEST_SKIP macros need that.
void run_shell_case() {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    // The pid spreads the first port to try over 20000 to 28999, for example 23345 for pid 12345;
    // free_port() goes on from there if it is taken.
    shell_test::ShellUnderXvfb sx(shell_test::kFake, static_cast<std::uint16_t>(20000 + ::getpid() % 9000));
    ASSERT_FALSE(sx.x.display.empty()) << "Xvfb gave no display";
    const auto& home = sx.home;
    const fs::path& res = sx.res;
    const std::uint16_t backend_port = sx.backend_port;

    auto env = sx.environment();
    env["CORVANE_ENGINE_PORT"] = "0";
    if (const char* mode = std::getenv("SHELL_TEST_BACKEND_MODE")) env["FAKE_BACKEND_MODE"] = mode;
    auto shell_child = sx.start(env);
    ASSERT_TRUE(shell_child) << shell_child.error();
    // The path is built from LOCALAPPDATA because environment() removes CORVANE_ENGINE_DISCOVERY
    // from what the shell gets.
    auto discovery = home.data / "Corvane" / "engine.json";

    if (std::getenv("SHELL_TEST_BACKEND_MODE")) {
        // The backend fails: the error page stays up, the engine is stopped.
        auto err_text = [&] { return testing_support::read_all(home.dir.path() / "shell.err"); };
        ASSERT_TRUE(eventually([&] { return err_text().find("[backend] ") != std::string::npos; }, 20s));
        EXPECT_NE(err_text().find("[backend] the studio backend stopped while starting (exit status: 5)\n"),
                  std::string::npos)
            << err_text();
        auto engines = pids_with_role(home.records, "engine");
        EXPECT_TRUE(engines.empty());  // the real engine writes no record
        auto e = supervisor::read_endpoint(testing_support::read_all(discovery));
        ASSERT_TRUE(e);  // the killed engine left its record
        EXPECT_TRUE(ends_within(static_cast<pid_t>(e->pid), 5s));
        // Leaves the shell time to exit, so that finding it still running afterwards means
        // something.
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE((*shell_child)->try_wait().value().has_value());  // still showing the page
        (void)(*shell_child)->kill();
        (void)(*shell_child)->wait();
        return;
    }

    // The fake backend's record is the sign that startup got this far; the engine's endpoint is
    // then read once, without polling.
    ASSERT_TRUE(eventually([&] { return !pids_with_role(home.records, "backend").empty(); }, 20s));
    auto endpoint = supervisor::read_endpoint(testing_support::read_all(discovery));
    ASSERT_TRUE(endpoint);
    int backend_pid = pids_with_role(home.records, "backend").front();
    auto rec = shell_test::read_record(home.records, "backend", backend_pid);
    EXPECT_EQ(rec->var("CORVANE_ENGINE_PORT"), std::to_string(endpoint->port));
    EXPECT_EQ(rec->var("CORVANE_UI_PORT"), std::to_string(backend_port));
    EXPECT_EQ(rec->var("CORVANE_UI_FOLDER"), (res / "corvane-backend" / "ui" / "dist").string());
    EXPECT_EQ(rec->var("CORVANE_STOP_WITH_PARENT"), "1");
    // Nothing but the standard streams may reach the backend, so a descriptor the shell leaks into
    // it fails here.
    EXPECT_EQ(rec->fds, (std::vector<int>{0, 1, 2}));
    auto engine_env = testing_support::read_all("/proc/" + std::to_string(endpoint->pid) + "/environ");
    // Entries in environ end with a NUL; including it compares the whole value, so a longer path
    // with the same beginning does not match.
    EXPECT_NE(engine_env.find(std::string("CORVANE_ENGINE_UI_DIR=") + (res / "corvane-backend" / "ui" / "dist").string() + '\0'),
              std::string::npos);
    EXPECT_NE(engine_env.find("CORVANE_SIDECAR_URL=http://127.0.0.1:" + std::to_string(backend_port) + '\0'),
              std::string::npos);
    EXPECT_TRUE(fs::exists(home.data / "Corvane" / "engine.log"));

    // A killed engine comes back with a new discovery record.
    ASSERT_EQ(::kill(static_cast<pid_t>(endpoint->pid), SIGKILL), 0);
    std::optional<supervisor::Endpoint> next;
    ASSERT_TRUE(eventually(
        [&] {
            auto e = supervisor::read_endpoint(testing_support::read_all(discovery));
            // A killed engine leaves its old record behind, so only a different pid shows that a
            // new engine has written the file.
            if (e && e->pid != endpoint->pid) next = *e;
            return next.has_value();
        },
        20s));
    EXPECT_TRUE(fs::exists(home.data / "Corvane" / "engine.log.1"));

    // SIGKILL gives the shell no chance to clean up, so the engine and the backend have to end
    // without its help.
    ASSERT_EQ(::kill((*shell_child)->pid(), SIGKILL), 0);
    (void)(*shell_child)->wait();
    EXPECT_TRUE(ends_within(static_cast<pid_t>(next->pid), 5s));
    EXPECT_TRUE(ends_within(backend_pid, 5s));
}

}  // namespace

namespace {

struct Finished {
    // Stays -1 when corvane could not be started or was ended by a signal, which keeps both apart
    // from an ordinary exit status.
    int code = -1;
    std::string err;
    std::chrono::milliseconds took{};
};

// corvane in a clean environment without a display.
Finished run_headless(const std::vector<std::string>& args, const fs::path& dir) {
    shell::ForkSpawner spawner;
    shell::SpawnRequest r;
    r.program = CORVANE_BIN;
    r.args = args;
    // A bad engine port ends an engine at once.
    r.env = {{"PATH", "/usr/bin:/bin"},
             {"HOME", dir.string()},
             {"LOCALAPPDATA", (dir / "local").string()},
             {"CORVANE_ENGINE_PORT", "-1"}};
    int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    r.stderr_fd = err;
    // Taken before the spawn, so the measured time includes starting the process.
    auto start = std::chrono::steady_clock::now();
    auto child = spawner.spawn(r);
    ::close(err);
    Finished f;
    if (!child) return f;
    auto status = (*child)->wait();
    f.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    f.code = status && !status->signaled ? status->value : -1;
    f.err = testing_support::read_all(dir / "err");
    return f;
}

TEST(ShellProcess, AfterPidWaitsForTheOldCopy) {
    testing_support::TempDir dir;
    shell::ForkSpawner spawner;
    shell::SpawnRequest old;
    old.program = "/bin/sleep";
    old.args = {"0.5"};
    auto previous = spawner.spawn(old);
    ASSERT_TRUE(previous);
    std::string pid = std::to_string((*previous)->pid());
    // Once sleep ends it stays a zombie, its pid still present, until its parent waits for it. The
    // test is that parent and is busy in run_headless(), so a second thread does the reaping.
    std::thread reaper([&] { (void)(*previous)->wait(); });
    auto waited = run_headless({"--after-pid", pid}, dir.path());
    reaper.join();
    EXPECT_EQ(waited.code, 101);
    EXPECT_NE(waited.err.find("restart: new copy waiting for process " + pid + " to end\n"), std::string::npos)
        << waited.err;
    EXPECT_NE(waited.err.find("restart: new copy starting\n"), std::string::npos);
    // The old process sleeps 0.5 s and was started first, so waiting for it explains at most 500
    // ms; the other 900 ms or more must pass in the new copy itself.
    EXPECT_GE(waited.took, 1400ms);

    // Argument lists that must not start a wait: no pid, a pid that is not a number, and a valid
    // pair followed by another argument. Each run has to end by itself, print no restart line and
    // take less than a second.
    struct Case {
        std::vector<std::string> args;
    } quick[] = {{{"--after-pid"}}, {{"--after-pid", "abc"}}, {{"--after-pid", pid, "--engine"}}};
    for (const auto& c : quick) {
        auto f = run_headless(c.args, dir.path());
        EXPECT_EQ(f.err.find("restart:"), std::string::npos) << f.err;
        EXPECT_NE(f.code, -1);
        EXPECT_LT(f.took, 1000ms);
    }
}

}  // namespace
