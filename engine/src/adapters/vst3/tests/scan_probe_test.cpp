/*
 * Checks run_probe by giving it shell scripts as probe programs and comparing the outcome as one
 * line of text. Tests that start a child write its script into a fresh TempDir, run it with a
 * module path and a time-out, and pass the result through describe, so an expected string fixes
 * both the kind of outcome and its message. The scripts need a POSIX shell, and one test reads
 * /proc.
 */
#include "adapters/vst3/scan_probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace scan_probe;
using testing_support::TempDir;

// A probe executable: a shell script whose body sees the module as $2.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir.path() / name;
    testing_support::write_text(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

std::string describe(const ProbeOutcome& o) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            // The last branch takes whatever alternative is left, so a new one that has a reason
            // member would compile and read as failed.
            if constexpr (std::is_same_v<V, Answered>) return "answered " + v.meta.name + "/" + v.meta.vendor + "/" + v.meta.kind;
            else if constexpr (std::is_same_v<V, Crashed>) return "crashed " + v.reason;
            else if constexpr (std::is_same_v<V, TimedOut>) return "timeout";
            else return "failed " + v.reason;
        },
        o.value);
}

// 41 bytes without a single quote, so it can stand inside '...' in a script; in the trailing
// characters case the space is then column 42 and the x column 43.
const std::string kAnswer = R"({"name":"N","vendor":"V","kind":"effect"})";

// Only the first line counts as the answer, and blanks, a carriage return or a missing newline
// around it do no harm. A lone 0xFF byte must give the same error as no output. A bad exit status
// outranks a good answer, and a child that answers but keeps running is still a time-out.
TEST(ScanProbe, OutcomesOfChildren) {
    TempDir dir;
    const std::string long_name(9000, 'n');
    const struct {
        std::string body;
        std::string outcome;
    } cases[] = {
        {"printf '%s\\n' '" + kAnswer + "'", "answered N/V/effect"},
        {"printf '  %s\\r\\n' '" + kAnswer + "'; echo second line", "answered N/V/effect"},
        {"printf '%s' '" + kAnswer + "'", "answered N/V/effect"},
        {"printf '[\"" + long_name + "\",\"\",\"x\"]\\n'", "answered " + long_name + "//x"},
        {"exit 0", "failed probe output did not parse: EOF while parsing a value at line 1 column 0"},
        {"printf '\\377\\n'", "failed probe output did not parse: EOF while parsing a value at line 1 column 0"},
        {"echo Loading; printf '%s\\n' '" + kAnswer + "'", "failed probe output did not parse: expected value at line 1 column 1"},
        {"printf '%s xy\\n' '" + kAnswer + "'", "failed probe output did not parse: trailing characters at line 1 column 43"},
        {"printf '%s\\n' '" + kAnswer + "'; exit 1", "crashed probe exited with exit code: 1"},
        {"kill -SEGV $$", "crashed probe exited with signal: 11 (SIGSEGV)"},
        {"printf '%s\\n' '" + kAnswer + "'; exec sleep 30", "timeout"},
    };
    for (const auto& c : cases) {
        const fs::path exe = script(dir, "probe.sh", c.body);
        EXPECT_EQ(describe(run_probe(exe, "/m.vst3", Timeout(2000))), c.outcome) << c.body;
    }
}

TEST(ScanProbe, ModulePathArrivesAsOneArgument) {
    TempDir dir;
    const fs::path exe = script(dir, "probe.sh",
                                "[ \"$#\" = 2 ] && [ \"$1\" = --probe ] || exit 9\n"
                                "printf '{\"name\":\"%s\",\"vendor\":\"\",\"kind\":\"effect\"}\\n' \"$2\"");
    // A shell or word splitting on the way would change this path. It holds no double quote or
    // backslash, since the script prints it into JSON unescaped.
    const std::string odd = "/a b/$(touch x);'q'/M.vst3";
    EXPECT_EQ(describe(run_probe(exe, odd, Timeout(2000))), "answered " + odd + "//effect");
}

