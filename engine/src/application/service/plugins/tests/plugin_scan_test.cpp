/*
 * Checks how the engine finds its scan helper, runs it and turns its output into a plug-in list
 * and a gate. Locator cases use empty stand-alone files with chosen modification times. Scan cases
 * replace the helper with small shell scripts, so that exit code, standard output and standard
 * error can each be set on their own. One case runs the real helper over copied plug-ins, and the
 * last goes through the service, where no helper is found. Each test works on its own data, but
 * standard error capture is process-wide, so every capture is closed before the next begins.
 */
#include "application/service/plugins/plugin_scan.hpp"

#include <gtest/gtest.h>
#include <utime.h>

#include "adapters/vst3/hosted_plugin.hpp"
#include "application/service/engine_service.hpp"
#include "application/service/plugins/helper_paths.hpp"
#include "application/service/plugins/tests/fake_helper.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using fake_helper::write_script;

// Creates a file with a fixed modification time. The stream is a temporary that closes at the end
// of its own statement, so the write cannot change the time again after utime has set it.
void touch_at(const fs::path& p, std::time_t when) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    utimbuf t{when, when};
    ::utime(p.c_str(), &t);
}

TEST(PluginScan, HelperLocator) {
    testing_support::TempDir tmp("locator");
    const fs::path root = tmp.path();
    // An installed engine: only its own folder counts.
    const fs::path installed = root / "opt" / "corvane" / "corvane";
    touch_at(installed, 1000);
    // A decoy: the name must match exactly, so a search for "tarnel" has to pass over it.
    touch_at(root / "opt" / "corvane" / "tarnel.exe", 1000);
    // A development tree: the engine below target/, helpers under both profiles.
    const fs::path dev = root / "src" / "target" / "debug" / "deps" / "corvane";
    touch_at(dev, 1000);
    touch_at(root / "src" / "target" / "debug" / "ostrel", 2000);
    touch_at(root / "src" / "target" / "release" / "ostrel", 3000);
    touch_at(root / "src" / "engine" / "target" / "debug" / "tarnel", 2000);
    // Oldest of the "tarnel" files but in the engine's own folder. It wins when the development
    // search is off and loses to the one with time 2000 when it is on.
    touch_at(root / "src" / "target" / "debug" / "deps" / "tarnel", 1000);

    struct Case {
        fs::path exe;
        std::string name;
        bool dev_search;
        std::optional<fs::path> expected;
    };
    // With the search on, the newest candidate is expected whatever its profile: for "ostrel",
    // release at 3000 beats debug at 2000. "plevik" exists nowhere and gives no path.
    const std::vector<Case> cases = {
        {installed, "tarnel", false, std::nullopt},  // no ".exe" on this system
        {installed, "tarnel", true, std::nullopt},
        {dev, "ostrel", false, std::nullopt},
        {dev, "ostrel", true, root / "src" / "target" / "release" / "ostrel"},
        {dev, "tarnel", false, root / "src" / "target" / "debug" / "deps" / "tarnel"},
        {dev, "tarnel", true, root / "src" / "engine" / "target" / "debug" / "tarnel"},
        {dev, "plevik", true, std::nullopt},
    };
    // Even at time 500, older than everything in the development tree, this file is the answer for
    // the installed engine with either setting, because the tree is not above that engine.
    touch_at(root / "opt" / "corvane" / "ostrel", 500);
    EXPECT_EQ(paths::locate_helper_from(installed, "ostrel", false), root / "opt" / "corvane" / "ostrel");
    EXPECT_EQ(paths::locate_helper_from(installed, "ostrel", true), root / "opt" / "corvane" / "ostrel");
    for (const auto& c : cases)
        EXPECT_EQ(paths::locate_helper_from(c.exe, c.name, c.dev_search), c.expected)
            << c.exe << " " << c.name << " " << c.dev_search;
    // Release builds do not search development trees.
    EXPECT_FALSE(paths::development_search_enabled());
}

