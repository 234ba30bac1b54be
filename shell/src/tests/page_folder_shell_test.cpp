// The real corvane under Xvfb with the real engine and backend stand-in: a
// fixture page reads and chooses the studio folder and restarts the program
// through the bridge; the new copy, started with "--after-pid" and the old
// process id only, reports the folder it found.

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "shell_page_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the shell against a fixture page. The test tells the page what to do through plan.txt, the
// page reports each result by name into the trace, and it waits at its "asking" points until the
// test lets it go on. Both copies of the shell report into the same trace.
class PageFolderShell : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT in SetUp keeps the test body from running, but TearDown still
        // runs, so it has to cope with a shell that never started.
        if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
        ASSERT_FALSE(sx.x.display.empty()) << "Xvfb gave no display";
        fs::create_directories(sx.ui);
        fs::copy_file(fs::path(FOLDER_FIXTURES) / "index.html", sx.ui / "index.html");
        fs::copy_file(fs::path(FOLDER_FIXTURES).parent_path() / "fixture_report.js", sx.ui / "fixture_report.js");
    }
    void TearDown() override {
        // The new copy was started by the old shell and is no child of this test, so it is killed
        // by its id and watched until gone. The check for a positive id matters: kill with -1
        // would signal every process the user may signal.
        if (relaunched > 0) {
            ::kill(relaunched, SIGKILL);
            shell_test::process_gone(relaunched, 5s);
        }
        // Still set if the test ended before the old copy was seen to exit; expect_relaunch clears
        // it otherwise.
        if (shell_child) {
            (void)shell_child->kill();
            (void)shell_child->wait();
        }
    }

    shell::Environment environment() {
        auto env = sx.environment();
        // Puts the configuration inside the test's own home, where the tests then look for
        // Corvane/settings.json.
        env["XDG_CONFIG_HOME"] = config.string();
        env["CORVANE_ENGINE_PORT"] = std::to_string(shell_test::unused_port(sx.backend_port));
        env.erase("CORVANE_APP_SETTINGS");
        return env;
    }
    void start(const shell::Environment& env, const std::string& plan) {
        // Written before the start, since the page reads it when it loads. The first line names
        // the scenario, the second the folder to choose.
        testing_support::write_text(sx.ui / "plan.txt", plan);
        auto started = sx.start(env);
        ASSERT_TRUE(started) << started.error();
        shell_child = std::move(*started);
    }
    std::string trace() { return testing_support::read_all(sx.trace); }
    std::map<std::string, std::string> reports() { return shell_test::page_reports(trace()); }
    bool reached(const std::string& name, std::chrono::milliseconds within = 60s) {
        return shell_test::eventually([&] { return reports().contains(name); }, within);
    }
    // The state a page reported, read back as JSON.
    json::Value state(const std::string& name) {
        const std::string text = reports()[name];
        EXPECT_TRUE(text.starts_with("ok ")) << name << ": " << text;
        // Cuts the three characters of "ok ", so that "ok {...}" is parsed as "{...}". A missing
        // report reads as an empty text and becomes null, and whatever is not an object comes back
        // as an empty value.
        auto v = json::parse(text.size() > 3 ? text.substr(3) : "null");
        return v && v->is_object() ? *v : json::Value();
    }
    // The page asked for the restart; the next start reports only. The old
    // copy ends with status 0 and the new one runs "--after-pid <old pid>".
    void expect_relaunch(const std::string& go) {
        // Has to be in place before the page is let go, or the new copy would read the old plan
        // and run the same scenario again.
        testing_support::write_text(sx.ui / "plan.txt", "after");
        // Kept now, because the child object is given up before the log is checked for this id.
        const pid_t old = shell_child->pid();
        const fs::path exe = fs::canonical(CORVANE_BIN);
        shell_test::let_page_go(sx.ui, go);
        relaunched = shell_test::relaunched_copy(exe, old, 20s);
        ASSERT_GT(relaunched, 0) << trace() << sx.err();
        auto ended = shell_test::exit_within(*shell_child, 10s);
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(ended->text(), "exit status: 0");
        // The old copy has ended and been waited for, so TearDown must not kill or wait for it
        // again.
        shell_child.reset();
        ASSERT_TRUE(reached("after_done")) << trace() << sx.err();
        const std::string log = sx.err();
        EXPECT_NE(log.find("restart: new copy waiting for process " + std::to_string(old) + " to end"),
                  std::string::npos)
            << log;
    }

    // Declared first, as config is built from its home folder, and so destroyed last, after
    // shell_child.
    shell_test::ShellUnderXvfb sx{BRIDGE_BACKEND_BIN, shell_test::unused_port()};
    fs::path config = sx.home.dir.path() / "config";
    std::unique_ptr<shell::Child> shell_child;
    pid_t relaunched = -1;
};

