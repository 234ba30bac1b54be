/*
 * Runs whole scans over temporary module folders and compares the resulting entries with expected
 * ones. A scan finds modules, reuses matching entries of the previous cache, reads moduleinfo.json
 * where it is usable, and otherwise starts a probe whose exit and output become the entry. Shell
 * scripts stand in for the probe in most tests, and their call log shows whether a module was
 * really probed. The last test uses the program's own probe on real plug-ins.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "bin/tarnel/scan.hpp"
#include "tarnel_harness.hpp"

namespace {

using namespace tarnel_test;
using testing_support::TempDir;
using vst3::ScanEntry;

class TarnelScan : public ::testing::Test {
protected:
    fs::path mods() const { return dir_.path() / "mods"; }
    // The fixture does not create this "cache" folder. The program has to make it, or a second
    // scan would find nothing to reuse.
    fs::path cache() const { return dir_.path() / "cache" / "vst3-cache.json"; }
    ToolRun scan(const fs::path& probe, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--scan", "--no-default", "--cache", cache().string(), "--probe-exe",
                                      probe.string(), "--folder", mods().string(), "--timeout-ms", "2000"};
        // Extra arguments go last, so a --timeout-ms among them replaces the 2000 given above.
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }
    TempDir dir_;
};

// Expected entries take their times from the function the program itself uses, so they prove
// agreement only. TarnelTimes checks that function against fixed numbers.
std::uint64_t mtime_of(const fs::path& p) { return tarnel::modification_ms(p); }

void set_mtime(const fs::path& p, time_t seconds) {
    utimbuf t{seconds, seconds};
    // ASSERT leaves only this helper when it fails; the calling test carries on with the failure
    // recorded.
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
}

TEST(TarnelTimes, ModificationMilliseconds) {
    TempDir dir;
    const fs::path f = dir.path() / "f";
    touch(f);
    // Nanoseconds are cut, not rounded: 1705526400 s and 123456789 ns give 1705526400123 ms, and
    // 999999 ns give 0. A time before 1970 becomes 0 because the result is unsigned.
    const struct {
        timespec t;
        std::uint64_t ms;
    } cases[] = {
        {{1705526400, 123456789}, 1705526400123u},
        {{0, 999999}, 0},
        {{-5, 0}, 0},
    };
    for (const auto& c : cases) {
        const timespec both[2] = {c.t, c.t};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), both, 0), 0);
        EXPECT_EQ(tarnel::modification_ms(f), c.ms) << c.t.tv_sec;
    }
    // A file that cannot be found counts as time 0 and raises no error.
    EXPECT_EQ(tarnel::modification_ms(dir.path() / "absent"), 0u);
}

TEST_F(TarnelScan, ProbeOutcomesBecomeEntries) {
    const char* names[] = {"answer", "crash", "exit1", "hang", "silent", "banner", "wrong", "trailing", "missingkind"};
    for (const char* n : names) touch(mods() / (std::string(n) + ".vst3"));
    const fs::path probe = probe_script(dir_.path(),
                                        "case \"${2##*/}\" in\n"
                                        "answer.vst3) echo '{\"name\":\"A\",\"vendor\":\"V\",\"kind\":\"instrument\"}';;\n"
                                        "crash.vst3) kill -SEGV $$;;\n"
                                        "exit1.vst3) exit 1;;\n"
                                        "hang.vst3) exec sleep 30;;\n"
                                        "silent.vst3) ;;\n"
                                        "banner.vst3) echo Loading; echo '{\"name\":\"A\",\"vendor\":\"V\",\"kind\":\"effect\"}';;\n"
                                        "wrong.vst3) echo '[1,2,3]';;\n"
                                        "trailing.vst3) echo '{\"name\":\"a\",\"vendor\":\"b\",\"kind\":\"effect\"} xy';;\n"
                                        "missingkind.vst3) echo '{\"name\":\"a\",\"vendor\":\"b\"}';;\n"
                                        "esac");
    // Only the hang case should reach this limit. Lowering it much further could turn slow starts
    // of the other scripts into time-outs.
    auto c = scanned(scan(probe, {"--timeout-ms", "300"}));
    ASSERT_EQ(c.entries.size(), 9u);
    const std::string p = mods().string() + "/";
    auto entry = [&](const char* n, const char* name, const char* vendor, const char* kind, const char* status,
                     const std::string& reason) {
        const fs::path m = mods() / (std::string(n) + ".vst3");
        return ScanEntry{m.string(), mtime_of(m), name, vendor, kind, status, reason};
    };
    // Entries are expected in path order, not in the order the files were made. The exit status is
    // judged before the output: exit1 and silent both print nothing, yet the first is "crashed"
    // and the second "error". Columns count from 1 within the printed line: the object without a
    // kind is 25 characters long and fails at its closing brace, while in "trailing" the object
    // ends at column 41 and the x stands at 43.
    const std::vector<ScanEntry> expected{
        entry("answer", "A", "V", "instrument", "ok", ""),
        entry("banner", "", "", "", "error", "probe output did not parse: expected value at line 1 column 1"),
        entry("crash", "", "", "", "crashed", "probe exited with signal: 11 (SIGSEGV)"),
        entry("exit1", "", "", "", "crashed", "probe exited with exit code: 1"),
        entry("hang", "", "", "", "timeout", "probe timed out"),
        entry("missingkind", "", "", "", "error", "probe output did not parse: missing field `kind` at line 1 column 25"),
        entry("silent", "", "", "", "error", "probe output did not parse: EOF while parsing a value at line 1 column 0"),
        entry("trailing", "", "", "", "error", "probe output did not parse: trailing characters at line 1 column 43"),
        entry("wrong", "", "", "", "error",
              "probe output did not parse: invalid type: integer `1`, expected a string at line 1 column 2"),
    };
    EXPECT_EQ(c.entries, expected);
}