// One scripted helper run. The line is compared as a prefix, since the tail of some messages
// depends on the reason reported.
struct ScanCase {
    std::string name;
    std::string body;
    std::string line;  // expected on standard error, empty for none
    std::size_t entries;
};

class PluginScanHelpers : public ::testing::Test {
protected:
    testing_support::TempDir tmp{"scan-helper"};
};

TEST_F(PluginScanHelpers, FailuresGiveAnEmptyListAndOneLine) {
    // The text is put between single quotes in a shell echo, so it must not contain a single quote
    // itself.
    const std::string cache =
        R"j({"version":1,"entries":[{"path":"/a/A.vst3","mtime":5,"name":"A","vendor":"V","kind":"effect",)j"
        R"j("status":"ok","reason":""}]})j";
    // A non-zero exit or a signal reads as a failed scan and passes on the helper's own error
    // text, which is empty after kill -9. Exit code 0 with output that is no cache, or with no
    // output, reads as an unusable cache instead.
    const std::vector<ScanCase> cases = {
        {"fails", "echo 'error: cannot write the cache' >&2; exit 3",
         "[engine] VST3 scan failed: error: cannot write the cache\n", 0},
        {"garbles", "echo 'hello'; exit 0", "[engine] VST3 scan produced no usable cache: ", 0},
        {"silent", "exit 0", "[engine] VST3 scan produced no usable cache: ", 0},
        {"killed", "kill -9 $$", "[engine] VST3 scan failed: \n", 0},
        {"good", "echo '" + cache + "'", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path helper = write_script(tmp.path(), c.name, c.body + "\n");
        ::testing::internal::CaptureStderr();
        const auto list = vst3_scan::run_scan_helper_at(helper, {}, false, nullptr);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(list.size(), c.entries);
        if (c.line.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_TRUE(err.starts_with(c.line)) << err;
        // Counting line ends catches extra lines that the prefix check would let through.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.line.empty() ? 0 : 1) << err;
    }
    ::testing::internal::CaptureStderr();
    // No path at all and a path that cannot be started are separate cases with separate messages,
    // though both give an empty list.
    EXPECT_TRUE(vst3_scan::run_scan_helper_at(std::nullopt, {}, true, nullptr).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[engine] tarnel not found: no VST3 plugins listed\n");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(vst3_scan::run_scan_helper_at(tmp.path() / "missing", {}, true, nullptr).empty());
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("[engine] VST3 scan could not start: "));
}

TEST_F(PluginScanHelpers, ArgumentsAnswerAndGate) {
    const fs::path ok = tmp.path() / "Ok.vst3";
    const fs::path crashed = tmp.path() / "Crash.vst3";
    fs::create_directories(ok);
    fs::create_directories(crashed);
    const std::string cache = R"j({"version":1,"entries":[{"path":")j" + crashed.string() +
                              R"j(","mtime":5,"name":"Crash","vendor":"","kind":"effect","status":"crashed",)j"
                              R"j("reason":"signal: 11 (SIGSEGV)"},{"path":")j" + ok.string() +
                              R"j(","mtime":6,"name":"Ok","vendor":"V","kind":"instrument","status":"ok","reason":""}]})j";
    // The script records its arguments one per line before it answers. The quoted "$@" keeps "two
    // words" as one argument, so a split folder name would show up as an extra line.
    const fs::path helper = write_script(
        tmp.path(), "tarnel", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (tmp.path() / "args").string() +
                                  "'\necho '" + cache + "'\n");
    vst3::ScanGate gate;
    const auto list = vst3_scan::run_scan_helper_at(helper, {"/one", "two words"}, true, &gate);
    EXPECT_EQ(fake_helper::read_lines(tmp.path() / "args"),
              (std::vector<std::string>{"--scan", "--force", "--folder", "/one", "--folder", "two words"}));
    // Stops the test here on a wrong size, because the lines below index the list directly.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Crash");
    EXPECT_EQ(list[0].path, crashed.string());
    EXPECT_EQ(list[0].status, "crashed");
    EXPECT_EQ(list[0].reason, "signal: 11 (SIGSEGV)");
    EXPECT_EQ(list[1].kind, "instrument");
    // An empty reason in the cache arrives as no reason, while the crash text above is passed on
    // unchanged.
    EXPECT_EQ(list[1].reason, std::nullopt);
    EXPECT_TRUE(gate.allows(ok));
    EXPECT_FALSE(gate.allows(crashed));

    // Without force, and a failed scan leaves the gate as the last good scan made it.
    const fs::path failing = write_script(tmp.path(), "failing", "exit 1\n");
    ::testing::internal::CaptureStderr();
    // The script exits with 1 and prints nothing, so the list is empty, yet the same gate object
    // must still let the good plug-in through below.
    EXPECT_TRUE(vst3_scan::run_scan_helper_at(failing, {}, false, &gate).empty());
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(gate.allows(ok));
}

