/*
 * Checks how the shell starts, watches and kills the engine process. The first two tests run plain
 * functions over tables of inputs: one parses the discovery record, the other builds the child's
 * environment. The fixture tests launch a real process through the fork spawner, steered by
 * variables put into home.env before spawn_engine is called. That process leaves a record of its
 * arguments, environment and descriptors under home.records, which the tests read back and
 * compare. A test that gets a running child ends it with kill_engine.
 */
#include <gtest/gtest.h>

#include "engine_child.hpp"
#include "fork_spawner.hpp"
#include "shell_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::read_all;
using testing_support::write_text;

// Unknown members and trailing white space are accepted. A missing pid, a port above 65535 such as
// 70000, or text after the closing brace gives no value at all rather than a partial endpoint.
TEST(Endpoint, ReadsTheDiscoveryRecord) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"port":47615,"token":"abc","pid":42})", true},
        {R"({"port":1,"token":"t","pid":7,"extra":{"a":[1]}} )"
         "\n",
         true},
        {R"({"port":1,"token":"t"})", false},
        {R"({"port":70000,"token":"t","pid":1})", false},
        {R"({"port":1,"token":"t","pid":1} x)", false},
        {"garbage", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(supervisor::read_endpoint(c.text).has_value(), c.ok) << c.text;
    auto e = supervisor::read_endpoint(R"({"port":47615,"token":"abc","pid":42})");
    EXPECT_EQ(e->port, 47615);
    EXPECT_EQ(e->token, "abc");
    EXPECT_EQ(e->pid, 42u);
}

// CORVANE_ENGINE_ROOT is overwritten, but a port or sidecar URL that is already present stays,
// even when the port is an empty string. With skip false an inherited
// CORVANE_ENGINE_SKIP_LAST_DEVICE is removed, not merely left alone.
TEST(EngineEnvironment, SetsTheEngineVariables) {
    struct Case {
        shell::Environment in;
        bool skip;
        std::optional<std::filesystem::path> ui;
        shell::Environment expected;
    } cases[] = {
        {{{"HOME", "/h"}, {"CORVANE_ENGINE_ROOT", "/old"}, {"CORVANE_ENGINE_SKIP_LAST_DEVICE", "1"}},
         false,
         std::nullopt,
         {{"HOME", "/h"},
          {"CORVANE_ENGINE_ROOT", "/root"},
          {"CORVANE_ENGINE_PORT", "47615"},
          {"CORVANE_SIDECAR_URL", "http://127.0.0.1:47617"}}},
        {{{"CORVANE_ENGINE_PORT", ""}, {"CORVANE_SIDECAR_URL", "http://x"}},
         true,
         std::filesystem::path("/ui"),
         {{"CORVANE_ENGINE_ROOT", "/root"},
          {"CORVANE_ENGINE_PORT", ""},
          {"CORVANE_SIDECAR_URL", "http://x"},
          {"CORVANE_ENGINE_UI_DIR", "/ui"},
          {"CORVANE_ENGINE_SKIP_LAST_DEVICE", "1"}}},
    };
    // The last argument is the sidecar port: the first case turns 47617 into the URL, the second
    // ignores it because a URL is already set.
    for (const auto& c : cases)
        EXPECT_EQ(supervisor::engine_environment(c.in, "/root", c.skip, c.ui, 47617), c.expected);
}

// The launcher holds the address of spawner, so spawner has to be declared before it and is
// destroyed after it.
struct EngineFixture : testing::Test {
    shell_test::ShellHome home;
    shell::ForkSpawner spawner;
    supervisor::EngineLauncher launcher{&spawner, &shell::system_clock(), shell_test::kFake};
};

TEST_F(EngineFixture, StartsPublishedEngineWithItsLogAndEnvironment) {
    // The launch below passes skip as false, so this inherited value must not reach the child.
    home.env.set("CORVANE_ENGINE_SKIP_LAST_DEVICE", "1");
    write_text(home.data / "Corvane" / "engine.log", "older run\n");
    auto child = supervisor::spawn_engine(launcher, false, std::filesystem::path("/ui/dist"), 47617);
    ASSERT_TRUE(child) << child.error();
    // The fake publishes its own pid, so equality shows that the accepted record came from this
    // child and not from an earlier run.
    EXPECT_EQ(child->endpoint.pid, static_cast<std::uint32_t>(child->process->pid()));
    EXPECT_EQ(child->endpoint.token, "tok-" + std::to_string(child->process->pid()));
    EXPECT_FALSE(supervisor::engine_exited(*child));

    // The fake writes this record before it publishes its endpoint, so the file is complete once
    // spawn_engine has succeeded.
    auto rec = shell_test::read_record(home.records, "engine", child->process->pid());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->args, (std::vector<std::string>{shell_test::kFake.string(), "--engine"}));
    EXPECT_EQ(rec->var("CORVANE_ENGINE_ROOT"), (home.dir.path() / "studio").string());
    EXPECT_EQ(rec->var("CORVANE_ENGINE_PORT"), "47615");
    EXPECT_EQ(rec->var("CORVANE_SIDECAR_URL"), "http://127.0.0.1:47617");
    EXPECT_EQ(rec->var("CORVANE_ENGINE_UI_DIR"), "/ui/dist");
    EXPECT_EQ(rec->var("CORVANE_ENGINE_SKIP_LAST_DEVICE"), std::nullopt);
    // A further number here would mean that a descriptor of the parent leaked through the exec.
    EXPECT_EQ(rec->fds, (std::vector<int>{0, 1, 2}));
    // With this setting the kernel kills the engine when its parent dies, so a crashed shell
    // leaves no engine behind.
    EXPECT_EQ(rec->pdeathsig, SIGKILL);

    EXPECT_EQ(read_all(home.data / "Corvane" / "engine.log.1"), "older run\n");
    // The fake also prints a line to stdout; the exact match shows that only stderr goes to the
    // log.
    EXPECT_EQ(read_all(home.data / "Corvane" / "engine.log"),
              "fake engine " + std::to_string(child->process->pid()) + " on stderr\n");

    pid_t pid = child->process->pid();
    supervisor::kill_engine(*child);
    EXPECT_TRUE(supervisor::engine_exited(*child));
    // Signal 9 is SIGKILL, so the engine gets no chance to clean up.
    EXPECT_EQ(child->process->status()->text(), "signal: 9");
    EXPECT_TRUE(shell_test::process_gone(pid, 1s));
}