TEST(ScanProbe, LongLinesAreCutAtTheLimit) {
    TempDir dir;
    // Two opening bytes and 1100000 letters exceed the 1048576 bytes kept, so parsing ends inside
    // the string. With PIPE ignored, a writer gets a write error instead of a signal once the
    // reader stops, and exit 0 keeps the status from deciding the outcome.
    const fs::path exe = script(dir, "probe.sh",
                                "trap '' PIPE; printf '[\"'; head -c 1100000 /dev/zero | tr '\\0' a; exit 0");
    const std::string got = describe(run_probe(exe, "/m.vst3", Timeout(5000)));
    EXPECT_EQ(got, "failed probe output did not parse: EOF while parsing a string at line 1 column 1048576");
}

TEST(ScanProbe, StartFailures) {
    TempDir dir;
    EXPECT_EQ(describe(run_probe(dir.path() / "absent", "/m.vst3", Timeout(1000))),
              "failed cannot start probe: No such file or directory (os error 2)");
    const fs::path plain = dir.path() / "plain";
    testing_support::write_text(plain, "x");
    fs::permissions(plain, fs::perms::owner_read);
    testing_support::Unprivileged user;
    if (user.ok()) {
        EXPECT_EQ(describe(run_probe(plain, "/m.vst3", Timeout(1000))),
                  "failed cannot start probe: Permission denied (os error 13)");
    }
}

TEST(ScanProbe, TimeOutEndsTheWholeGroup) {
    TempDir dir;
    const fs::path pidfile = dir.path() / "pid";
    const fs::path exe = script(dir, "probe.sh", "sleep 30 & echo $! > '" + pidfile.string() + "'; wait");
    EXPECT_EQ(describe(run_probe(exe, "/m.vst3", Timeout(300))), "timeout");
    std::ifstream in(pidfile);
    pid_t grandchild = 0;
    ASSERT_TRUE(in >> grandchild);
    bool gone = false;
    // Allows about one second, 100 waits of 10 ms, for the kill to show. The third field of stat
    // is the state: Z is dead but not yet reaped, and a file that cannot be read means the process
    // is gone.
    for (int i = 0; i < 100 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string a, b, state;
        gone = !(stat >> a >> b >> state) || state == "Z";
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);

    // A zero time-out polls once and kills.
    EXPECT_EQ(describe(run_probe(script(dir, "slow.sh", "exec sleep 30"), "/m.vst3", Timeout(0))), "timeout");
}

TEST(ScanProbe, LeftoversOfAnEndedChildAreKilled) {
    TempDir dir;
    // The child answers and exits, leaving a process that holds the pipe open.
    const fs::path exe = script(dir, "probe.sh", "printf '%s\\n' '" + kAnswer + "'; (exec sleep 30) & exit 0");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(run_probe(exe, "/m.vst3", Timeout(20000))), "answered N/V/effect");
    // Waiting for the pipe to close would last until the 20 s time-out or the end of the 30 s
    // sleep, so finishing within 10 s shows that neither was awaited.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(ScanProbe, DeadlinesSaturate) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    EXPECT_EQ(deadline_after(now, Timeout(UINT64_MAX)), Clock::time_point::max());
    // This count still fits a signed 64-bit number of milliseconds but overflows one of
    // nanoseconds, so it tests the unit conversion as well as the range.
    EXPECT_EQ(deadline_after(now, Timeout(UINT64_MAX / 2)), Clock::time_point::max());
    EXPECT_EQ(deadline_after(now, Timeout(1500)), now + std::chrono::milliseconds(1500));
    EXPECT_EQ(deadline_after(now, Timeout(0)), now);

    TempDir dir;
    EXPECT_EQ(describe(run_probe(script(dir, "p.sh", "printf '%s\\n' '" + kAnswer + "'"), "/m.vst3", Timeout(UINT64_MAX))),
              "answered N/V/effect");
}

}  // namespace
