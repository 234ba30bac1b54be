/*
 * Calls the window commands directly and checks what they hand to the window layer, without
 * opening a real window. Each test builds a Fixture, whose context points at a FakeHost, then
 * passes JSON arguments to a command and reads the host's lists. Stored window places go through
 * the configuration folder, which the Fixture moves into a temporary directory. The last test also
 * runs a plan's close action against a local route server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "effect_windows.hpp"
#include "json/text_reader.hpp"
#include "live_relay.hpp"
#include "route_server.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;

// Records what the commands hand to the window layer.
class FakeHost final : public windows::WindowHost {
public:
    // Plans are kept whole, including close_action, so that a test can run the action later as a
    // closing window would.
    std::vector<windows::WindowPlan> opened;
    // Each entry is a label and whether it is a prefix that stands for every window whose label
    // begins with it.
    std::vector<std::pair<std::string, bool>> destroyed;
    std::vector<std::string> closed;
    // Success is returned at once, so a refusal seen in a test comes from the command and not from
    // the host.
    std::expected<void, std::string> open(windows::WindowPlan plan) override {
        opened.push_back(std::move(plan));
        return {};
    }
    std::expected<void, std::string> destroy(std::string label, bool prefix) override {
        destroyed.emplace_back(std::move(label), prefix);
        return {};
    }
    std::expected<void, std::string> close(std::string label) override {
        closed.push_back(std::move(label));
        return {};
    }
};

// The text must be valid JSON, because the result is used without a check.
json::Value args(std::string_view text) { return *json::parse(text); }

// ctx holds the address of this object's own host, so a Fixture has to stay where it was built and
// must not be copied.
struct Fixture {
    testing_support::TempDir dir{"shellwin-windows"};
    testing_support::ScopedEnv env;
    FakeHost host;
    commands::CommandContext ctx;
    Fixture(std::string command) {
        // Set before any command runs, so places stored by a test are found again by that test and
        // start out empty.
        env.set("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
        ctx.command = std::move(command);
        ctx.label = "main";
        ctx.windows = &host;
        // The commands accept pages of this origin alone, so the addresses in the tests carry the
        // same port.
        ctx.engine_origin = "http://127.0.0.1:47615";
    }
};

// The four marks are the dash, underscore, slash and colon. The refused labels try the empty text,
// spaces, a letter outside ASCII, other punctuation and a line break.
TEST(EffectWindows, LabelsOfLettersDigitsAndFourMarks) {
    for (const char* ok : {"insert-eq_1", "a", "insert-track/2:eq", "ABC-09"})
        EXPECT_TRUE(windows::valid_label(ok)) << ok;
    for (const char* bad : {"", "insert-a b", "insert-é", "insert-a.b", "insert-#", "insert-a?b", "x\n"})
        EXPECT_FALSE(windows::valid_label(bad)) << bad;
}

TEST(EffectWindows, EffectWindowOpensAtDefaultSizeThenAtTheStoredPlace) {
    Fixture f("open_effect_window");
    auto a = args(R"({"insertId":"t1-eq","url":"http://127.0.0.1:47615/insert?id=t1-eq","title":"EQ",
                      "stateKey":"eq","width":640,"height":360})");
    ASSERT_TRUE(windows::open_effect_window_command(a, f.ctx).has_value());
    ASSERT_EQ(f.host.opened.size(), 1u);
    const auto& plan = f.host.opened[0];
    // The label is "insert-" with the insert's id after it, the form that the permission check
    // accepts for effect windows.
    EXPECT_EQ(plan.label, "insert-t1-eq");
    EXPECT_EQ(plan.title, "EQ");
    EXPECT_EQ(plan.url, "http://127.0.0.1:47615/insert?id=t1-eq");
    EXPECT_EQ(plan.state_key, "eq");
    EXPECT_EQ(plan.width, 640);
    EXPECT_EQ(plan.height, 360);
    // Nothing is stored under "eq" yet, so the size comes from the arguments and no position is
    // given.
    EXPECT_FALSE(plan.position.has_value());

    // Saved under the stateKey of the arguments, not under the window label. The negative x must
    // survive, since a window may lie partly or wholly left of the main screen.
    windows::save_closed_window("eq", -15, 40, 700, 380);
    // The arguments are the same as before, so the change from 640 by 360 to 700 by 380 comes from
    // the stored entry.
    ASSERT_TRUE(windows::open_effect_window_command(a, f.ctx).has_value());
    const auto& again = f.host.opened.at(1);
    EXPECT_EQ(again.width, 700);
    EXPECT_EQ(again.height, 380);
    ASSERT_TRUE(again.position.has_value());
    EXPECT_EQ(*again.position, std::make_pair(-15, 40));
}

TEST(EffectWindows, MixAndVoiceHaveTheirKeysAndSizes) {
    Fixture f("open_mix_window");
    auto a = args(R"({"url":"http://127.0.0.1:47615/mix","title":"Mix"})");
    ASSERT_TRUE(windows::open_mix_window_command(a, f.ctx).has_value());
    // One context serves both calls; the command name is changed because error texts are built
    // from it.
    f.ctx.command = "open_voice_window";
    ASSERT_TRUE(windows::open_voice_window_command(a, f.ctx).has_value());
    ASSERT_EQ(f.host.opened.size(), 2u);
    EXPECT_EQ(f.host.opened[0].label, "mix");
    EXPECT_EQ(f.host.opened[0].state_key, "mix-console");
    EXPECT_EQ(std::make_pair(f.host.opened[0].width, f.host.opened[0].height), std::make_pair(1180, 440));
    // The mix window closes without further work, while the voice window carries an action that
    // switches voice tracking off.
    EXPECT_FALSE(f.host.opened[0].close_action);
    EXPECT_EQ(f.host.opened[1].label, "voice");
    EXPECT_EQ(f.host.opened[1].state_key, "voice-midi");
    EXPECT_EQ(std::make_pair(f.host.opened[1].width, f.host.opened[1].height), std::make_pair(1060, 640));
    EXPECT_TRUE(f.host.opened[1].close_action);
}

TEST(EffectWindows, RefusedOpensTouchNoWindow) {
    // error_part is text that the error must contain. An empty part, as in the file address row,
    // matches any error, so that row asks only for a refusal.
    struct Case {
        const char* args;
        const char* error_part;
    };
    const Case cases[] = {
        {R"({"insertId":"e","url":"http://127.0.0.1:9/x","title":"t","stateKey":"k","width":1,"height":1})",
         "is not a page of http://127.0.0.1:47615"},
        {R"({"insertId":"e","url":"http://localhost:47615/x","title":"t","stateKey":"k","width":1,"height":1})",
         "is not a page of"},
        {R"({"insertId":"e","url":"https://127.0.0.1:47615/x","title":"t","stateKey":"k","width":1,"height":1})",
         "is not a page of"},
        {R"({"insertId":"e","url":"file:///etc/passwd","title":"t","stateKey":"k","width":1,"height":1})", ""},
        {R"({"insertId":"e","url":"not a url","title":"t","stateKey":"k","width":1,"height":1})", "invalid URL"},
        {R"({"insertId":"e f","url":"http://127.0.0.1:47615/x","title":"t","stateKey":"k","width":1,"height":1})",
         "invalid window label \"insert-e f\""},
        {R"({"insertId":"e","url":"http://127.0.0.1:47615/x","title":"t","stateKey":"k","width":-1,"height":1})",
         "width"},
        {R"({"insertId":"e","url":"http://127.0.0.1:47615/x","title":"t","stateKey":"k","width":1.5,"height":1})",
         "width"},
        {R"({"insertId":"e","url":"http://127.0.0.1:47615/x","title":"t","stateKey":"k","width":1})", "height"},
        {R"({"insertId":null,"url":"http://127.0.0.1:47615/x","title":"t","stateKey":"k","width":1,"height":1})",
         "insertId"},
    };
    // A new Fixture for each row keeps the list of opened windows empty at the start, so one row
    // cannot hide behind another.
    for (const auto& c : cases) {
        Fixture f("open_effect_window");
        auto r = windows::open_effect_window_command(args(c.args), f.ctx);
        ASSERT_FALSE(r.has_value()) << c.args;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        EXPECT_TRUE(f.host.opened.empty()) << c.args;
    }
    // Without a known engine origin nothing opens.
    Fixture f("open_mix_window");
    // An empty origin must match no page, even one that would otherwise be accepted.
    f.ctx.engine_origin.clear();
    EXPECT_FALSE(windows::open_mix_window_command(args(R"({"url":"http://127.0.0.1:47615/mix","title":"M"})"), f.ctx));
    EXPECT_TRUE(f.host.opened.empty());
}

TEST(EffectWindows, StoredSizesAreKeptWithinTheWindowSystemsRange) {
    windows::WindowPlan plan;
    plan.state_key = "k";
    effect_windows::WindowStates stored;
    // The entry holds x, y, width and height in that order. The width of 4000000000 does not fit a
    // signed 32-bit int, so it must be limited before it is converted.
    stored.windows["k"] = {5, 6, 4000000000u, 0};
    // The stored size wins over the 10 by 10 passed in and is then limited to 1 to 32767:
    // 4000000000 becomes 32767 and 0 becomes 1.
    windows::apply_geometry(plan, 10, 10, stored);
    EXPECT_EQ(plan.width, 32767);
    EXPECT_EQ(plan.height, 1);
    // With nothing stored, the sizes passed in are limited in the same way: 0 becomes 1 and 70000
    // becomes 32767. The reused plan must end without a position.
    windows::apply_geometry(plan, 0, 70000, {});
    EXPECT_EQ(plan.width, 1);
    EXPECT_EQ(plan.height, 32767);
    EXPECT_FALSE(plan.position.has_value());
}

TEST(EffectWindows, CloseCommandsHandJobsOver) {
    Fixture f("close_effect_window");
    ASSERT_TRUE(windows::close_effect_window_command(args(R"({"label":"insert-a"})"), f.ctx));
    // The refused call must leave no entry, which the full comparison of the list below also
    // proves.
    EXPECT_FALSE(windows::close_effect_window_command(args(R"({"label":3})"), f.ctx));
    f.ctx.command = "close_all_effect_windows";
    ASSERT_TRUE(windows::close_all_effect_windows_command(args("{}"), f.ctx));
    f.ctx.command = "close_mix_window";
    ASSERT_TRUE(windows::close_mix_window_command(args("{}"), f.ctx));
    f.ctx.command = "close_voice_window";
    ASSERT_TRUE(windows::close_voice_window_command(args("{}"), f.ctx));
    using P = std::pair<std::string, bool>;
    // Closing all effect windows is one job with the prefix "insert-", so no list of open windows
    // is needed here.
    EXPECT_EQ(f.host.destroyed, (std::vector<P>{{"insert-a", false}, {"insert-", true}, {"mix", false}}));
    // The voice window is asked to close instead of being destroyed, and it is the window whose
    // plan has a close action.
    EXPECT_EQ(f.host.closed, std::vector<std::string>{"voice"});
}

TEST(EffectWindows, VoiceCloseActionTurnsVoiceTrackingOff) {
    shell_test::RouteServer engine;
    engine.set("/transport/voice_by_song", {200, "{}"});
    Fixture f("open_voice_window");
    // The client gets the port of the local server and the token "tok", which must turn up in the
    // recorded request.
    f.ctx.live = std::make_shared<live::LiveState>(engine_client::EngineClient({engine.port(), "tok", 1}));
    ASSERT_TRUE(windows::open_voice_window_command(args(R"({"url":"http://127.0.0.1:47615/voice","title":"V"})"),
                                                   f.ctx));
    ASSERT_EQ(f.host.opened.size(), 1u);
    // Called by hand in place of the window layer, since the fake host never closes anything.
    f.host.opened[0].close_action();
    // The request may arrive after close_action has returned, so it is awaited for up to 300 steps
    // of 10 ms, about three seconds.
    for (int i = 0; i < 300 && engine.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto requests = engine.requests();
    // Exactly one request is expected, so an action that sent it twice would fail.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("POST /transport/voice_by_song "));
    EXPECT_NE(requests[0].find("{\"enabled\":false}"), std::string::npos);
    EXPECT_NE(requests[0].find("tok"), std::string::npos);
}

}  // namespace
