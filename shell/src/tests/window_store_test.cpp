/*
 * Checks the stored window rectangles from the path of the file, through the text form and its
 * parser, to saving and loading on disk. The parser takes a store whole or not at all, and loading
 * turns a refused or absent file into an empty set of windows. Saving builds on that: it loads
 * what is there, sets one entry and puts a new file in place of the old one. The disk tests work
 * in temporary folders, so they neither read nor change the user's own store.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/support.hpp"
#include "window_store.hpp"

namespace {

namespace fs = std::filesystem;
using effect_windows::WindowRect;

TEST(WindowStore, PathUnderTheConfigurationFolderIsMade) {
    testing_support::TempDir dir("shellwin-store");
    testing_support::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
    auto p = effect_windows::window_store_path();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, dir.path() / "cfg" / "com.menthil.corvane" / "insert-windows.json");
    // Nothing in the test creates this folder, so its presence shows that asking for the path
    // makes it.
    EXPECT_TRUE(fs::is_directory(dir.path() / "cfg" / "com.menthil.corvane"));

    // Unset or relative: HOME's .config.
    for (const char* value : {"", "relative/cfg"}) {
        env.set("XDG_CONFIG_HOME", value);
        // HOME points into the temporary folder too, so the fallback does not touch the real
        // configuration.
        env.set("HOME", (dir.path() / "home").string());
        auto q = effect_windows::window_store_path();
        ASSERT_TRUE(q.has_value()) << value;
        EXPECT_EQ(*q, dir.path() / "home" / ".config" / "com.menthil.corvane" / "insert-windows.json");
    }
}

TEST(WindowStore, SerialisedInKeyOrderPrettyWithoutFinalNewline) {
    effect_windows::WindowStates s;
    // Inserted out of order on purpose. Keys sort by byte value, so the capital Z of "Zeta" comes
    // before "mix-console" and "voice-midi", while the fields inside an entry keep the order x, y,
    // width, height rather than the alphabet's.
    s.windows["voice-midi"] = WindowRect{-20, 30, 1060, 640};
    s.windows["Zeta"] = WindowRect{0, 0, 1, 2};
    s.windows["mix-console"] = WindowRect{100, 200, 1180, 440};
    std::string text = effect_windows::serialise_window_states(s);
    EXPECT_EQ(text,
              "{\n  \"windows\": {\n"
              "    \"Zeta\": {\n      \"x\": 0,\n      \"y\": 0,\n      \"width\": 1,\n      \"height\": 2\n    },\n"
              "    \"mix-console\": {\n      \"x\": 100,\n      \"y\": 200,\n      \"width\": 1180,\n"
              "      \"height\": 440\n    },\n"
              "    \"voice-midi\": {\n      \"x\": -20,\n      \"y\": 30,\n      \"width\": 1060,\n"
              "      \"height\": 640\n    }\n  }\n}");
    auto back = effect_windows::parse_window_states(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->windows, s.windows);
}

TEST(WindowStore, DamagedStoresReadAsNone) {
    // The two large numbers sit one past their limits: 2147483648 is one more than a signed 32-bit
    // x can hold, and 4294967296 one more than an unsigned 32-bit width. Both must be refused, not
    // wrapped to a negative or zero value.
    const char* cases[] = {
        "",
        "not json",
        "[]",
        "{\"windows\": []}",
        "{\"other\": {}}",
        "{\"windows\": {\"a\": {\"x\": 1, \"y\": 2, \"width\": 3}}}",                    // no height
        "{\"windows\": {\"a\": {\"x\": 1, \"y\": 2, \"width\": -3, \"height\": 4}}}",     // negative size
        "{\"windows\": {\"a\": {\"x\": 1.5, \"y\": 2, \"width\": 3, \"height\": 4}}}",    // fractional
        "{\"windows\": {\"a\": {\"x\": 2147483648, \"y\": 2, \"width\": 3, \"height\": 4}}}",
        "{\"windows\": {\"a\": {\"x\": 1, \"y\": 2, \"width\": 4294967296, \"height\": 4}}}",
        "{\"windows\": {\"a\": {\"x\": null, \"y\": 2, \"width\": 3, \"height\": 4}}}",
        "{\"windows\": {\"a\": 5}}",
        "{\"windows\": {\"a\": {\"x\": 1, \"y\": 2, \"width\": 3, \"height\": 4}, \"b\": {}}}",  // one bad spoils all
        "{\"windows\": {\"a\": {\"x\": 1, \"y\": 2, \"width\": 3, \"height\": 4}",  // truncated
    };
    for (const char* text : cases) EXPECT_FALSE(effect_windows::parse_window_states(text).has_value()) << text;

    // The counterpart at the limits themselves: the extreme values are accepted, a height of 0 is
    // valid, and unknown members are ignored both in an entry and beside "windows".
    auto ok = effect_windows::parse_window_states(
        "{\"windows\": {\"a\": {\"x\": -2147483648, \"y\": 2147483647, \"width\": 4294967295, \"height\": 0,"
        " \"extra\": true}}, \"more\": 1}");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->windows.at("a"), (WindowRect{INT32_MIN, INT32_MAX, UINT32_MAX, 0}));
}

TEST(WindowStore, SaveKeepsOthersReplacesOneAndStartsOverOnDamage) {
    testing_support::TempDir dir("shellwin-store");
    fs::path store = dir.path() / "insert-windows.json";
    // The store does not exist yet, so the first save also has to cope with an absent file.
    effect_windows::save_window_rect(store, "mix-console", {10, 20, 800, 400});
    EXPECT_EQ(effect_windows::parse_window_states(testing_support::read_all(store))->windows.size(), 1u);
    effect_windows::save_window_rect(store, "eq", {1, 2, 3, 4});
    // Saving a key a second time replaces its rectangle, so the count below stays at two and "eq"
    // is untouched.
    effect_windows::save_window_rect(store, "mix-console", {11, 21, 801, 401});
    auto states = effect_windows::load_window_states(store);
    ASSERT_EQ(states.windows.size(), 2u);
    EXPECT_EQ(states.windows.at("mix-console"), (WindowRect{11, 21, 801, 401}));
    EXPECT_EQ(states.windows.at("eq"), (WindowRect{1, 2, 3, 4}));

    // This is valid JSON, but "eq" lacks y, width and height, so the whole store counts as
    // damaged. Loading yields no windows, and the next save starts from that empty set, which is
    // why only "voice-midi" remains.
    testing_support::write_text(store, "{\"windows\": {\"eq\": {\"x\": 1}}}");
    EXPECT_TRUE(effect_windows::load_window_states(store).windows.empty());
    effect_windows::save_window_rect(store, "voice-midi", {5, 6, 7, 8});
    auto fresh = effect_windows::load_window_states(store);
    ASSERT_EQ(fresh.windows.size(), 1u);
    EXPECT_EQ(fresh.windows.at("voice-midi"), (WindowRect{5, 6, 7, 8}));
}

TEST(WindowStore, SaveReplacesTheFileAndNeverWritesIntoIt) {
    testing_support::TempDir dir("shellwin-store");
    fs::path store = dir.path() / "insert-windows.json";
    effect_windows::save_window_rect(store, "a", {1, 1, 1, 1});
    const std::string before = testing_support::read_all(store);
    // A second name for the old file: a write in place would change it too.
    fs::create_hard_link(store, dir.path() / "old-link");
    struct stat st_before {};
    ::stat(store.c_str(), &st_before);
    effect_windows::save_window_rect(store, "b", {2, 2, 2, 2});
    struct stat st_after {};
    ::stat(store.c_str(), &st_after);
    // The hard link keeps the old inode in use, so the file system cannot hand its number to the
    // new file and make the two look equal by chance.
    EXPECT_NE(st_before.st_ino, st_after.st_ino);
    EXPECT_EQ(testing_support::read_all(dir.path() / "old-link"), before);
    EXPECT_EQ(effect_windows::load_window_states(store).windows.size(), 2u);
    // Nothing left beside it but the link.
    std::size_t entries = 0;
    // The two entries are the store and the link; a temporary file left behind by the save would
    // make three.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST(WindowStore, UnwritableFolderIsSilent) {
    testing_support::TempDir dir("shellwin-store");
    fs::path store = dir.path() / "missing" / "insert-windows.json";
    // The folder "missing" is never created, so this save cannot succeed. It must neither throw,
    // which would fail the test, nor create the folder, and a later load simply finds no windows.
    effect_windows::save_window_rect(store, "a", {1, 1, 1, 1});
    EXPECT_FALSE(fs::exists(store));
    EXPECT_TRUE(effect_windows::load_window_states(store).windows.empty());
}

}  // namespace
