/*
 * Checks how the studio folder is reported, chosen and recorded, and how a restart is asked for.
 * Each test builds a Home, which points the settings file into a temp folder and replaces the
 * relaunch with a counter that returns an error text. The commands get that Home's context, so
 * nothing restarts, and a choice that worked still ends in the stub's error. What they did is read
 * from the settings file, the folders and the counter.
 */
#include <gtest/gtest.h>

#include "adapters/app_settings.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "studio_folder.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

// The relaunch callback captures this, so a Home must stay where it was built and not be copied or
// moved.
struct Home {
    testing_support::TempDir dir{"shellwin-studio"};
    testing_support::ScopedEnv env;
    // Initialised from dir, so it must stay declared after it.
    fs::path settings = dir.path() / "settings.json";
    int relaunches = 0;
    commands::CommandContext ctx;
    Home() {
        // Clears roots inherited from the machine running the test; a set CORVANE_ROOT would make
        // the folder fixed from the start.
        env.unset("CORVANE_ENGINE_ROOT");
        env.unset("CORVANE_ROOT");
        env.set("CORVANE_APP_SETTINGS", settings.string());
        env.set("HOME", dir.path().string());
        ctx.command = "choose_studio_folder";
        ctx.relaunch = [this] {
            ++relaunches;
            return std::string("relaunch: stopped by the test");
        };
    }
};

// The text must be valid JSON, as the parse result is used unchecked.
json::Value args(std::string_view text) { return *json::parse(text); }

// Three stages on one Home, each building on the one before: no settings file, a studio_root in
// it, then CORVANE_ROOT on top.
TEST(StudioFolder, StateOnFirstLaunchThenChosenThenFixed) {
    Home h;
    auto first = studio::studio_folder_state_command(args("{}"), h.ctx);
    ASSERT_TRUE(first.has_value());
    const auto& o = first->as_object();
    // The positions are checked as well as the names, so the order of the fields is part of the
    // reply.
    ASSERT_EQ(o.size(), 4u);
    EXPECT_EQ(o.at(0).first, "root");
    EXPECT_EQ(o.at(1).first, "default");
    EXPECT_EQ(o.at(2).first, "chosen");
    EXPECT_EQ(o.at(3).first, "fixed");
    EXPECT_EQ(first->get("root")->as_string(), first->get("default")->as_string());
    EXPECT_FALSE(first->get("chosen")->as_bool());
    EXPECT_FALSE(first->get("fixed")->as_bool());

    testing_support::write_text(h.settings, R"({"theme":"ember","studio_root":"/srv/songs"})");
    auto chosen = studio::studio_folder_state_command(args("{}"), h.ctx);
    EXPECT_EQ(chosen->get("root")->as_string(), "/srv/songs");
    EXPECT_TRUE(chosen->get("chosen")->as_bool());
    EXPECT_FALSE(chosen->get("fixed")->as_bool());

    h.env.set("CORVANE_ROOT", (h.dir.path() / "fixed").string());
    auto fixed = studio::studio_folder_state_command(args("{}"), h.ctx);
    // The two flags are independent: the choice in the settings still shows while the variable
    // fixes the folder.
    EXPECT_TRUE(fixed->get("chosen")->as_bool());
    EXPECT_TRUE(fixed->get("fixed")->as_bool());
    auto refused = studio::choose_studio_folder_command(args(R"({"path":"/tmp/x"})"), h.ctx);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "studio_folder.fixed");
    EXPECT_EQ(h.relaunches, 0);
}

TEST(StudioFolder, NotAbsolutePathsCreateNothing) {
    // "~" is not expanded and a drive letter does not make a path absolute here. Each path gets a
    // new Home, so a settings file left by one could not hide in the next.
    for (const char* path : {"", "songs", "./songs", "~/songs", "C:\\songs", "..//songs"}) {
        Home h;
        json::Object o;
        o.push_unique("path", json::Value(path));
        auto r = studio::choose_studio_folder_command(json::Value(std::move(o)), h.ctx);
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error(), "studio_folder.not_absolute") << path;
        EXPECT_FALSE(fs::exists(h.settings));
        EXPECT_EQ(h.relaunches, 0);
    }
    Home h;
    // A null is not treated as an empty path: the error is a different one and names the argument.
    auto r = studio::choose_studio_folder_command(args(R"({"path":null})"), h.ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("path"), std::string::npos);
}

TEST(StudioFolder, ChoosingMakesTheFolderWritesSettingsAndRelaunches) {
    Home h;
    testing_support::write_text(h.settings, R"({"theme":"forest","studio_root":"/old"})");
    fs::path chosen = h.dir.path() / "new" / "songs";
    json::Object o;
    o.push_unique("path", json::Value(chosen.string()));
    auto r = studio::choose_studio_folder_command(json::Value(std::move(o)), h.ctx);
    // The error is the stub's relaunch text, so it marks the last step reached; the folder and the
    // settings are already written by then.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "relaunch: stopped by the test");
    EXPECT_EQ(h.relaunches, 1);
    EXPECT_TRUE(fs::is_directory(chosen));
    auto settings = json::parse(testing_support::read_all(h.settings));
    ASSERT_TRUE(settings.has_value());
    // Other settings survive, so the file is updated and not replaced by the new key alone.
    EXPECT_EQ(settings->get("theme")->as_string(), "forest");
    EXPECT_EQ(settings->get("studio_root")->as_string(), chosen.string());
    // The same folder again still writes and relaunches.
    json::Object again;
    again.push_unique("path", json::Value(chosen.string()));
    (void)studio::choose_studio_folder_command(json::Value(std::move(again)), h.ctx);
    EXPECT_EQ(h.relaunches, 2);
}

TEST(StudioFolder, FailuresKeepTheirTexts) {
    Home h;
    // A file where the folder should be.
    testing_support::write_text(h.dir.path() / "plain", "x");
    // A folder cannot be made below a plain file. The expected text is built from the same system
    // error, so it does not depend on the platform's wording.
    auto blocked = studio::record_studio_folder({}, (h.dir.path() / "plain" / "songs").string(), h.settings);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), std::make_error_code(std::errc::not_a_directory).message());
    auto no_settings = studio::record_studio_folder({}, (h.dir.path() / "s").string(), std::nullopt);
    ASSERT_FALSE(no_settings.has_value());
    EXPECT_EQ(no_settings.error(), "studio_folder.no_settings");
    EXPECT_TRUE(fs::is_directory(h.dir.path() / "s"));  // made before the failing step, and kept

    // An empty callback has to give an error text and must not be called.
    h.ctx.relaunch = nullptr;
    h.ctx.command = "restart_app";
    auto restart = studio::restart_app_command(args("{}"), h.ctx);
    ASSERT_FALSE(restart.has_value());
    EXPECT_EQ(restart.error(), "relaunch is not available");
}

}  // namespace