TEST_F(TarnelScan, MissingProbeExecutable) {
    touch(mods() / "A.vst3");
    // This module is a bundle folder with its own description, so it gets its entry without a
    // probe. One probe that cannot start must not spoil the rest of the scan.
    fs::create_directories(mods() / "Info.vst3" / "Contents");
    testing_support::write_text(mods() / "Info.vst3" / "Contents" / "moduleinfo.json",
                                R"({"Name":"Info","Factory Info":{"Vendor":"F"},"Classes":[{"Category":"Audio Module Class","Name":"","Vendor":"C","Sub Categories":["Fx","Instrument"]}]})");
    auto c = scanned(scan(dir_.path() / "no-such-probe"));
    ASSERT_EQ(c.entries.size(), 2u);
    EXPECT_EQ(c.entries[0].status, "error");
    EXPECT_EQ(c.entries[0].reason, "cannot start probe: No such file or directory (os error 2)");
    // The class name is empty, so the module's "Info" is used, and the factory vendor "F" comes
    // before the class vendor "C".
    EXPECT_EQ(c.entries[1], (ScanEntry{(mods() / "Info.vst3").string(), mtime_of(mods() / "Info.vst3"), "Info", "F",
                                       "instrument", "ok", "moduleinfo"}));
}

TEST_F(TarnelScan, ModuleInformationFirst) {
    // A class name comes before the module name, but the factory vendor before the class vendor;
    // an empty value falls through to the other. "Second" shows that the first audio class
    // decides: "Audio Module Class Extra" already matches, so B with "Synth" gives "effect"
    // although C is an instrument. The category is case-sensitive, so "NoAudio" has no usable
    // class and is probed, as is "Broken" with its invalid JSON.
    const struct {
        const char* name;
        std::string info;
        const char* rel;
        // empty name: probed
        ScanEntry expected;
    } cases[] = {
        {"Alpha", R"({"Name":"M","Factory Info":{"Vendor":"V0"},"Classes":[{"Category":"Audio Module Class","Name":"Alpha","Vendor":"V1","Sub Categories":["Fx","Instrument"]}]})",
         "Contents/Resources", {"", 0, "Alpha", "V0", "instrument", "ok", "moduleinfo"}},
        {"ClassVendor", R"({"Name":"M","Factory Info":{"Vendor":""},"Classes":[{"Category":"Audio Module Class","Name":"","Vendor":"V1"}]})",
         "Contents", {"", 0, "M", "V1", "effect", "ok", "moduleinfo"}},
        {"Second", R"({"Classes":[{"Category":"Other"},{"Category":"Audio Module Class Extra","Name":"B","Sub Categories":["Synth"]},{"Category":"Audio Module Class","Name":"C","Sub Categories":["Instrument"]}]})",
         "Contents", {"", 0, "B", "", "effect", "ok", "moduleinfo"}},
        {"NoAudio", R"({"Classes":[{"Category":"audio module class","Name":"x"}]})", "Contents",
         {"", 0, "NoAudio.vst3", "S", "effect", "ok", ""}},
        {"Broken", "{", "Contents/Resources", {"", 0, "Broken.vst3", "S", "effect", "ok", ""}},
    };
    for (const auto& c : cases) {
        const fs::path b = mods() / (std::string(c.name) + ".vst3");
        fs::create_directories(b / c.rel);
        testing_support::write_text(b / c.rel / "moduleinfo.json", c.info);
    }
    auto got = scanned(scan(answering_script(dir_.path())));
    ASSERT_EQ(got.entries.size(), std::size(cases));
    // Only NoAudio and Broken fall back to the probe.
    EXPECT_EQ(calls(dir_.path()), 2u);
    for (const auto& c : cases) {
        const fs::path b = mods() / (std::string(c.name) + ".vst3");
        ScanEntry want = c.expected;
        // Path and time depend on the temporary folder, so they are filled in once the bundles
        // exist. The lookup is by value because the table is not in the sorted order of the scan.
        want.path = b.string();
        want.mtime = mtime_of(b);
        EXPECT_NE(std::find(got.entries.begin(), got.entries.end(), want), got.entries.end()) << c.name;
    }
}

