/*
 * Starts real processes through ForkSpawner and checks how they end and what they inherit. Most
 * tests run a short shell script or a system program and compare the text of the exit status. The
 * last two start the fake backend in its "exit" mode, wait for it, and then read the record it
 * left under its process id. That order matters, because the record is looked up once, without
 * polling.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "fork_spawner.hpp"
#include "shell_test_support.hpp"

namespace {

using namespace std::chrono_literals;

// The script runs with the test's own environment, so PATH lookups inside it work as usual.
shell::SpawnRequest sh(const std::string& script) {
    shell::SpawnRequest r;
    r.program = "/bin/sh";
    r.args = {"-c", script};
    r.env = shell::current_environment();
    return r;
}

TEST(ForkSpawner, StatusTexts) {
    shell::ForkSpawner spawner;
    struct Case {
        std::string script;
        std::string text;
    } cases[] = {{"exit 0", "exit status: 0"}, {"exit 7", "exit status: 7"}, {"kill -TERM $$", "signal: 15"}};
    // In the last script $$ is the shell's own process id, so the shell ends by signal 15 and has
    // no exit code.
    for (const auto& c : cases) {
        auto child = spawner.spawn(sh(c.script));
        ASSERT_TRUE(child) << child.error();
        auto status = (*child)->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text(), c.text) << c.script;
        // The one reap is kept: asking again gives the same answer.
        EXPECT_EQ((*child)->try_wait().value()->text(), c.text);
    }
}

TEST(ForkSpawner, ExecFailureIsAnErrorNotAChild) {
    shell::ForkSpawner spawner;
    shell::SpawnRequest r;
    r.program = "/nonexistent/program";
    auto child = spawner.spawn(r);
    ASSERT_FALSE(child);
    // The failed exec is reported by spawn itself with the system's error 2, so the caller never
    // holds a child that did not run.
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(ForkSpawner, KillEndsTheWholeGroup) {
    shell_test::ShellHome home;
    shell::ForkSpawner spawner;
    auto pid_file = home.dir.path() / "grandchild";
    // The shell writes down the id of its background sleep and then waits, which keeps both
    // processes alive until the kill.
    auto child = spawner.spawn(sh("sleep 100 & echo $! > " + pid_file.string() + "; wait"));
    ASSERT_TRUE(child);
    // The file appears some time after spawn returns. It is polled up to 100 times at 20 ms, about
    // two seconds, since stoi would throw on an empty text.
    for (int i = 0; i < 100 && testing_support::read_all(pid_file).empty(); ++i) std::this_thread::sleep_for(20ms);
    pid_t grandchild = std::stoi(testing_support::read_all(pid_file));
    EXPECT_FALSE((*child)->try_wait().value());
    ASSERT_TRUE((*child)->kill());
    EXPECT_EQ((*child)->wait()->text(), "signal: 9");
    // The test never signals the sleep by its own id, so its end shows that the kill reached the
    // group and not just the shell.
    EXPECT_TRUE(shell_test::process_gone(grandchild, 2s));
    EXPECT_TRUE((*child)->kill());  // after the reap: nothing is signalled
}

// On Linux the parent death signal follows the thread that forked, not the whole process. Leaving
// the block destroys the spawner, and the child must then end by signal 9.
TEST(ForkSpawner, ChildrenDieWithTheForkingThread) {
    std::unique_ptr<shell::Child> child;
    {
        shell::ForkSpawner spawner;
        shell::SpawnRequest r;
        r.program = "/bin/sleep";
        r.args = {"100"};
        auto c = spawner.spawn(r);
        ASSERT_TRUE(c);
        child = std::move(*c);
        // Still running while the spawner lives, so the end seen below comes from the spawner's
        // destruction.
        EXPECT_FALSE(child->wait_for(100ms));
    }
    ASSERT_TRUE(child->wait_for(2s));
    EXPECT_EQ(child->status()->text(), "signal: 9");
}

TEST(ForkSpawner, ChildGetsOnlyItsStandardDescriptors) {
    shell_test::ShellHome home;
    // Opened without O_CLOEXEC, this descriptor would pass through exec unless the spawner closes
    // it.
    int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(leaked, 3);
    shell::ForkSpawner spawner;
    shell::SpawnRequest r;
    r.program = shell_test::kFake;
    r.env = shell::current_environment();
    r.env["FAKE_BACKEND_MODE"] = "exit";
    auto child = spawner.spawn(r);
    ASSERT_TRUE(child);
    ASSERT_EQ((*child)->wait()->text(), "exit status: 5");
    auto rec = shell_test::read_record(home.records, "backend", (*child)->pid());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->fds, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(rec->pdeathsig, SIGKILL);
    EXPECT_TRUE(rec->group_leader);
    ::close(leaked);
}

TEST(ForkSpawner, RelaunchStyleChildHasNoDeathSignal) {
    shell_test::ShellHome home;
    shell::ForkSpawner spawner;
    shell::SpawnRequest r;
    r.program = shell_test::kFake;
    r.env = shell::current_environment();
    r.env["FAKE_BACKEND_MODE"] = "exit";
    // With both switches off the child stays in its parent's group and gets no signal when the
    // parent ends.
    r.death_signal = false;
    r.own_group = false;
    auto child = spawner.spawn(r);
    ASSERT_TRUE(child);
    (void)(*child)->wait();
    auto rec = shell_test::read_record(home.records, "backend", (*child)->pid());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->pdeathsig, 0);
    EXPECT_FALSE(rec->group_leader);
}

}  // namespace
