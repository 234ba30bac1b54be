/*
 * Checks where the settings path comes from, how the studio root is read from the JSON file there,
 * and how it is written back without losing the file's other keys. The path tests drive
 * environment variables and compare the resulting text. The read and write tests put exact bytes
 * into a temporary folder, call read_studio_root or write_studio_root, and compare the result or
 * the whole file. Failure tests build real obstacles on disk, such as a folder or a link at the
 * temporary name, and check both the reported step and what is left behind.
 */
#include "adapters/app_settings.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/support.hpp"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace app_settings {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::ScopedEnv;
using testing_support::read_all;
using testing_support::write_text;

// GoogleTest builds a new fixture object for each TEST_F, so settings files and variables are set
// up afresh per test. Tables inside one test share the fixture, which is why their loops clear the
// state of the row before.
class AppSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // Variables of the machine running the tests would otherwise decide the path. A test that
        // needs one sets it after this point.
        for (const char* name : {"CORVANE_APP_SETTINGS", "XDG_CONFIG_HOME", "HOME", "LOCALAPPDATA", "APPDATA"})
            env.unset(name);
    }
    // Gives the path only; nothing exists there until a test writes it. The temporary sibling that
    // writing uses for it is settings.json.tmp.
    fs::path file() const { return tmp.path() / "settings.json"; }

    TempDir tmp;
    ScopedEnv env;
};

TEST_F(AppSettings, SettingsPathFromEnvironment) {
    struct Case {
        std::optional<std::string> override_path;
        std::optional<std::string> config_home;
        std::optional<std::string> home;
        std::optional<std::string> expected;
    };
    // The rows fix the order of preference. A non-empty UTF-8 override wins and is taken as it
    // stands, even when relative. Otherwise an absolute XDG_CONFIG_HOME is used, then .config
    // under HOME. Empty or relative folders count as unset, so the last row, with "", "rel" and
    // "rel", yields no path at all.
    for (const Case& c : {
             Case{"/o/s.json", "/c", "/h", "/o/s.json"},
             Case{"relative.json", "/c", "/h", "relative.json"},
             Case{"", "/c", "/h", "/c/Corvane/settings.json"},
             Case{"/o/\xFF.json", "/c", "/h", "/c/Corvane/settings.json"},
             Case{std::nullopt, "/c", "/h", "/c/Corvane/settings.json"},
             Case{std::nullopt, std::nullopt, "/h", "/h/.config/Corvane/settings.json"},
             Case{std::nullopt, "", "/h", "/h/.config/Corvane/settings.json"},
             Case{std::nullopt, "rel", "/h", "/h/.config/Corvane/settings.json"},
             Case{std::nullopt, std::nullopt, "", std::nullopt},
             Case{std::nullopt, std::nullopt, std::nullopt, std::nullopt},
             Case{"", "rel", "rel", std::nullopt},
         }) {
        auto put = [&](const char* name, const std::optional<std::string>& v) {
            // Unset and empty are separate inputs here, so a missing value must remove the
            // variable that an earlier row may have set.
            if (v) env.set(name, *v); else env.unset(name);
        };
        put("CORVANE_APP_SETTINGS", c.override_path);
        put("XDG_CONFIG_HOME", c.config_home);
        put("HOME", c.home);
        env.set("LOCALAPPDATA", "/local");  // never the settings folder
        auto p = settings_path();
        std::string label = c.override_path.value_or("<unset>") + " | " + c.config_home.value_or("<unset>") +
                            " | " + c.home.value_or("<unset>");
        if (c.expected) {
            // A fatal assertion, because the next line dereferences p.
            ASSERT_TRUE(p) << label;
            EXPECT_EQ(p->string(), *c.expected) << label;
        } else {
            EXPECT_FALSE(p) << label;
        }
    }
}

TEST_F(AppSettings, ReadStoredRoot) {
    struct Case {
        std::optional<std::string> content;  // none: no file
        std::optional<std::string> root;
    };
    // Only an object with a non-empty string under studio_root gives a root. Other types, a
    // top-level array or string, a trailing comma and text after the value all give none rather
    // than an error. In the raw literals the backslashes belong to the JSON, so D:\\songs in the
    // file is read as D:\songs.
    for (const Case& c : {
             Case{R"({"studio_root":"/music/studio"})", "/music/studio"},
             Case{R"({"theme":"dark","studio_root":"D:\\songs"})", "D:\\songs"},
             Case{"{\"studio_root\":\"/m/caf\xC3\xA9\"}\n", "/m/caf\xC3\xA9"},
             Case{R"({"studio_root":""})", std::nullopt},
             Case{R"({"studio_root":5})", std::nullopt},
             Case{R"({"studio_root":null})", std::nullopt},
             Case{R"({"studio_root":["/a"]})", std::nullopt},
             Case{R"({"theme":"dark"})", std::nullopt},
             Case{R"(["/a"])", std::nullopt},
             Case{R"("/a")", std::nullopt},
             Case{R"({"studio_root":"/a",})", std::nullopt},
             Case{R"({"studio_root":"/a"} x)", std::nullopt},
             Case{"", std::nullopt},
             Case{std::nullopt, std::nullopt},
         }) {
        // The last row writes no file, so without this it would read the content of the row
        // before. Removing a path that does not exist is not an error.
        fs::remove(file());
        if (c.content) write_text(file(), *c.content);
        auto root = read_studio_root(file());
        std::string label = c.content.value_or("<no file>");
        if (c.root) {
            ASSERT_TRUE(root) << label;
            EXPECT_EQ(root->string(), *c.root) << label;
        } else {
            EXPECT_FALSE(root) << label;
        }
    }
}

