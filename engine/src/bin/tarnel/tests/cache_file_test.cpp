/*
 * Runs whole scans on temporary folders with scripts in place of the real probe, then compares the
 * printed line, the cache file's bytes and the number of probe calls. That number tells reuse from
 * rebuilding: it stays the same when the cache supplied the entry and grows by one when it did
 * not. The last test covers where the default cache goes for different environments.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bin/tarnel/options.hpp"
#include "bin/tarnel/scan.hpp"
#include "tarnel_harness.hpp"

namespace {

using namespace tarnel_test;
using testing_support::TempDir;

// Gives each test its own folder. scan passes --no-default so that plug-ins installed on the
// machine cannot change the results, and names the cache and the probe outright.
class TarnelCache : public ::testing::Test {
protected:
    fs::path mods() const { return dir_.path() / "mods"; }
    ToolRun scan(const fs::path& cache, const fs::path& probe) {
        return run({"--no-default", "--folder", mods().string(), "--cache", cache.string(), "--probe-exe", probe.string()});
    }
    TempDir dir_;
};

// Fixes the exact bytes of both forms: compact with a line end on standard output, indented with
// two spaces and no final line end in the file.
TEST_F(TarnelCache, FileAndLineBytes) {
    touch(mods() / "Q\"uote.vst3");
    // The tab and the control character must come out escaped again, while the two UTF-8 bytes
    // \xc3\xa9 and the slash stay as they are.
    testing_support::write_text(dir_.path() / "answer", "{\"name\":\"tab\\there \\u001f \xc3\xa9/\",\"vendor\":\"\",\"kind\":\"effect\"}\n");
    const fs::path probe = probe_script(dir_.path(), "cat '" + (dir_.path() / "answer").string() + "'");
    // Neither "new" nor "folders" exists yet, so this also checks that write_cache creates the
    // parents.
    const fs::path cache = dir_.path() / "new" / "folders" / "vst3-cache.json";
    ToolRun r = scan(cache, probe);
    // The quote in the file name appears with a backslash in JSON; the path is otherwise the plain
    // one.
    const std::string path = mods().string() + "/Q\\\"uote.vst3";
    const std::string mtime = std::to_string(tarnel::modification_ms(mods() / "Q\"uote.vst3"));
    EXPECT_EQ(r.out, "{\"version\":1,\"entries\":[{\"path\":\"" + path + "\",\"mtime\":" + mtime +
                         ",\"name\":\"tab\\there \\u001f \xc3\xa9/\",\"vendor\":\"\",\"kind\":\"effect\",\"status\":\"ok\","
                         "\"reason\":\"\"}]}\n");
    EXPECT_EQ(testing_support::read_all(cache),
              "{\n"
              "  \"version\": 1,\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"path\": \"" + path + "\",\n"
              "      \"mtime\": " + mtime + ",\n"
              "      \"name\": \"tab\\there \\u001f \xc3\xa9/\",\n"
              "      \"vendor\": \"\",\n"
              "      \"kind\": \"effect\",\n"
              "      \"status\": \"ok\",\n"
              "      \"reason\": \"\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // With its module gone the old entry must vanish from the output and the file, and an empty
    // list is written as [] on one line.
    fs::remove(mods() / "Q\"uote.vst3");
    ToolRun empty = scan(cache, probe);
    EXPECT_EQ(empty.out, "{\"version\":1,\"entries\":[]}\n");
    EXPECT_EQ(testing_support::read_all(cache), "{\n  \"version\": 1,\n  \"entries\": []\n}");
}

// A cache that cannot be used must cost one probe call and be replaced by a good one, without
// failing the scan.
TEST_F(TarnelCache, DamagedOrForeignCachesCountAsEmpty) {
    touch(mods() / "A.vst3");
    const fs::path probe = answering_script(dir_.path());
    const fs::path cache = dir_.path() / "c.json";
    ASSERT_EQ(scanned(scan(cache, probe)).entries.size(), 1u);
    const std::string good = testing_support::read_all(cache);
    ASSERT_EQ(calls(dir_.path()), 1u);
    // The two texts holding \xff are stopped by the UTF-8 check in load_cache. The others pass it
    // and must be refused by deserialize: nothing, white space only, a leading byte order mark, a
    // trailing character, a cut-off text and an array of the wrong shape.
    const std::string damaged[] = {"", " \n\t", "\xef\xbb\xbf" + good, good + "x", good.substr(0, good.size() / 2),
                                   "[1,[],3]", "\xff", "{\"entries\":[{\"path\":\"\xff\"}]}"};
    std::size_t expected_calls = 1;
    for (const auto& text : damaged) {
        testing_support::write_text(cache, text);
        ToolRun r = scan(cache, probe);
        EXPECT_EQ(scanned(r).entries.size(), 1u);
        // Each of the eight texts adds exactly one call, taking the count from 1 to 9.
        EXPECT_EQ(calls(dir_.path()), ++expected_calls) << text.substr(0, 20);
        // The rewritten file can equal the first one because the module's time and the script's
        // answer have not changed.
        EXPECT_EQ(testing_support::read_all(cache), good);
    }
    // Any version is used alike.
    std::string v7 = good;
    // 12 is the length of the text "version": 1 with its quotes. The call count must then stay
    // put, which shows that the entry was reused under another version number.
    v7.replace(v7.find("\"version\": 1"), 12, "\"version\": 7");
    testing_support::write_text(cache, v7);
    scanned(scan(cache, probe));
    EXPECT_EQ(calls(dir_.path()), expected_calls);
}

// The scan must still give its entry when the cache can be neither read nor written.
TEST_F(TarnelCache, UnwritablePlacesAreIgnored) {
    touch(mods() / "A.vst3");
    const fs::path probe = answering_script(dir_.path());
    fs::create_directories(dir_.path() / "folder");
    // A folder can be opened for reading, so load_cache turns it away by its type; opening it for
    // writing fails outright.
    EXPECT_EQ(scanned(scan(dir_.path() / "folder", probe)).entries.size(), 1u);
    EXPECT_TRUE(fs::is_directory(dir_.path() / "folder"));
    testing_support::write_text(dir_.path() / "file", "x");
    // A regular file stands where the parent folder should be, so creating the folder and opening
    // the cache both fail.
    EXPECT_EQ(scanned(scan(dir_.path() / "file" / "c.json", probe)).entries.size(), 1u);
}

// The link points to a good cache that would have matched, so a second probe call proves that it
// was passed over.
TEST_F(TarnelCache, LinksAreNotFollowed) {
    touch(mods() / "A.vst3");
    const fs::path probe = answering_script(dir_.path());
    const fs::path real = dir_.path() / "real.json";
    ASSERT_EQ(scanned(scan(real, probe)).entries.size(), 1u);
    const std::string before = testing_support::read_all(real);
    const fs::path link = dir_.path() / "link.json";
    fs::create_symlink(real, link);
    EXPECT_EQ(scanned(scan(link, probe)).entries.size(), 1u);
    EXPECT_EQ(calls(dir_.path()), 2u);  // the link's cache was not read
    EXPECT_TRUE(fs::is_symlink(link));
    // Writing must refuse the link too: it is neither replaced by a file nor written through.
    EXPECT_EQ(testing_support::read_all(real), before);
}

// The steps build on each other: every later part starts from the environment and folders left by
// the one before.
TEST(TarnelDefaultCache, PlacesFromTheEnvironment) {
    TempDir dir;
    testing_support::ScopedEnv env;
    // Cleared first so that the values of the machine running the test cannot leak into the cases.
    for (const char* v : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "TMPDIR"}) env.unset(v);
    const std::string uid = std::to_string(::getuid());
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    // The rows step down the order of bases: the first is absolute throughout, then a relative
    // value is skipped, then empty ones, and last nothing usable is left but the temporary folder.
    // A null pointer means unset.
    const struct {
        const char* local;
        const char* xdg;
        const char* home;
        std::optional<fs::path> expected;
    } cases[] = {
        {"/la", "/xdg", "/h", fs::path("/la/Corvane/vst3-cache.json")},
        {"rel", "/xdg", "/h", fs::path("/xdg/Corvane/vst3-cache.json")},
        {"", "", "/h", fs::path("/h/.local/share/Corvane/vst3-cache.json")},
        {nullptr, "x", "h", tmp / ("corvane-" + uid) / "Corvane" / "vst3-cache.json"},
    };
    env.set("TMPDIR", tmp.string());
    for (const auto& c : cases) {
        auto put = [&](const char* name, const char* v) { v ? env.set(name, v) : env.unset(name); };
        put("LOCALAPPDATA", c.local);
        put("XDG_DATA_HOME", c.xdg);
        put("HOME", c.home);
        EXPECT_EQ(tarnel::default_cache_path(), c.expected) << (c.local ? c.local : "-");
    }
    // lstat does not follow links, so this looks at the private folder itself, which the last case
    // created.
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / ("corvane-" + uid)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A private folder that was opened up is closed again; a link is refused.
    ::chmod((tmp / ("corvane-" + uid)).c_str(), 0755);
    EXPECT_TRUE(tarnel::default_cache_path());
    ASSERT_EQ(::lstat((tmp / ("corvane-" + uid)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const fs::path other = dir.path() / "other";
    fs::create_directories(other);
    // A new temporary folder lets the link take the private folder's name before anything is
    // created there. mkdir then finds the name in use and the open refuses the link, leaving no
    // default path.
    env.set("TMPDIR", other.string());
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", other / ("corvane-" + uid));
    EXPECT_EQ(tarnel::default_cache_path(), std::nullopt);

    // The scan still runs and prints its line, writing nothing.
    touch(dir.path() / "mods" / "A.vst3");
    ToolRun r = run({"--no-default", "--folder", (dir.path() / "mods").string(), "--probe-exe",
                 answering_script(dir.path()).string()});
    EXPECT_EQ(scanned(r).entries.size(), 1u);
    // The target of the link must stay empty, as a scan without a cache path skips the write.
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));

    // XDG_DATA_HOME still holds the relative "x" from the last case, so HOME decides the place
    // now.
    env.set("HOME", (dir.path() / "home").string());
    scanned(run({"--no-default", "--folder", (dir.path() / "mods").string(), "--probe-exe",
                 answering_script(dir.path()).string()}));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "home" / ".local" / "share" / "Corvane" / "vst3-cache.json"));
    // Two scans made two calls: the first had no cache to leave behind, so the second found
    // nothing to reuse.
    EXPECT_EQ(calls(dir.path()), 2u);

    // No argument at all: a scan with every default, its cache in the local data folder.
    env.set("LOCALAPPDATA", (dir.path() / "local").string());
    // LOCALAPPDATA goes before the HOME set earlier. Without --no-default the default folders are
    // scanned too, so no number of entries is expected here, only the cache file's place.
    ToolRun plain = run({});
    scanned(plain);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "local" / "Corvane" / "vst3-cache.json"));
}

}  // namespace