TEST_F(PluginScanHelpers, RealHelperOverTheTestPlugins) {
    testing_support::ScopedEnv env;
    // Points the home and data folders into the temporary folder, so the real helper writes its
    // cache there. The last check of the test looks for it under "data".
    env.set("HOME", tmp.path().string());
    env.set("XDG_DATA_HOME", (tmp.path() / "data").string());
    env.unset("LOCALAPPDATA");
    // Copies of two test plug-ins in a folder of this test's own.
    const fs::path folder = tmp.path() / "vst3";
    fs::create_directories(folder);
    for (const char* name : {"TestGain.vst3", "TestCrash.vst3"})
        fs::copy(fs::path(CORVANE_TEST_PLUGINS) / name, folder / name, fs::copy_options::recursive);
    vst3::ScanGate gate;
    ::testing::internal::CaptureStderr();
    const auto list = vst3_scan::run_scan_helper_at(fs::path(TARNEL_BINARY), {folder.string()}, true, &gate);
    ::testing::internal::GetCapturedStderr();
    // Finds an entry by its full path, not by its place in the list. The pointer leads into the
    // list and holds as long as the list does.
    auto find = [&](const std::string& stem) -> const control::PluginScan* {
        for (const auto& e : list)
            if (fs::path(e.path) == folder / (stem + ".vst3")) return &e;
        return nullptr;
    };
    const auto* gain = find("TestGain");
    const auto* crash = find("TestCrash");
    ASSERT_NE(gain, nullptr);
    ASSERT_NE(crash, nullptr);
    EXPECT_EQ(gain->status, "ok");
    // Both entries are present, so a plug-in that crashes while scanned is reported as such and
    // does not cost the others their result.
    EXPECT_EQ(crash->status, "crashed");
    EXPECT_TRUE(gate.allows(gain->path));
    EXPECT_FALSE(gate.allows(crash->path));
    EXPECT_TRUE(fs::exists(tmp.path() / "data" / "Corvane" / "vst3-cache.json"));
}

TEST(PluginScanService, NoHelperBesideTheEngineListsNothing) {
    auto svc = service::create_engine_service(service::engine_null_choice());
    ASSERT_TRUE(svc.has_value());
    // Listing and rescanning must behave alike when there is no helper to run.
    for (bool force : {false, true}) {
        ::testing::internal::CaptureStderr();
        const auto list = force ? plugins::rescan_plugins(**svc, {"/usr/lib/vst3"})
                                : plugins::list_plugins(**svc, {"/usr/lib/vst3"});
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[engine] tarnel not found: no VST3 plugins listed\n");
    }
    // Nothing was scanned, so the gate has no good result for this plug-in and refuses it.
    EXPECT_FALSE((*svc)->scan_gate()->allows(CORVANE_TEST_PLUGINS "/TestGain.vst3"));
}

}  // namespace
