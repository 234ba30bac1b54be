/*
 * Checks the startup error page, the search for the resource folder, and the shutdown of engine
 * and backend together. The shutdown test launches real child processes from a fake program, hands
 * both to an AppState and then looks for their process ids to be gone.
 */
#include <gtest/gtest.h>

#include "app_state.hpp"
#include "fork_spawner.hpp"
#include "resources.hpp"
#include "shell_test_support.hpp"

namespace {

using namespace std::chrono_literals;

TEST(StartupErrorPage, MessageIsShownAsText) {
    // Angle brackets and the ampersand must be escaped, or the message would run as markup. Quotes
    // may stay, as the text sits between tags and not in an attribute.
    auto page = corvane_lib::startup_error_page(R"(<script>alert("x")</script> & more)");
    EXPECT_NE(page.find(R"(<pre style="white-space:pre-wrap">&lt;script&gt;alert("x")&lt;/script&gt; &amp; more</pre>)"),
              std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_TRUE(page.starts_with("<!doctype html><html><head><meta charset=\"utf-8\"><title>corvane</title>"));
}

// An absolute variable wins, even with no executable path. A relative or empty one is ignored, and
// the folder is found from the program: /usr/bin/corvane goes up two levels to /usr, then down to
// share/corvane. With neither, there is no folder.
TEST(ResourceDir, AbsoluteVariableElseBesideTheExecutable) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::filesystem::path> exe;
        std::optional<std::filesystem::path> dir;
    } cases[] = {
        {"/opt/res", "/usr/bin/corvane", "/opt/res"},
        {"relative/res", "/usr/bin/corvane", "/usr/share/corvane"},
        {"", "/usr/local/bin/corvane", "/usr/local/share/corvane"},
        {std::nullopt, "/a/b/bin/corvane", "/a/b/share/corvane"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"/opt/res", std::nullopt, "/opt/res"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::resource_dir(c.variable ? std::optional<std::string_view>(*c.variable) : std::nullopt, c.exe),
                  c.dir);
}

TEST(HandleExit, EndsEngineAndBackend) {
    shell_test::ShellHome home;
    shell::ForkSpawner spawner;
    shell_test::RecordingEmitter emitter;
    auto res = home.dir.path() / "res";
    std::filesystem::create_directories(res / "corvane-backend");
    std::filesystem::create_symlink(shell_test::kFake, res / "corvane-backend" / "corvane-backend");
    // The start depends on the process id, so tests run side by side seldom try the same port
    // first: id 12345 gives 30000 + 3345 = 33345. Taken ports are passed over.
    for (std::uint16_t p = 30000 + static_cast<std::uint16_t>(::getpid() % 9000);; ++p) {
        if (!backend::check_port_free(p)) continue;
        home.env.set("CORVANE_BACKEND_PORT", std::to_string(p));
        break;
    }
    supervisor::SupervisorSetup setup;
    setup.engine = {&spawner, &shell::system_clock(), shell_test::kFake};
    setup.emitter = &emitter;
    setup.resources = res;
    auto sup = supervisor::start_supervisor(std::move(setup));
    ASSERT_TRUE(sup) << sup.error();
    // The installed backend's ui/dist goes to the engine.
    auto rec = shell_test::read_record(home.records, "engine", (*sup)->child.process->pid());
    EXPECT_EQ(rec->var("CORVANE_ENGINE_UI_DIR"), (res / "corvane-backend" / "ui" / "dist").string());
    backend::BackendLauncher launcher{&spawner, &shell::system_clock(), {}};
    launcher.layout.resources = res;
    auto b = backend::start_backend(launcher, supervisor::engine_port(**sup));
    ASSERT_TRUE(b) << b.error();

    corvane_lib::AppState state;
    state.supervisor = *sup;
    // Both ids are noted now, because the backend is moved away next and handle_exit empties the
    // state.
    pid_t engine = (*sup)->child.process->pid(), backend_pid = b->child().pid();
    state.backend.emplace(std::move(*b));
    corvane_lib::handle_exit(state);
    EXPECT_FALSE(state.backend.has_value());
    EXPECT_FALSE(state.supervisor->supervising.load());
    EXPECT_TRUE(shell_test::process_gone(engine, 1s));
    EXPECT_TRUE(shell_test::process_gone(backend_pid, 1s));

    // With neither supervisor nor backend set, the call only has to return.
    corvane_lib::AppState empty;  // after a failed backend start
    corvane_lib::handle_exit(empty);
}

}  // namespace
