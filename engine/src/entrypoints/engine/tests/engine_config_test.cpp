// The engine configuration from the environment and the engine mode.

#include <gtest/gtest.h>

#include <array>

#include "config/engine_config.hpp"
#include "entrypoints/engine/engine_main.hpp"
#include "testing/support.hpp"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Clears every variable the loader reads and points the folders at `dir`.
void clean_env(ScopedEnv& env, const TempDir& dir) {
    // Values inherited from the caller's shell would otherwise win over the defaults the tests
    // expect; an exported XDG_DATA_HOME, for one, would move the discovery file.
    for (const char* v : {"CORVANE_ENGINE_PORT", "CORVANE_ENGINE_DISCOVERY", "CORVANE_ENGINE_UI_DIR",
                          "CORVANE_ENGINE_ROOT", "CORVANE_ROOT", "CORVANE_SIDECAR_URL", "LOCALAPPDATA",
                          "XDG_DATA_HOME", "CORVANE_ENGINE_SKIP_LAST_DEVICE"})
        env.unset(v);
    // HOME is set rather than cleared because both defaults hang from it: the discovery file under
    // .local/share/Corvane and the studio root under Music/Corvane.
    env.set("HOME", dir.path().string());
    // The file is only named here, not written, so a test begins without settings unless it writes
    // settings.json itself.
    env.set("CORVANE_APP_SETTINGS", (dir.path() / "settings.json").string());
}

TEST(EngineConfig, PortTexts) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
        const char* error;
    };
    // One leading plus is accepted, but a minus never is, and a sign alone is an invalid digit,
    // not an empty string. 65535 is the last value that fits 16 bits. The twenty-digit text is
    // beyond 64 bits as well, so overflow has to be detected while parsing, not after a wrap.
    const Case cases[] = {
        {"8080", 8080, ""},
        {"+8080", 8080, ""},
        {"0", 0, ""},
        {"65535", 65535, ""},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"-", std::nullopt, "invalid digit found in string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"80a", std::nullopt, "invalid digit found in string"},
        {" 80", std::nullopt, "invalid digit found in string"},
        {"++1", std::nullopt, "invalid digit found in string"},
        {"65536", std::nullopt, "number too large to fit in target type"},
        {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto got = config::parse_port(c.text);
        // The ASSERT in each branch guards the access after it: the value is read only on success
        // and the error only on failure.
        if (c.port) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, *c.port) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
    }
}

TEST(EngineConfig, LoadsDefaultsAndNamesTheVariableInErrors) {
    TempDir dir;
    ScopedEnv env;
    clean_env(env, dir);
    auto c = config::load_engine_config();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->port, 47616);
    EXPECT_EQ(c->discovery_path, dir.path() / ".local/share/Corvane/engine.json");
    EXPECT_FALSE(c->ui_dir);
    EXPECT_FALSE(c->sidecar_authority);
    EXPECT_EQ(c->studio_root, dir.path() / "Music/Corvane");

    // A port that is set but empty is an error, unlike an empty CORVANE_ENGINE_DISCOVERY, which
    // counts as unset. The loader puts the variable's name before the text from parse_port.
    env.set("CORVANE_ENGINE_PORT", "");
    auto bad = config::load_engine_config();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "CORVANE_ENGINE_PORT: cannot parse integer from empty string");
}

TEST(EngineConfig, DiscoveryFolderOrder) {
    TempDir dir;
    ScopedEnv env;
    clean_env(env, dir);
    // Each step adds a stronger variable and leaves the weaker ones set, so the path changes only
    // if the new one really wins: HOME, then XDG_DATA_HOME, then LOCALAPPDATA, then
    // CORVANE_ENGINE_DISCOVERY.
    env.set("XDG_DATA_HOME", (dir.path() / "xdg").string());
    EXPECT_EQ(config::load_engine_config()->discovery_path, dir.path() / "xdg/Corvane/engine.json");
    env.set("LOCALAPPDATA", (dir.path() / "local").string());
    EXPECT_EQ(config::load_engine_config()->discovery_path, dir.path() / "local/Corvane/engine.json");
    env.set("CORVANE_ENGINE_DISCOVERY", "");  // empty counts as unset
    EXPECT_EQ(config::load_engine_config()->discovery_path, dir.path() / "local/Corvane/engine.json");
    env.set("CORVANE_ENGINE_DISCOVERY", (dir.path() / "d.json").string());
    EXPECT_EQ(config::load_engine_config()->discovery_path, dir.path() / "d.json");

    env.unset("CORVANE_ENGINE_DISCOVERY");
    env.unset("LOCALAPPDATA");
    // A relative XDG_DATA_HOME is passed over and an empty HOME gives no folder, so with the
    // stronger two unset no source is left and loading fails.
    env.set("XDG_DATA_HOME", "relative/ignored");
    env.set("HOME", "");
    auto c = config::load_engine_config();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "no runtime or data directory");
}

