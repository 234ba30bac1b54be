/*
 * Runs real /bin/sh children to check process::Child from start to reaping. Most cases go through
 * run_sh, which spawns a script, reads its stdout to the end and then waits; the group and
 * wait_event cases drive a Child step by step. Between them they use both ways of starting a
 * child, since only the case with limits takes the fork route.
 */
#include "adapters/process/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testing/support.hpp"

namespace {

using process::Child;
using process::ExitStatus;
using process::SpawnOptions;
using process::Stream;

// Takes the descriptor by value, so the pipe end closes on return. A read error ends the loop just
// as end of file does.
std::string read_to_end(process::Fd fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

struct Ran {
    ExitStatus status;
    std::string out;
};

Ran run_sh(const std::string& script, std::vector<std::string> extra = {}, SpawnOptions o = {}) {
    // The word after the script becomes $0, so the extra arguments start at $1 and "$@" holds
    // exactly those.
    std::vector<std::string> args{"-c", script, "sh"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = Child::spawn("/bin/sh", args, o);
    EXPECT_TRUE(child) << (child ? "" : child.error().text());
    if (!child) return {};
    auto out = child->take_stdout();
    // Reading comes before wait: a script that fills the pipe could not finish otherwise.
    std::string text = out ? read_to_end(std::move(*out)) : "";
    auto st = child->wait();
    EXPECT_TRUE(st);
    return {st ? *st : ExitStatus{}, text};
}

TEST(ChildProcess, ExitTexts) {
    const struct {
        const char* script;
        ExitStatus status;
        const char* text;
    } cases[] = {
        {"exit 0", {ExitStatus::Kind::exited, 0}, "exit code: 0"},
        {"exit 3", {ExitStatus::Kind::exited, 3}, "exit code: 3"},
        {"kill -SEGV $$", {ExitStatus::Kind::signaled, SIGSEGV}, "signal: 11 (SIGSEGV)"},
        {"kill -KILL $$", {ExitStatus::Kind::signaled, SIGKILL}, "signal: 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        Ran r = run_sh(c.script);
        EXPECT_EQ(r.status, c.status) << c.script;
        EXPECT_EQ(r.status.text(), c.text);
    }
}

TEST(ChildProcess, ArgumentsArriveWholeAndUnread) {
    // Each element is one argument; nothing is interpreted by a shell on the way.
    const std::vector<std::string> odd{"a b  c", "$(touch /tmp/never)", "x;y", "", "--probe", "\xff\xfe"};
    Ran r = run_sh("for a in \"$@\"; do printf '[%s]' \"$a\"; done", odd);
    std::string expected;
    // The empty argument must show up as "[]", which proves that it was passed on and not dropped.
    for (const auto& a : odd) expected += "[" + a + "]";
    EXPECT_EQ(r.out, expected);
    EXPECT_TRUE(r.status.success());
}

TEST(ChildProcess, MissingProgramIsAnErrorWithTheSystemText) {
    testing_support::TempDir dir;
    // Default options set no limits, so this checks the error as posix_spawn returns it.
    auto child = Child::spawn(dir.path() / "absent", {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, ENOENT);
    EXPECT_EQ(child.error().text(), "No such file or directory (os error 2)");
}

TEST(ChildProcess, NullStreamsAndLimits) {
    SpawnOptions o;
    // 4 << 30 is 4294967296 bytes; ulimit -v counts in units of 1024 bytes, hence the 4194304
    // expected below.
    o.address_space_bytes = std::uint64_t{4} << 30;
    o.no_core_files = true;
    // read meets end of file on the null device and returns 1, while "gone" goes to the null
    // stderr and must not appear in the output.
    Ran r = run_sh("read x; echo \"in=$? v=$(ulimit -v) c=$(ulimit -c)\"; echo gone >&2", {}, o);
    EXPECT_EQ(r.out, "in=1 v=4194304 c=0\n");
}

TEST(ChildProcess, TryWaitDoesNotBlockAndKillEndsTheWholeGroup) {
    SpawnOptions o;
    o.group = process::Group::own;
    // The shell prints the pid of its background sleep and stays in wait, so both processes are
    // alive when kill is called.
    auto child = Child::spawn("/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, o);
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    ASSERT_TRUE(out);
    std::string line;
    // Read byte by byte up to the line feed: the sleep also holds the write end, so reading to the
    // end would take 30 seconds.
    char c;
    while (::read(out->get(), &c, 1) == 1 && c != '\n') line += c;
    const pid_t grandchild = std::stoi(line);
    EXPECT_EQ(::getpgid(grandchild), child->pid());

    auto first = child->try_wait();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->has_value());
    const auto t0 = std::chrono::steady_clock::now();
    child->wait_event(std::chrono::milliseconds(50));
    // The bound is 40 ms for a 50 ms wait, leaving room for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));

    ASSERT_TRUE(child->kill());
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text(), "signal: 9 (SIGKILL)");
    // The grandchild is not this process's own child, so wait says nothing about it; its end shows
    // that the signal reached the group.
    EXPECT_TRUE(testing_support::process_gone(grandchild, std::chrono::seconds(1)));
}

TEST(ChildProcess, WaitEventReturnsWhenTheChildEnds) {
    auto child = Child::spawn("/bin/sh", {"-c", "exit 5"});
    ASSERT_TRUE(child);
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<ExitStatus> st;
    // wait_event neither reaps nor promises that the child has ended, so the loop runs until
    // try_wait delivers a status.
    while (!st) {
        child->wait_event(std::chrono::milliseconds(5000));
        auto w = child->try_wait();
        ASSERT_TRUE(w);
        st = *w;
    }
    // Sleeping through the full 5000 ms would break this limit, so passing means that the child's
    // end woke the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(st->text(), "exit code: 5");
    EXPECT_TRUE(child->kill());  // an ended child is not signalled again
}

}  // namespace