TEST_F(TarnelScan, ReuseForceAndNewTimes) {
    touch(mods() / "A.vst3");
    touch(mods() / "B.vst3");
    touch(mods() / "Gone.vst3");
    set_mtime(mods() / "A.vst3", 1700000000);
    const fs::path answering = answering_script(dir_.path());
    // A separate file name keeps this script from overwriting the answering one, which also lives
    // in this folder as probe.sh.
    const fs::path crashing = probe_script(dir_.path(), "exit 1", "crash.sh");
    auto first = scanned(scan(crashing));
    ASSERT_EQ(first.entries.size(), 3u);
    EXPECT_EQ(first.entries[0].mtime, 1700000000000u);

    // Unchanged modules keep their entries, failed ones included; gone ones are dropped.
    fs::remove(mods() / "Gone.vst3");
    auto second = scanned(scan(answering));
    // The crashing script writes no log and the answering one does, so 0 shows that the second
    // scan took its entries from the cache.
    EXPECT_EQ(calls(dir_.path()), 0u);
    EXPECT_EQ(second.entries, std::vector<ScanEntry>(first.entries.begin(), first.entries.begin() + 2));

    // A new modification time is a new module.
    set_mtime(mods() / "B.vst3", 1700000005);
    auto third = scanned(scan(answering));
    EXPECT_EQ(calls(dir_.path()), 1u);
    EXPECT_EQ(third.entries[0], second.entries[0]);
    EXPECT_EQ(third.entries[1], (ScanEntry{(mods() / "B.vst3").string(), 1700000005000u, "B.vst3", "S", "effect", "ok", ""}));

    // --force reads the cache but uses none of it.
    auto forced = scanned(scan(answering, {"--force"}));
    // The log is never cleared: one call from the third scan plus two forced ones for A and B make
    // 3.
    EXPECT_EQ(calls(dir_.path()), 3u);
    EXPECT_EQ(forced.entries[0].status, "ok");
}

TEST_F(TarnelScan, FirstOfEqualPreviousEntriesIsCopied) {
    touch(mods() / "A.vst3");
    const std::string path = (mods() / "A.vst3").string();
    const std::uint64_t t = mtime_of(mods() / "A.vst3");
    // Reuse needs both path and time to match. The entry with t + 1 is passed over, and of the two
    // that match the earlier one wins.
    vst3::ScanCache prev{7, {ScanEntry{path, t + 1, "other time", "", "", "ok", ""}, ScanEntry{path, t, "first", "", "", "ok", ""},
                             ScanEntry{path, t, "second", "", "", "ok", ""}}};
    std::string text;
    prev.serialize_pretty(text);
    fs::create_directories(cache().parent_path());
    testing_support::write_text(cache(), text);
    auto c = scanned(scan(answering_script(dir_.path())));
    ASSERT_EQ(c.entries.size(), 1u);
    EXPECT_EQ(c.entries[0].name, "first");
    EXPECT_EQ(calls(dir_.path()), 0u);
}

TEST_F(TarnelScan, OrderLinksAndLoops) {
    for (const char* n : {"alpha.vst3", "Zeta.vst3", "AB.vst3", "A/x.vst3", "B.vst3"}) touch(mods() / n);
    // The link inside A leads back to its own ancestor, so a walk that followed it without
    // tracking visited folders would not end.
    fs::create_symlink(mods(), mods() / "A" / "loop");
    fs::create_symlink(mods() / "A", dir_.path() / "linkA");
    // The same modules are reachable through a repeated folder, a link and the loop, and one
    // folder does not exist. Each module must still be listed and probed once, with no error for
    // the absent folder.
    auto c = scanned(scan(answering_script(dir_.path()),
                          {"--folder", mods().string(), "--folder", (dir_.path() / "linkA").string(), "--folder",
                           (dir_.path() / "absent").string()}));
    std::vector<std::string> paths;
    for (const auto& e : c.entries) paths.push_back(e.path.substr(mods().string().size() + 1));
    // Order goes by bytes, so capitals come before small letters and "alpha.vst3" is last.
    // "A/x.vst3" precedes "AB.vst3" because the slash sorts below B.
    EXPECT_EQ(paths, (std::vector<std::string>{"A/x.vst3", "AB.vst3", "B.vst3", "Zeta.vst3", "alpha.vst3"}));
    EXPECT_EQ(calls(dir_.path()), 5u);
}