TEST_F(AppSettings, ReadOfAFolderOrAFifoGivesNone) {
    fs::create_directories(tmp.path() / "dir");
    EXPECT_FALSE(read_studio_root(tmp.path() / "dir"));
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
    // hang the test here instead of failing it.
    fs::path fifo = tmp.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_studio_root(fifo));  // returns at once, no writer needed
}

TEST_F(AppSettings, WriteKeepsOtherKeysAndTheirOrder) {
    struct Case {
        std::optional<std::string> before;
        std::string root;
        std::string after;
    };
    // A missing file, or content that is not a JSON object, is replaced by a new object holding
    // just the root. In an existing object the key keeps its position and is overwritten whatever
    // its type, while a new key goes last. The zoom row also checks that 1.0 is not rewritten as
    // 1, and the final row that backslashes and quotes are escaped.
    for (const Case& c : {
             Case{std::nullopt, "/s", "{\n  \"studio_root\": \"/s\"\n}\n"},
             Case{R"({"theme":"dark"})", "/s", "{\n  \"theme\": \"dark\",\n  \"studio_root\": \"/s\"\n}\n"},
             Case{R"(["/old"])", "/s", "{\n  \"studio_root\": \"/s\"\n}\n"},
             Case{"not json", "/s", "{\n  \"studio_root\": \"/s\"\n}\n"},
             Case{"", "/s", "{\n  \"studio_root\": \"/s\"\n}\n"},
             Case{"7", "/s", "{\n  \"studio_root\": \"/s\"\n}\n"},
             Case{R"({"studio_root":"/a","zoom":1.0,"n":1})", "/b",
                  "{\n  \"studio_root\": \"/b\",\n  \"zoom\": 1.0,\n  \"n\": 1\n}\n"},
             Case{R"({"w":{"x":[1,{}]},"studio_root":5,"e":[]})", "/b",
                  "{\n  \"w\": {\n    \"x\": [\n      1,\n      {}\n    ]\n  },\n  \"studio_root\": \"/b\",\n"
                  "  \"e\": []\n}\n"},
             Case{R"({"a":1})", "C:\\Users\\me \"q\"", "{\n  \"a\": 1,\n  \"studio_root\": \"C:\\\\Users\\\\me \\\"q\\\"\"\n}\n"},
         }) {
        fs::remove(file());
        if (c.before) write_text(file(), *c.before);
        auto w = write_studio_root(file(), c.root);
        std::string label = c.before.value_or("<no file>");
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(w) << label << ": " << w.error().text();
        EXPECT_EQ(read_all(file()), c.after) << label;
        auto back = read_studio_root(file());
        ASSERT_TRUE(back) << label;
        EXPECT_EQ(back->string(), c.root) << label;
        EXPECT_FALSE(fs::exists(tmp.path() / "settings.json.tmp")) << label;
    }
}

TEST_F(AppSettings, WritingTwiceKeepsOneEntryInItsPlace) {
    write_text(file(), R"({"theme":"dark"})");
    ASSERT_TRUE(write_studio_root(file(), "/first"));
    // Cuts the last two bytes, the closing brace and line feed, then appends another key and
    // closes the object again. The comma lands at the start of its own line, which is still valid
    // JSON. With a key now after studio_root, the second write shows whether the entry stays in
    // the middle or moves to the end.
    write_text(file(), read_all(file()).substr(0, read_all(file()).size() - 2) + ",\n  \"late\": true\n}\n");
    ASSERT_TRUE(write_studio_root(file(), "/second"));
    EXPECT_EQ(read_all(file()),
              "{\n  \"theme\": \"dark\",\n  \"studio_root\": \"/second\",\n  \"late\": true\n}\n");
}