TEST(EngineConfig, StudioRootSources) {
    TempDir dir;
    ScopedEnv env;
    clean_env(env, dir);
    const auto settings = dir.path() / "settings.json";

    auto r = config::resolve_studio_root();
    EXPECT_EQ(r.root, dir.path() / "Music/Corvane");
    EXPECT_EQ(r.default_root, r.root);
    // chosen tells that some source other than the default named the root; fixed is true only when
    // that source is the environment.
    EXPECT_FALSE(r.chosen);
    EXPECT_FALSE(r.fixed);

    testing_support::write_text(settings, "{not json");
    EXPECT_EQ(config::resolve_studio_root().root, dir.path() / "Music/Corvane");  // unreadable: default

    testing_support::write_text(settings, R"({"studio_root": "/studio/from-settings"})");
    r = config::resolve_studio_root();
    EXPECT_EQ(r.root, "/studio/from-settings");
    EXPECT_TRUE(r.chosen);
    EXPECT_FALSE(r.fixed);

    // The settings file still names /studio/from-settings here, so this shows two rules at once:
    // an empty CORVANE_ENGINE_ROOT falls through to CORVANE_ROOT, and the environment beats the
    // settings file.
    env.set("CORVANE_ENGINE_ROOT", "");
    env.set("CORVANE_ROOT", "/studio/root");
    r = config::resolve_studio_root();
    EXPECT_EQ(r.root, "/studio/root");
    EXPECT_TRUE(r.chosen && r.fixed);

    env.set("CORVANE_ENGINE_ROOT", "/studio/engine");
    EXPECT_EQ(config::resolve_studio_root().root, "/studio/engine");
    EXPECT_EQ(config::load_engine_config()->studio_root, "/studio/engine");
    // default_root keeps reporting the folder under HOME even while another root is in force.
    EXPECT_EQ(config::resolve_studio_root().default_root, dir.path() / "Music/Corvane");
}

TEST(EngineConfig, SidecarAuthority) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"http://127.0.0.1:47617/", "127.0.0.1:47617"},
        {"https://host:1/mcp/x", "host:1"},
        {"127.0.0.1:47617/mcp", "127.0.0.1:47617"},
        {"http://", std::nullopt},
        {"https://", std::nullopt},
        {"/path", std::nullopt},
        {"", std::nullopt},
        {"HTTP://h:1", "HTTP:"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(config::sidecar_authority(url), want) << url;

    TempDir dir;
    ScopedEnv env;
    clean_env(env, dir);
    env.set("CORVANE_SIDECAR_URL", "http://127.0.0.1:9/");
    env.set("CORVANE_ENGINE_UI_DIR", "/ui");
    auto c = config::load_engine_config();
    EXPECT_EQ(c->sidecar_authority, "127.0.0.1:9");
    EXPECT_EQ(c->ui_dir, std::filesystem::path("/ui"));
}

TEST(EngineConfig, EngineModeAndSkipFlag) {
    // The flag may stand at any place after the program name but must match exactly. The first
    // argument is not examined, so a program that is itself called --engine does not start the
    // engine.
    const std::array<const char*, 2> plain{"corvane", "--engine"};
    const std::array<const char*, 3> later{"corvane", "x", "--engine"};
    const std::array<const char*, 2> caps{"corvane", "--ENGINE"};
    const std::array<const char*, 2> value{"corvane", "--engine=1"};
    const std::array<const char*, 1> program{"--engine"};
    EXPECT_TRUE(engine_main::is_engine_mode(plain));
    EXPECT_TRUE(engine_main::is_engine_mode(later));
    EXPECT_FALSE(engine_main::is_engine_mode(caps));
    EXPECT_FALSE(engine_main::is_engine_mode(value));
    EXPECT_FALSE(engine_main::is_engine_mode(program));

    ScopedEnv env;
    // Only the exact text "1" turns the flag on; there is no trimming, number parsing or reading
    // of "true".
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {"1 ", false}};
    for (const auto& [v, want] : cases) {
        env.set("CORVANE_ENGINE_SKIP_LAST_DEVICE", v);
        EXPECT_EQ(engine_main::skip_last_device(), want) << v;
    }
    env.unset("CORVANE_ENGINE_SKIP_LAST_DEVICE");
    EXPECT_FALSE(engine_main::skip_last_device());
}

}  // namespace
