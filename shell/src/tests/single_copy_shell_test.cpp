// One shell per run folder, and the backend's end under a running shell:
// the real corvane under Xvfb with the real backend stand-in.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell_page_support.hpp"
#include "single_copy.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both takes come from this one process, so the second must be refused even there, and the holder
// it names is the test's own pid.
TEST(SingleCopy, TheLockNamesItsHolderAndASecondTakeFindsIt) {
    testing_support::TempDir dir;
    // The "run" folder does not exist yet, so take() has to make it.
    const fs::path file = dir.path() / "run" / "corvane.lock";
    auto first = single_copy::take(file);
    ASSERT_TRUE(first.lock);
    EXPECT_FALSE(first.held_elsewhere);
    EXPECT_EQ(testing_support::read_all(file), std::to_string(::getpid()));
    auto second = single_copy::take(file);
    EXPECT_FALSE(second.lock);
    EXPECT_TRUE(second.held_elsewhere);
    EXPECT_EQ(second.holder, ::getpid());
    // Dropping the lock object is what frees the file for the next take.
    first.lock.reset();
    EXPECT_TRUE(single_copy::take(file).lock);
}

// Uses a process that is plainly not corvane. SIGUSR2 ends a process that does not handle it, so a
// sleep still running after 200 ms shows that the signal was never sent.
TEST(SingleCopy, OnlyTheSameProgramIsAskedForItsWindow) {
    shell::ForkSpawner spawner;
    shell::SpawnRequest sleep;
    sleep.program = "/bin/sleep";
    sleep.args = {"30"};
    sleep.env = shell::current_environment();
    auto child = spawner.spawn(sleep);
    ASSERT_TRUE(child) << child.error();
    EXPECT_FALSE(single_copy::bring_forward((*child)->pid(), SIGUSR2));
    // Pid 0 must be refused before any kill(), which would take it as the caller's whole process
    // group, this test included.
    EXPECT_FALSE(single_copy::bring_forward(0, SIGUSR2));
    EXPECT_FALSE((*child)->wait_for(200ms));  // not signalled
    (void)(*child)->kill();
    (void)(*child)->wait();
}

// With no language set the text is French, and the code is matched without regard to case, as "EN"
// shows. The refusal names the folder that holds the lock file, not the file itself.
TEST(SingleCopy, TheTextsSayWhatHappenedInTheInterfaceLanguage) {
    const fs::path file = "/run/user/7/Corvane/corvane.lock";
    struct Case {
        std::optional<std::string_view> language;
        bool forwarded;
        std::string text;
    };
    const Case cases[] = {
        {std::nullopt, true, "corvane est déjà ouvert (processus 42) : sa fenêtre passe au premier plan."},
        {"fr", false,
         "corvane ne peut pas démarrer : une autre copie (processus 42) utilise le dossier d'exécution "
         "/run/user/7/Corvane. Fermez-la ou revenez à sa fenêtre."},
        {"EN", true, "corvane is already running (process 42): its window was brought forward."},
        {"en", false,
         "corvane cannot start: another copy (process 42) is using the run folder /run/user/7/Corvane. Close it, "
         "or go back to its window."},
    };
    for (const auto& c : cases) EXPECT_EQ(single_copy::already_running_text(c.language, 42, file, c.forwarded), c.text);
}

// The direct children of a process, from every thread's list.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    // Linux lists a child under the thread that created it, so reading only the main thread's list
    // would miss children started from other threads. If the process is gone, ec takes the error
    // and the result is empty.
    for (auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
        std::istringstream in(testing_support::read_all(task.path() / "children"));
        pid_t pid;
        while (in >> pid) out.push_back(pid);
    }
    return out;
}

