// The real corvane under Xvfb with the real engine and backend stand-in: a
// fixture page opens the mix, voice and effect windows through the bridge;
// the test reads their sizes and places with xwininfo, moves them with
// xdotool, and checks the store a close leaves and the reopen at that place.

#include <gtest/gtest.h>

#include "effect_windows.hpp"
#include "shell_page_support.hpp"
#include "window_store.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell_test::Geometry;

TEST(PageWindowsShell, PagesOpenMoveCloseAndReopenTheSecondaryWindows) {
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xwininfo") || !fs::exists("/usr/bin/xdotool"))
        GTEST_SKIP() << "no Xvfb, xwininfo or xdotool (scripts/setup.sh)";
    shell_test::ShellUnderXvfb sx(BRIDGE_BACKEND_BIN, shell_test::unused_port());
    ASSERT_FALSE(sx.x.display.empty()) << "Xvfb gave no display";
    fs::create_directories(sx.ui);
    for (const char* page : {"index.html", "child.html"})
        fs::copy_file(fs::path(WINDOWS_FIXTURES) / page, sx.ui / page);
    fs::copy_file(fs::path(WINDOWS_FIXTURES).parent_path() / "fixture_report.js", sx.ui / "fixture_report.js");
    const std::uint16_t engine_port = shell_test::unused_port(sx.backend_port);
    const fs::path config = sx.home.dir.path() / "config";
    const fs::path store = config / "com.menthil.corvane" / "insert-windows.json";

    // A damaged store (a rectangle without its height) counts as empty.
    fs::create_directories(store.parent_path());
    testing_support::write_text(store, R"({"windows": {"eq:A": {"x": 5, "y": 5, "width": 10}}})");

    auto env = sx.environment();
    env["XDG_CONFIG_HOME"] = config.string();
    env["CORVANE_ENGINE_PORT"] = std::to_string(engine_port);
    auto started = sx.start(env);
    ASSERT_TRUE(started) << started.error();
    std::unique_ptr<shell::Child> shell_child = std::move(*started);
    struct Stop {
        shell::Child& c;
        ~Stop() {
            (void)c.kill();
            (void)c.wait();
        }
    } stop{*shell_child};

    auto trace = [&] { return testing_support::read_all(sx.trace); };
    auto reports = [&] { return shell_test::page_reports(trace()); };
    auto reached = [&](const std::string& name, std::chrono::milliseconds within = 30s) {
        return shell_test::eventually([&] { return reports().contains(name); }, within);
    };
    auto at = [&](const std::string& title) { return shell_test::window_geometry(sx.x.display, title); };
    auto becomes = [&](const std::string& title, const Geometry& want) {
        return shell_test::eventually([&] { return at(title) == want; }, 10s);
    };
    auto gone = [&](const std::string& title) { return shell_test::eventually([&] { return !at(title); }, 10s); };

    ASSERT_TRUE(reached("opened", 90s)) << trace() << sx.err();
    auto got = reports();
    const std::string origin = "http://127.0.0.1:" + std::to_string(engine_port);
    const std::map<std::string, std::string> refusals = {
        {"bad_url", "err open_mix_window: invalid URL: not a url"},
        {"other_origin", "err open_mix_window: http://localhost:" + std::to_string(engine_port) +
                             "/child.html is not a page of " + origin},
        {"bad_label", "err " + windows::invalid_label_text("insert-a b")},
        {"negative_width", "err open_effect_window: argument width: expected an integer from 0 to 4294967295"},
        {"fraction_height", "err open_effect_window: argument height: expected an integer from 0 to 4294967295"},
        {"missing_title", "err open_voice_window: argument title: missing"},
        {"open_mix", "ok null"},
        {"open_voice", "ok null"},
        {"open_effect", "ok null"},
        {"open_effect_again", "ok null"},
    };
    for (const auto& [name, value] : refusals) EXPECT_EQ(got[name], value) << name;
    EXPECT_FALSE(at("Refused").has_value());

    // Default sizes at first; the second open of insert-fx1 only focused it.
    ASSERT_TRUE(shell_test::eventually([&] { return at("Mix Fixture") && at("Voice Fixture") && at("Effect Fixture"); },
                                       20s))
        << shell_test::run_tool("DISPLAY=" + sx.x.display + " xwininfo -root -tree");
    EXPECT_EQ(at("Mix Fixture")->width, 1180);
    EXPECT_EQ(at("Mix Fixture")->height, 440);
    EXPECT_EQ(at("Voice Fixture")->width, 1060);
    EXPECT_EQ(at("Voice Fixture")->height, 640);
    EXPECT_EQ(at("Effect Fixture")->width, 640);
    EXPECT_EQ(at("Effect Fixture")->height, 360);
    EXPECT_FALSE(at("Effect Other").has_value());
    EXPECT_TRUE(reached("child_fx1_bridge") && reached("child_voice_bridge") && reached("child_mix_bridge"));
    EXPECT_EQ(reports()["child_fx1_bridge"], "object");

    // Moved by the test; the voice window closed by its command, the effect
    // window by its own page, the mix window destroyed.
    ASSERT_TRUE(shell_test::move_window(sx.x.display, "Voice Fixture", 200, 150));
    ASSERT_TRUE(shell_test::move_window(sx.x.display, "Effect Fixture", 300, 250));
    ASSERT_TRUE(shell_test::move_window(sx.x.display, "Mix Fixture", 40, 60));
    ASSERT_TRUE(becomes("Voice Fixture", {200, 150, 1060, 640})) << *at("Voice Fixture");
    ASSERT_TRUE(becomes("Effect Fixture", {300, 250, 640, 360})) << *at("Effect Fixture");
    ASSERT_TRUE(becomes("Mix Fixture", {40, 60, 1180, 440})) << *at("Mix Fixture");
    shell_test::let_page_go(sx.ui, "close-fx1");
    shell_test::let_page_go(sx.ui, "moved");
    ASSERT_TRUE(reached("closed")) << trace();
    EXPECT_TRUE(gone("Voice Fixture"));
    EXPECT_TRUE(gone("Effect Fixture"));
    EXPECT_TRUE(gone("Mix Fixture"));
    effect_windows::WindowStates expected;
    expected.windows["eq:A"] = {300, 250, 640, 360};
    expected.windows["voice-midi"] = {200, 150, 1060, 640};
    const std::string bytes = effect_windows::serialise_window_states(expected);
    EXPECT_TRUE(shell_test::eventually([&] { return testing_support::read_all(store) == bytes; }, 10s))
        << testing_support::read_all(store);
    // No temporary sibling is left beside the store.
    std::vector<std::string> beside;
    for (auto& e : fs::directory_iterator(store.parent_path())) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"insert-windows.json"});

    // The voice window's close reached the engine: its voice tracking, on
    // before, is off.
    EXPECT_EQ(got["voice_on"], "ok {}");
    EXPECT_NE(got["voice_state_on"].find("\"active\":true"), std::string::npos) << got["voice_state_on"];
    shell_test::let_page_go(sx.ui, "closed");
    ASSERT_TRUE(reached("voice_state_off")) << trace();
    EXPECT_NE(reports()["voice_state_off"].find("\"active\":false"), std::string::npos) << trace();

    // Reopened at the stored places, under another label for the effect.
    ASSERT_TRUE(reached("reopened")) << trace();
    got = reports();
    for (const char* name : {"reopen_effect", "reopen_voice", "reopen_mix", "open_other", "open_bare"})
        EXPECT_EQ(got[name], "ok null") << name;
    EXPECT_TRUE(becomes("Effect Again", {300, 250, 640, 360})) << at("Effect Again").value_or(Geometry{});
    EXPECT_TRUE(becomes("Voice Again", {200, 150, 1060, 640})) << at("Voice Again").value_or(Geometry{});
    ASSERT_TRUE(shell_test::eventually([&] { return at("Mix Again") && at("Effect Three") && at("Effect Bare"); }, 10s));
    EXPECT_EQ(at("Mix Again")->width, 1180);  // destroyed, so never stored
    EXPECT_EQ(at("Effect Three")->width, 500);
    EXPECT_EQ(at("Effect Bare")->height, 250);

    // Every insert- window goes, "insert-" alone too; the others stay.
    shell_test::let_page_go(sx.ui, "reopened");
    ASSERT_TRUE(reached("done")) << trace();
    got = reports();
    EXPECT_EQ(got["close_all"], "ok null");
    EXPECT_EQ(got["close_absent"], "ok null");
    EXPECT_EQ(got["close_missing_label"], "err close_effect_window: argument label: missing");
    for (const char* title : {"Effect Again", "Effect Three", "Effect Bare"}) EXPECT_TRUE(gone(title)) << title;
    EXPECT_TRUE(at("Voice Again").has_value());
    EXPECT_TRUE(at("Mix Again").has_value());
    EXPECT_TRUE(at("Windows Main").has_value());
    EXPECT_EQ(testing_support::read_all(store), bytes);
    EXPECT_FALSE(reports().contains("reloaded"));

    // Closing the main window ends the studio with the windows still open.
    shell_test::let_page_go(sx.ui, "close-main");
    auto ended = shell_test::exit_within(*shell_child, 20s);
    ASSERT_TRUE(ended.has_value()) << sx.window_tree();
    EXPECT_EQ(ended->text(), "exit status: 0");
    EXPECT_FALSE(at("Voice Again").has_value());
    EXPECT_FALSE(at("Mix Again").has_value());
}

}  // namespace
