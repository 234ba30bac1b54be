// The real corvane under Xvfb with the real engine and backend stand-in: a
// fixture main page makes a song with an equaliser and opens its insert
// window through open_effect_window; the built insert page runs in it.

#include <gtest/gtest.h>

#include <regex>

#include "shell_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(EffectWindowShell, OpenEffectWindowShowsTheInsertPage) {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    if (!fs::exists(fs::path(CORVANE_UI_DIST_DIR) / "index.html")) GTEST_SKIP() << "the pages are not built";
    shell_test::ShellUnderXvfb sx(BRIDGE_BACKEND_BIN, static_cast<std::uint16_t>(29000 + ::getpid() % 8000));
    ASSERT_FALSE(sx.x.display.empty()) << "Xvfb gave no display";

    // The built pages, their start page kept as app.html; the fixture is the main window's page.
    fs::create_directories(sx.ui.parent_path());
    fs::copy(CORVANE_UI_DIST_DIR, sx.ui, fs::copy_options::recursive);
    fs::rename(sx.ui / "index.html", sx.ui / "app.html");
    fs::copy_file(fs::path(EFFECT_WINDOW_FIXTURES) / "index.html", sx.ui / "index.html");
    fs::copy_file(fs::path(EFFECT_WINDOW_FIXTURES).parent_path() / "fixture_report.js", sx.ui / "fixture_report.js");
    const std::uint16_t engine_port = shell_test::free_port(static_cast<std::uint16_t>(sx.backend_port + 1));

    auto env = sx.environment();
    env["XDG_CONFIG_HOME"] = (sx.home.dir.path() / "config").string();
    env["CORVANE_ENGINE_PORT"] = std::to_string(engine_port);
    auto shell_child = sx.start(env);
    ASSERT_TRUE(shell_child) << shell_child.error();

    auto text = [&] { return testing_support::read_all(sx.trace); };
    const bool done = shell_test::eventually([&] { return text().find(" fixture done ") != std::string::npos; }, 90s);
    // The insert page in the new window reads the song through the bridge and traces it.
    const std::regex page_read(R"(\d+ page studio read \d+ ms)");
    const bool page_ran = done && shell_test::eventually([&] { return std::regex_search(text(), page_read); }, 30s);
    const bool retitled = shell_test::eventually([&] {
        const std::string t = sx.window_tree();
        return t.find("\"Voix ") != std::string::npos && t.find("\"Ouverture\"") == std::string::npos;
    }, 20s);
    (void)(*shell_child)->kill();
    (void)(*shell_child)->wait();

    ASSERT_TRUE(done) << text() << sx.err();
    EXPECT_NE(text().find(" fixture opened ok null"), std::string::npos) << text();
    EXPECT_TRUE(page_ran) << text();
    // The page's own title replaced the one the window opened with.
    EXPECT_TRUE(retitled) << sx.window_tree();
}

}  // namespace