// Signal 0 only asks whether the pid exists. A zombie still does, so this turns true only once the
// parent has waited for it, which is a stricter test than the process being dead.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Second copies are tried first, while the first shell is whole, and its backend is killed only
// afterwards. The window title is how the test sees what the page knows.
TEST(SingleCopyShell, ASecondStartLeavesTheFirstAloneAndAStoppedBackendIsReapedAndTold) {
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xwininfo")) GTEST_SKIP() << "no Xvfb or xwininfo";
    shell_test::ShellUnderXvfb sx(BRIDGE_BACKEND_BIN, shell_test::unused_port());
    ASSERT_FALSE(sx.x.display.empty()) << "Xvfb gave no display";
    fs::create_directories(sx.ui);
    fs::copy_file(fs::path(SINGLE_FIXTURES) / "index.html", sx.ui / "index.html");
    auto env = sx.environment();
    // Fixed here, so that the second copies can be tried once with the same engine port and once
    // with another.
    env["CORVANE_ENGINE_PORT"] = std::to_string(shell_test::unused_port(sx.backend_port));
    auto started = sx.start(env);
    ASSERT_TRUE(started) << started.error();
    std::unique_ptr<shell::Child> first = std::move(*started);
    // Ends the first shell on every way out, a failed ASSERT included. It only borrows the child,
    // so it must be declared after the pointer that owns it and is thus destroyed before it.
    struct Stop {
        shell::Child& c;
        ~Stop() {
            (void)c.kill();
            (void)c.wait();
        }
    } stop{*first};
    auto titled = [&](const std::string& title, std::chrono::milliseconds within = 60s) {
        return shell_test::eventually([&] { return shell_test::window_geometry(sx.x.display, title).has_value(); },
                                      within);
    };
    ASSERT_TRUE(titled("Single Fixture", 90s)) << sx.err() << sx.window_tree();

    const fs::path run = sx.home.data / "Corvane";
    const std::string discovery = testing_support::read_all(run / "engine.json");
    // Kept to compare inode numbers later: a log that was rotated or replaced would have a new
    // one, even with the same content.
    struct stat log_before{};
    ASSERT_EQ(::stat((run / "engine.log").c_str(), &log_before), 0);
    ASSERT_FALSE(discovery.empty());

    // Same ports, then another engine port: each second copy ends at once
    // and the first copy's files stay as they were.
    for (bool other_port : {false, true}) {
        auto env2 = env;
        if (other_port) env2["CORVANE_ENGINE_PORT"] = std::to_string(shell_test::unused_port(sx.backend_port));
        shell::SpawnRequest second;
        second.program = CORVANE_BIN;
        second.env = env2;
        const fs::path err = sx.home.dir.path() / "second.err";
        // O_TRUNC empties the file for each round, so the exact comparison below sees the text of
        // this copy alone.
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        second.stderr_fd = fd;
        auto copy = sx.spawner.spawn(second);
        ::close(fd);
        ASSERT_TRUE(copy) << copy.error();
        auto ended = shell_test::exit_within(**copy, 20s);
        ASSERT_TRUE(ended.has_value()) << other_port;
        // Handing over to the running copy counts as success, not as a failed start.
        EXPECT_EQ(ended->text(), "exit status: 0") << other_port;
        EXPECT_EQ(testing_support::read_all(err),
                  "corvane: corvane est déjà ouvert (processus " + std::to_string(first->pid()) +
                      ") : sa fenêtre passe au premier plan.\n")
            << other_port;
        EXPECT_EQ(testing_support::read_all(run / "engine.json"), discovery) << other_port;
        struct stat log_after{};
        ASSERT_EQ(::stat((run / "engine.log").c_str(), &log_after), 0);
        EXPECT_EQ(log_after.st_ino, log_before.st_ino) << other_port;
        EXPECT_FALSE(fs::exists(run / "engine.log.1")) << other_port;
    }
    EXPECT_FALSE(first->try_wait().value_or(std::nullopt).has_value()) << sx.err();
    EXPECT_TRUE(titled("Single Fixture", 5s));

    // The backend killed under the shell is reaped and the page is told.
    const fs::path backend = fs::canonical(BRIDGE_BACKEND_BIN);
    pid_t backend_pid = -1;
    for (pid_t c : children_of(first->pid())) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(c) + "/exe", ec) == backend) backend_pid = c;
    }
    // Guards the kill below: with -1 it would signal every process the test may reach.
    ASSERT_GT(backend_pid, 0);
    ASSERT_EQ(::kill(backend_pid, SIGKILL), 0);
    EXPECT_TRUE(shell_test::eventually([&] { return reaped(backend_pid); }, 10s)) << "still a zombie";
    // SIGKILL is signal 9. The fixture page shows the news in its title, so this proves that the
    // page was told and not only the log.
    EXPECT_TRUE(titled("Backend stopped signal: 9", 10s)) << sx.window_tree() << sx.err();
    EXPECT_NE(sx.err().find("[backend] the studio backend stopped (signal: 9)"), std::string::npos)
        << sx.err();
}

}  // namespace