TEST_F(PageFolderShell, AFolderFixedByTheEnvironmentStaysAndRestartAppRelaunches) {
    const fs::path fixed = sx.home.dir.path() / "studio";  // CORVANE_ENGINE_ROOT of the test's home
    const fs::path elsewhere = sx.home.dir.path() / "elsewhere";
    start(environment(), "fixed\n" + elsewhere.string());
    ASSERT_TRUE(reached("fixed_asking")) << trace() << sx.err();
    auto s = state("fixed_state");
    EXPECT_EQ(s.get("root")->as_string(), fixed.string());
    EXPECT_TRUE(s.get("chosen")->as_bool());
    EXPECT_TRUE(s.get("fixed")->as_bool());
    EXPECT_EQ(reports()["fixed_choose"], "err studio_folder.fixed");
    // The refusal comes before any change: neither the folder asked for nor a settings file is
    // created.
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_FALSE(fs::exists(config / "Corvane" / "settings.json"));

    expect_relaunch("restart");
    EXPECT_FALSE(reports().contains("fixed_restart"));  // no answer: the program restarted
    EXPECT_EQ(state("after_state").get("root")->as_string(), fixed.string());
}

TEST_F(PageFolderShell, ChoosingAFolderWritesTheSettingsAndTheNewCopyUsesIt) {
    auto env = environment();
    // With no folder given by the environment, the shell starts on its default one, and a choice
    // is allowed.
    env.erase("CORVANE_ENGINE_ROOT");
    env.erase("CORVANE_ROOT");
    const fs::path chosen = sx.home.dir.path() / "chosen" / "songs";
    start(env, "choose\n" + chosen.string());
    ASSERT_TRUE(reached("choose_asking")) << trace() << sx.err();
    auto s = state("choose_state");
    EXPECT_EQ(s.get("root")->as_string(), s.get("default")->as_string());
    EXPECT_FALSE(s.get("chosen")->as_bool());
    EXPECT_FALSE(s.get("fixed")->as_bool());
    const std::map<std::string, std::string> refusals = {
        {"choose_empty", "err studio_folder.not_absolute"},
        {"choose_relative", "err studio_folder.not_absolute"},
        {"choose_no_path", "err choose_studio_folder: argument path: missing"},
        {"choose_number", "err choose_studio_folder: argument path: expected a text"},
    };
    // A copy of the map, so a name the page never reported reads as an empty text and fails its
    // comparison while the others are still checked.
    auto got = reports();
    for (const auto& [name, value] : refusals) EXPECT_EQ(got[name], value) << name;
    // Checked before the restart: the four refused calls must not have written settings.
    EXPECT_FALSE(fs::exists(config / "Corvane" / "settings.json"));

    expect_relaunch("choose");
    EXPECT_FALSE(reports().contains("choose_chosen"));
    EXPECT_TRUE(fs::is_directory(chosen));
    auto settings = json::parse(testing_support::read_all(config / "Corvane" / "settings.json"));
    ASSERT_TRUE(settings && settings->is_object());
    ASSERT_NE(settings->get("studio_root"), nullptr);
    // The environment names no folder, so this entry is what carries the choice over to the new
    // copy, which then reports it as chosen but not fixed.
    EXPECT_EQ(settings->get("studio_root")->as_string(), chosen.string());
    auto after = state("after_state");
    EXPECT_EQ(after.get("root")->as_string(), chosen.string());
    EXPECT_TRUE(after.get("chosen")->as_bool());
    EXPECT_FALSE(after.get("fixed")->as_bool());
}

}  // namespace
