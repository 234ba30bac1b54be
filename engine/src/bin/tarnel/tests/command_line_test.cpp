/*
 * Checks how arguments are read, both by running the built program and by calling its parser in
 * this process. The runs show exit status, both output streams and the cache file; the direct
 * calls reach parsed values, such as folder order and defaults. Runs pass --no-default so plug-ins
 * installed on the machine cannot change the result.
 */
#include <gtest/gtest.h>

#include "bin/tarnel/args.hpp"
#include "tarnel_harness.hpp"

namespace {

using namespace tarnel_test;
using testing_support::TempDir;

TEST(TarnelCommandLine, ErrorsEndWithStatusTwoAndNothingElse) {
    TempDir dir;
    const std::string cache = (dir.path() / "c.json").string();
    // Parsing stops at the first error: --bogus is reported although the time-out after it is bad
    // too. An invalid UTF-8 byte is printed as U+FFFD, so \xff becomes ef bf bd.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--cache"}, "error: --cache needs a value\n"},
        {{"--scan", "--folder"}, "error: --folder needs a value\n"},
        {{"--cache=x"}, "error: unknown option --cache=x\n"},
        {{"-f"}, "error: unknown option -f\n"},
        {{"--FORCE"}, "error: unknown option --FORCE\n"},
        {{"scan"}, "error: unknown option scan\n"},
        {{""}, "error: unknown option \n"},
        {{"--bogus", "--timeout-ms", "x"}, "error: unknown option --bogus\n"},
        {{"--probe", "/m.vst3", "--bogus"}, "error: unknown option --bogus\n"},
        {{"\xff-x"}, "error: unknown option \xef\xbf\xbd-x\n"},
        {{"--timeout-ms", "18446744073709551616"}, "error: --timeout-ms: a number\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--cache", cache, "--no-default"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r = run(args);
        EXPECT_EQ(r.status, kUsage) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // A missing cache file shows that the run stopped before a scan could write its result.
        EXPECT_FALSE(fs::exists(cache)) << c.err;
    }
}

TEST(TarnelCommandLine, TimeOutValues) {
    // One leading plus and leading zeros are accepted; blanks, minus signs, fractions and
    // exponents are not. 18446744073709551615 is 2^64 - 1 and still fits, while one more gives
    // nullopt instead of wrapping to 0.
    const struct {
        const char* text;
        std::optional<std::uint64_t> ms;
    } cases[] = {
        {"0", 0},
        {"+1500", 1500},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-5", std::nullopt},
        {"++5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tarnel::parse_timeout_ms(c.text), c.ms) << c.text;
    for (const char* bad : {"", "+", "-5", "1e3"}) {
        ToolRun r = run({"--no-default", "--timeout-ms", bad});
        EXPECT_EQ(r.status, kUsage);
        EXPECT_EQ(r.err, "error: --timeout-ms: a number\n") << bad;
    }
}

TEST(TarnelCommandLine, ValuesAndRepeats) {
    // An option that needs a value takes the next argument even when it looks like an option, so
    // --force becomes the cache path and --no-default a folder, and neither flag is set. Folders
    // add up in order with duplicates kept; for the time-out and the probe the last one wins, here
    // 200 over 1000.
    const std::vector<std::string> args{"--folder", "a", "--cache", "c1", "--cache", "--force", "--timeout-ms", "1000",
                                        "--folder", "--no-default", "--timeout-ms", "200", "--folder", "a",
                                        "--probe-exe", "p", "--scan", "--scan", "--probe", "m1", "--probe", "m2"};
    auto parsed = tarnel::parse_args(args);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->folders, (std::vector<fs::path>{"a", "--no-default", "a"}));
    EXPECT_EQ(parsed->cache, fs::path("--force"));
    EXPECT_FALSE(parsed->force);
    EXPECT_FALSE(parsed->no_default);
    EXPECT_EQ(parsed->timeout_ms, 200u);
    EXPECT_EQ(parsed->probe_exe, fs::path("p"));
    EXPECT_EQ(parsed->probe, fs::path("m2"));
    auto plain = tarnel::parse_args(std::vector<std::string>{});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->timeout_ms, 5000u);
    EXPECT_FALSE(plain->probe || plain->cache || plain->probe_exe || plain->force || plain->no_default);
}

TEST(TarnelCommandLine, CacheNamedByTheNextArgument) {
    TempDir dir;
    ToolRun r = run({"--no-default", "--cache", "--force"}, dir.path());
    EXPECT_EQ(r.out, "{\"version\":1,\"entries\":[]}\n");
    EXPECT_EQ(testing_support::read_all(dir.path() / "--force"), "{\n  \"version\": 1,\n  \"entries\": []\n}");
}

TEST(TarnelCommandLine, TheLastTimeOutCounts) {
    TempDir dir;
    touch(dir.path() / "mods" / "Slow.vst3");
    // The 0.4 s sleep lies between the 100 ms and 5000 ms limits, so the status tells which one
    // was applied.
    const fs::path slow = probe_script(dir.path(), "sleep 0.4; printf '{\"name\":\"n\",\"vendor\":\"\",\"kind\":\"effect\"}\\n'");
    auto scan = [&](std::vector<std::string> timeouts) {
        // The three scans share one cache file, so without --force the later ones could reuse the
        // first entry and never start the probe.
        std::vector<std::string> args{"--no-default", "--force", "--folder", (dir.path() / "mods").string(),
                                      "--cache", (dir.path() / "c.json").string(), "--probe-exe", slow.string()};
        args.insert(args.end(), timeouts.begin(), timeouts.end());
        return scanned(run(args)).entries.at(0).status;
    };
    EXPECT_EQ(scan({"--timeout-ms", "5000", "--timeout-ms", "100"}), "timeout");
    EXPECT_EQ(scan({"--timeout-ms", "100", "--timeout-ms", "5000"}), "ok");
    // The largest time-out never passes: no probe times out at once.
    EXPECT_EQ(scan({"--timeout-ms", "18446744073709551615"}), "ok");
}

}  // namespace