TEST_F(TarnelScan, PathsAreBytes) {
    touch(mods() / "\xff.vst3");
    // The script answers only if the path it receives exists. Were the probe given the replaced
    // text instead of the raw \xff byte, the test would fail, the script would exit with 1 and the
    // name would be empty.
    const fs::path probe = probe_script(dir_.path(),
                                        "[ -e \"$2\" ] && echo '{\"name\":\"exact\",\"vendor\":\"\",\"kind\":\"effect\"}'");
    auto c = scanned(scan(probe));
    ASSERT_EQ(c.entries.size(), 1u);
    EXPECT_EQ(c.entries[0].path, mods().string() + "/\xef\xbf\xbd.vst3");
    EXPECT_EQ(c.entries[0].name, "exact");
}

TEST_F(TarnelScan, RelativeFolders) {
    touch(mods() / "R.vst3");
    ToolRun r = run({"--no-default", "--folder", "mods", "--cache", "c.json", "--probe-exe", answering_script(dir_.path()).string()},
                dir_.path());
    auto c = scanned(r);
    ASSERT_EQ(c.entries.size(), 1u);
    // The entry keeps the folder as it was typed and is not made absolute, and the cache also
    // lands in the working directory.
    EXPECT_EQ(c.entries[0].path, "mods/R.vst3");
    EXPECT_TRUE(fs::exists(dir_.path() / "c.json"));
}

TEST_F(TarnelScan, PerUserFolderOnlyWhenHomeIsAbsolute) {
    touch(dir_.path() / "home" / ".vst3" / "User.vst3");
    touch(dir_.path() / "work" / ".vst3" / "Here.vst3");
    const fs::path probe = answering_script(dir_.path());
    testing_support::ScopedEnv env;
    auto names = [&] {
        // There is no --no-default here, since the default folders are under test. --force keeps
        // results of an earlier HOME from being reused.
        ToolRun r = run({"--cache", (dir_.path() / "c.json").string(), "--probe-exe", probe.string(), "--force"},
                    dir_.path() / "work");
        std::vector<std::string> out;
        // Default folders may hold plug-ins installed on the machine, so only the two names made
        // here are counted.
        for (const auto& e : scanned(r).entries)
            if (e.name == "User.vst3" || e.name == "Here.vst3") out.push_back(e.name);
        return out;
    };
    env.set("HOME", (dir_.path() / "home").string());
    EXPECT_EQ(names(), std::vector<std::string>{"User.vst3"});
    // Joined with ".vst3", either value could give a relative folder, which from "work" would find
    // Here.vst3. An empty list shows that such a HOME is skipped.
    for (const char* bad : {"", "."}) {
        env.set("HOME", bad);
        EXPECT_EQ(names(), std::vector<std::string>{}) << bad;
    }
}

TEST_F(TarnelScan, TheTestPluginsForReal) {
    // No --probe-exe is given, so the program picks its own probe. The 500 ms limit is what ends
    // TestHang.
    ToolRun r = run({"--no-default", "--folder", kPlugins.string(), "--cache", cache().string(), "--timeout-ms", "500"});
    auto c = scanned(r);
    auto entry = [&](const char* n, const char* name, const char* kind, const char* status, const char* reason) {
        const fs::path m = kPlugins / (std::string(n) + ".vst3");
        const bool failed = std::string(status) != "ok";
        return ScanEntry{m.string(), mtime_of(m), name, failed ? "" : "Corvane Tests", kind, status, reason};
    };
    // TestMalformed is "crashed" because a probe that cannot load its module exits with 1, and a
    // scan treats a nonzero exit that way. TestSynth is answered by its moduleinfo.json and
    // TestGain by a probe.
    const std::vector<ScanEntry> expected{
        entry("TestCrash", "", "", "crashed", "probe exited with signal: 11 (SIGSEGV)"),
        entry("TestGain", "Test Gain", "effect", "ok", ""),
        entry("TestHang", "", "", "timeout", "probe timed out"),
        entry("TestMalformed", "", "", "crashed", "probe exited with exit code: 1"),
        entry("TestSynth", "Test Synth", "instrument", "ok", "moduleinfo"),
    };
    EXPECT_EQ(c.entries, expected);

    // Nothing is left running: no process has a test plug-in on its command line.
    for (const auto& p : fs::directory_iterator("/proc")) {
        const std::string name = p.path().filename().string();
        // Only all-digit names under /proc are processes; the other entries are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = testing_support::read_all(p.path() / "cmdline");
        EXPECT_EQ(cmdline.find((kPlugins / "TestHang.vst3").string()), std::string::npos) << name;
    }
}

}  // namespace