TEST_F(AppSettings, WriteCreatesMissingFoldersAndUsesTheTempSibling) {
    // None of a, b or Corvane exists yet, so the write has to create the whole chain.
    fs::path deep = tmp.path() / "a" / "b" / "Corvane" / "settings.json";
    ASSERT_TRUE(write_studio_root(deep, "/s"));
    EXPECT_EQ(read_all(deep), "{\n  \"studio_root\": \"/s\"\n}\n");
    // Another extension is replaced by json.tmp too; a stale temporary is overwritten.
    fs::path other = tmp.path() / "prefs.cfg";
    // The stale text is 29 bytes and the new document 26, so leftover bytes would show up in the
    // comparison if the old content were not cut off.
    write_text(tmp.path() / "prefs.json.tmp", "stale stale stale stale stale");
    ASSERT_TRUE(write_studio_root(other, "/t"));
    EXPECT_EQ(read_all(other), "{\n  \"studio_root\": \"/t\"\n}\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "prefs.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    // Masks the group and other permission bits: only the owner may have access to the written
    // file.
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(AppSettings, RootTextReplacesIllFormedBytes) {
    struct Case {
        std::string path;
        std::string text;
    };
    // An ill-formed sequence becomes one U+FFFD for the longest valid beginning, or one for each
    // byte that cannot begin a character. So E2 82 cut short gives one, while F4 90 80 80, beyond
    // U+10FFFF, gives four. The literal is split before b because a hex escape would otherwise
    // take that letter as another digit.
    for (const Case& c : {
             Case{"/plain", "/plain"},
             Case{"/caf\xC3\xA9/\xF0\x9F\x8E\xB5", "/caf\xC3\xA9/\xF0\x9F\x8E\xB5"},
             Case{"/a\xFF" "b", "/a\xEF\xBF\xBD" "b"},
             Case{"/a\xC3", "/a\xEF\xBF\xBD"},
             Case{"/\xE2\x82" "x", "/\xEF\xBF\xBD" "x"},              // truncated sequence: one U+FFFD
             Case{"/\xC0\xAF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong: each byte
             Case{"/\xED\xA0\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
             Case{"/\xF4\x90\x80\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
         }) {
        EXPECT_EQ(path_text(c.path), c.text) << c.path;
    }
    // JSON text must be UTF-8, so the stored root differs from the path given here, and reading it
    // back cannot restore the FF byte.
    ASSERT_TRUE(write_studio_root(file(), fs::path("/m/\xFF")));
    EXPECT_EQ(read_all(file()), "{\n  \"studio_root\": \"/m/\xEF\xBF\xBD\"\n}\n");
}

TEST_F(AppSettings, WriteFailuresAreReportedAndLeaveTheFile) {
    // Parent is a file: the folder cannot be made.
    write_text(tmp.path() / "blocker", "x");
    auto a = write_studio_root(tmp.path() / "blocker" / "settings.json", "/s");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().step, WriteStep::create_folder);
    EXPECT_FALSE(a.error().text().empty());
    EXPECT_EQ(read_all(tmp.path() / "blocker"), "x");

    // The temporary name is taken by a folder: the write fails, the file is unchanged.
    write_text(file(), R"({"studio_root":"/old"})");
    fs::create_directories(tmp.path() / "settings.json.tmp");
    // The step tells this failure apart from a failed rename, and the error code shows that the
    // taken name was the cause.
    auto b = write_studio_root(file(), "/new");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().step, WriteStep::write_temp);
    EXPECT_EQ(b.error().code, std::errc::file_exists);
    EXPECT_EQ(read_all(file()), R"({"studio_root":"/old"})");
    // Frees the temporary name, which the link below needs.
    fs::remove(tmp.path() / "settings.json.tmp");

    // A symbolic link at the temporary name is replaced, not written through.
    write_text(tmp.path() / "victim", "keep");
    fs::create_symlink(tmp.path() / "victim", tmp.path() / "settings.json.tmp");
    ASSERT_TRUE(write_studio_root(file(), "/new"));
    EXPECT_EQ(read_all(tmp.path() / "victim"), "keep");
    EXPECT_EQ(read_all(file()), "{\n  \"studio_root\": \"/new\"\n}\n");
    // symlink_status looks at the name itself, so a link left behind would be found whether or not
    // its target exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "settings.json.tmp")));

    // The target is a non-empty folder: the rename fails and the temporary is gone.
    fs::path folder = tmp.path() / "taken.json";
    // A regular file cannot be renamed over a folder. Reading the old settings from a folder just
    // gives none, so the write gets as far as the rename before it fails.
    fs::create_directories(folder / "inside");
    auto d = write_studio_root(folder, "/new");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().step, WriteStep::rename);
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_FALSE(fs::exists(tmp.path() / "taken.json.tmp"));
}

TEST_F(AppSettings, DefaultPathRoundTrip) {
    env.set("XDG_CONFIG_HOME", (tmp.path() / "config").string());
    // An empty override must fall through to the XDG folder set above.
    env.set("CORVANE_APP_SETTINGS", "");
    auto p = settings_path();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, tmp.path() / "config" / "Corvane" / "settings.json");
    // Finding the path creates nothing, so the first read gives none; the write then makes both
    // the config and Corvane folders.
    EXPECT_FALSE(read_studio_root(*p));
    ASSERT_TRUE(write_studio_root(*p, "/studio"));
    auto root = read_studio_root(*p);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, fs::path("/studio"));
}

}  // namespace
}  // namespace app_settings
