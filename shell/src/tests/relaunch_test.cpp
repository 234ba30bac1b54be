/*
 * Checks how a restarted copy finds the process id of the one before it and how long it then
 * waits. The waiting tests use real child processes and measure real time, so their bounds leave
 * room for a slow machine. Each wait has two parts, one for the process to end, up to a limit, and
 * a settle time after it.
 */
#include <gtest/gtest.h>

#include "fork_spawner.hpp"
#include "relaunch.hpp"

namespace {

using namespace std::chrono_literals;

TEST(AfterPid, ParsesTheOption) {
    struct Case {
        std::vector<const char*> args;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {{"corvane"}, {}},
        {{"corvane", "--after-pid"}, {}},
        {{"corvane", "--after-pid", "12"}, 12},
        {{"corvane", "--after-pid", "+12"}, 12},
        {{"corvane", "x", "--after-pid", "4294967295", "--after-pid", "3"}, 4294967295u},
        {{"corvane", "--after-pid", "4294967296"}, {}},
        {{"corvane", "--after-pid", "-1"}, {}},
        {{"corvane", "--after-pid", "12a"}, {}},
        {{"corvane", "--after-pid", ""}, {}},
        {{"--after-pid", "5"}, {}},  // the program name is not an option
    };
    for (const auto& c : cases) EXPECT_EQ(corvane_lib::after_pid(c.args), c.pid);
}

std::chrono::milliseconds time_wait(std::vector<const char*> args, const corvane_lib::PreviousCopyWait& times) {
    auto start = std::chrono::steady_clock::now();
    corvane_lib::wait_for_previous_copy(args, times);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(WaitForPreviousCopy, WaitsForTheProcessThenSettles) {
    const corvane_lib::PreviousCopyWait times{2000ms, 200ms};
    // Without a usable id even the 200 ms settle time is left out.
    EXPECT_LT(time_wait({"corvane", "--after-pid", "x"}, times), 100ms);

    shell::ForkSpawner spawner;
    shell::SpawnRequest r;
    r.program = "/bin/sleep";
    r.args = {"0.5"};
    auto child = spawner.spawn(r);
    ASSERT_TRUE(child);
    std::string pid = std::to_string((*child)->pid());
    // An ended child keeps its process id until it is waited for, so it has to be reaped while the
    // wait below is running.
    std::thread reaper([&] { (void)(*child)->wait(); });
    auto waited = time_wait({"corvane", "--after-pid", pid.c_str()}, times);
    reaper.join();
    // About 500 ms of sleep and 200 ms of settling; the lower bound allows for the sleep having
    // begun before the clock.
    EXPECT_GE(waited, 600ms);
    EXPECT_LT(waited, 1500ms);

    // Gone already: only the settle time.
    waited = time_wait({"corvane", "--after-pid", pid.c_str()}, times);
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 600ms);
}

TEST(WaitForPreviousCopy, GivesUpAfterTheLimit) {
    shell::ForkSpawner spawner;
    shell::SpawnRequest r;
    r.program = "/bin/sleep";
    r.args = {"30"};
    auto child = spawner.spawn(r);
    ASSERT_TRUE(child);
    std::string pid = std::to_string((*child)->pid());
    auto waited = time_wait({"corvane", "--after-pid", pid.c_str()}, {300ms, 100ms});
    // The 300 ms limit plus the 100 ms settle time, which also follows a wait that gave up.
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 1500ms);
    (void)(*child)->kill();
    (void)(*child)->wait();
}

}  // namespace