TEST_F(EngineFixture, FirstStartMakesTheLogFolder) {
    auto fresh = home.dir.path() / "fresh" / "Corvane";
    // The logs go beside the discovery file, so moving that path moves them too. The fake writes
    // its record there without making the folder, which must therefore exist before it publishes.
    home.env.set("CORVANE_ENGINE_DISCOVERY", (fresh / "engine.json").string());
    auto child = supervisor::spawn_engine(launcher, false, std::nullopt, 1);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(read_all(fresh / "engine.log"), "fake engine " + std::to_string(child->process->pid()) + " on stderr\n");
    // The mask drops the set-id and sticky bits, leaving a comparison with exactly 0700.
    EXPECT_EQ(std::filesystem::status(fresh).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    supervisor::kill_engine(*child);
}

TEST_F(EngineFixture, OnlyTwoLogGenerations) {
    // The third start has to replace engine.log.1, which by then holds the first run's output;
    // otherwise three files would remain.
    for (int i = 0; i < 3; ++i) {
        auto child = supervisor::spawn_engine(launcher, true, std::nullopt, 1);
        ASSERT_TRUE(child) << child.error();
        auto rec = shell_test::read_record(home.records, "engine", child->process->pid());
        EXPECT_EQ(rec->var("CORVANE_ENGINE_SKIP_LAST_DEVICE"), "1");
        EXPECT_EQ(rec->var("CORVANE_ENGINE_UI_DIR"), std::nullopt);
        supervisor::kill_engine(*child);
    }
    std::size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(home.data / "Corvane"))
        files += e.path().filename().string().starts_with("engine.log");
    EXPECT_EQ(files, 2u);
}

TEST_F(EngineFixture, WaitsPastAStaleDiscoveryFile) {
    // This record parses without error, so only its pid can tell the launcher that it is not the
    // new child's.
    write_text(home.discovery, R"({"port":1,"token":"old","pid":1})");
    home.env.set("FAKE_PUBLISH_DELAY_MS", "300");
    auto start = std::chrono::steady_clock::now();
    auto child = supervisor::spawn_engine(launcher, false, std::nullopt, 1);
    ASSERT_TRUE(child) << child.error();
    EXPECT_NE(child->endpoint.token, "old");
    // The fake sleeps 300 ms before it publishes, so an earlier return would mean the old file was
    // believed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    supervisor::kill_engine(*child);
}

// In stale mode the fake publishes pid 1, which must count as no publication, so it ends in the
// same error as silent mode.
TEST_F(EngineFixture, StartFailures) {
    struct Case {
        std::string mode;
        std::string port_variable;  // "-": unset
        std::string error;
    } cases[] = {
        {"exit", "-", "the engine process ended at start-up (exit status: 3)"},
        {"stale", "-", "the engine process did not publish its control API"},
        {"silent", "-", "the engine process did not publish its control API"},
        {"publish", "+99999", "CORVANE_ENGINE_PORT: number too large to fit in target type"},
    };
    // Two of the cases wait for this limit in full. It also stays above the 500 ms bound below, so
    // an early exit can be told apart from a timeout.
    launcher.publish_limit = 700ms;
    for (const auto& c : cases) {
        home.env.set("FAKE_ENGINE_MODE", c.mode);
        if (c.port_variable == "-")
            home.env.unset("CORVANE_ENGINE_PORT");
        else
            home.env.set("CORVANE_ENGINE_PORT", c.port_variable);
        // The fake leaves one record file for each start, so an unchanged count means that no
        // process ran.
        auto before = std::distance(std::filesystem::directory_iterator(home.records), {});
        auto start = std::chrono::steady_clock::now();
        auto child = supervisor::spawn_engine(launcher, false, std::nullopt, 1);
        ASSERT_FALSE(child) << c.mode;
        EXPECT_EQ(child.error(), c.error);
        auto took = std::chrono::steady_clock::now() - start;
        auto after = std::distance(std::filesystem::directory_iterator(home.records), {});
        if (c.mode == "exit") {
            EXPECT_LT(took, 500ms);
        }
        if (c.port_variable != "-") {
            EXPECT_EQ(after, before);  // nothing started
        }
    }
}

TEST_F(EngineFixture, NoPublishKillsTheChild) {
    home.env.set("FAKE_ENGINE_MODE", "silent");
    launcher.publish_limit = 300ms;
    ASSERT_FALSE(supervisor::spawn_engine(launcher, false, std::nullopt, 1));
    // A failed launch returns no process handle, so the pid has to come from the name of the
    // record file.
    for (auto& e : std::filesystem::directory_iterator(home.records)) {
        auto name = e.path().stem().string();  // engine-<pid>
        // For engine-123 the dash is at index 6, so the text from index 7 on is 123.
        pid_t pid = std::stoi(name.substr(name.find('-') + 1));
        EXPECT_TRUE(shell_test::process_gone(pid, 1s));
    }
}

}  // namespace
