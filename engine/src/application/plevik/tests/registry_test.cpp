/*
 * Tests how a song name becomes a studio folder, how the registry file projects.json is read and
 * rewritten, and how whole edit requests addressed by song name are answered. A name is looked up
 * in the registry first; without a usable entry it is checked and joined to the root. Request
 * tests send JSON text through by_song, which parses it, runs it against the test's root and
 * returns the answer as text, then look at the files left behind. Reading tolerates a damaged
 * registry, while adding an entry to one is refused so that its content is not overwritten.
 */
#include "application/plevik/songs/registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps every byte, so comparisons see the exact file. A file that cannot be opened
// also gives an empty string, so this cannot tell absent from empty.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Makes the parent folders too and replaces earlier content. The stream closes on return, so the
// code under test sees the whole text.
void spit(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// The result includes the surrounding quotes. Expected texts need it wherever a name or path may
// hold characters that JSON escapes, such as control characters or backslashes.
std::string jstr(std::string_view s) {
    std::string out;
    json::append_escaped(out, s);
    return out;
}

// Gives each test an empty root folder of its own and the path of the registry inside it. The
// aliases below share this fixture and only group the tests under separate names.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests apart that run at the same time in several
        // processes.
        root_ = fs::temp_directory_path() /
                ("registry-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Only the path is set; the file does not exist until a test or the code under test writes
        // it.
        index_ = root_ / "projects.json";
    }
    void TearDown() override { fs::remove_all(root_); }

    // The answer of a by-song request text, as compact JSON or "error: <text>".
    std::string by_song(std::string_view request, bool with_root = true) {
        // The three outcomes stay distinct in the text: a request that does not parse, a run that
        // fails, and an answer, which may itself carry a refusal.
        auto r = read_song_edit_request(request);
        if (!r) return "bad request: " + r.error().message;
        // Only the root is passed on, so the registry that the requests use is the projects.json
        // the code finds there by itself.
        auto answer = run_edit_by_song(with_root ? std::optional<fs::path>(root_) : std::nullopt, std::move(*r));
        if (!answer) return "error: " + answer.error();
        return response_to_text(*answer);
    }

    fs::path root_;
    fs::path index_;
};

using SongAddress = RegistryTest;
using EditBySong = RegistryTest;
using RegistryFile = RegistryTest;

TEST_F(SongAddress, NamesThatCannotAddressAFolder) {
    struct Case {
        std::string name;
        bool addressable;
    };
    // Refused are the empty name, the two dot names, both kinds of slash and control characters.
    // Those include U+0080 to U+009F, tested as the UTF-8 pairs C2 85 and C2 9F; C2 A0, the
    // no-break space, lies just past them and is allowed. The name with a zero byte needs its
    // explicit length, or the literal would end there.
    for (const Case& c : std::vector<Case>{
             {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"/abs", false}, {"a\\b", false},
             {std::string("a\0b", 3), false}, {"tab\there", false}, {"line\n", false}, {"del\x7f", false},
             {"c1\xc2\x85", false}, {"c1\xc2\x9f", false},
             {"...", true}, {".hidden", true}, {"with spaces", true}, {std::string(200, 'x'), true},
             {"\xc2\xa0nbsp", true}, {"é", true}, {"Demo!", true},
         }) {
        EXPECT_EQ(is_addressable_song_name(c.name), c.addressable) << c.name;
        // No registry exists here, so an accepted name leads straight to its folder under the
        // root.
        auto r = resolve_song_studio(root_, index_, c.name);
        if (c.addressable) {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(*r, root_ / c.name / "studio");
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind, "session");
            EXPECT_EQ(r.error().key, "session.invalid_name");
            EXPECT_EQ(json::to_compact(r.error().params), R"({"what":"song","name":)" + jstr(c.name) + "}");
        }
    }
}

TEST_F(SongAddress, TheRegistryNamesFoldersAnywhere) {
    struct Case {
        std::string registry;  // empty: no file
        fs::path studio;
    };
    // A registry that is no object, is cut short or holds a number for the song acts as if it had
    // no entry, and the folder under the root is used. An entry that is text is taken as written:
    // a relative one is not joined to the root.
    for (const Case& c : std::vector<Case>{
             {"", root_ / "Demo" / "studio"},
             {"[1,2]", root_ / "Demo" / "studio"},
             {"{\"Demo\": ", root_ / "Demo" / "studio"},
             {R"({"Demo": 5})", root_ / "Demo" / "studio"},
             {R"({"Other": "/x", "Demo": "D:/Songs/Demo"})", fs::path("D:/Songs/Demo") / "studio"},
             {R"({"Demo": "relative/Demo"})", fs::path("relative/Demo") / "studio"},
         }) {
        // Each case starts without a file, otherwise the registry of the case before would still
        // answer.
        fs::remove(index_);
        if (!c.registry.empty()) spit(index_, c.registry);
        EXPECT_EQ(resolve_song_studio(root_, index_, "Demo").value(), c.studio) << c.registry;
        if (!c.registry.empty()) {
            EXPECT_EQ(slurp(index_), c.registry);  // never repaired
        }
    }
}

TEST_F(RegistryFile, ReadsNeverFail) {
    // Text after a complete object spoils the whole file: the last case yields no entries,
    // although the object itself would parse.
    for (std::string_view text : {"", "[1]", "nul", "\"x\"", "{\"a\":1} x"}) {
        spit(index_, text);
        EXPECT_TRUE(read_json_object_file(index_).empty()) << text;
        EXPECT_FALSE(registry_get(index_, "a")) << text;
    }
    EXPECT_TRUE(read_json_object_file(root_ / "missing.json").empty());
    spit(index_, R"({"a": "/songs/a", "b": 7})");
    EXPECT_EQ(registry_get(index_, "a").value(), "/songs/a");
    EXPECT_FALSE(registry_get(index_, "b"));  // not a folder text
}

TEST_F(RegistryFile, SetAndRemoveKeepTheOrderRules) {
    // The first set finds no file and creates it, unlike a file that exists but is empty, which is
    // refused further down.
    ASSERT_TRUE(registry_set(index_, "one", "/s/1"));
    ASSERT_TRUE(registry_set(index_, "two", "/s/2"));
    ASSERT_TRUE(registry_set(index_, "three", "/s/3"));
    ASSERT_TRUE(registry_set(index_, "two", "/s/2b"));  // in place
    // The file is indented by two spaces and has no newline at the end.
    EXPECT_EQ(slurp(index_), "{\n  \"one\": \"/s/1\",\n  \"two\": \"/s/2b\",\n  \"three\": \"/s/3\"\n}");
    ASSERT_TRUE(registry_remove(index_, "one"));  // the last entry takes its place
    EXPECT_EQ(slurp(index_), "{\n  \"three\": \"/s/3\",\n  \"two\": \"/s/2b\"\n}");

    // No entry: the file is not rewritten, not even reformatted.
    spit(index_, R"({"three":"/s/3",  "keep": [1]})");
    // Removing a name that is not there is a success, not an error.
    ASSERT_TRUE(registry_remove(index_, "nobody"));
    EXPECT_EQ(slurp(index_), R"({"three":"/s/3",  "keep": [1]})");
    // Entries of any value are kept on rewrite.
    ASSERT_TRUE(registry_set(index_, "four", "/s/4"));
    EXPECT_EQ(slurp(index_), "{\n  \"three\": \"/s/3\",\n  \"keep\": [\n    1\n  ],\n  \"four\": \"/s/4\"\n}");
    // The lock is a separate hidden file next to the registry, and it stays after the work is
    // done.
    EXPECT_TRUE(fs::exists(root_ / ".projects.json.lock"));
}

TEST_F(RegistryFile, OnlyAProjectsJsonThatReadsIsChanged) {
    // The file name has to match exactly; another stem, an added suffix or a missing extension is
    // refused for both setting and removing, and the file keeps its content.
    for (const fs::path& other : {root_ / "notes.json", root_ / "projects.json.bak", root_ / "projects"}) {
        spit(other, R"({"a": "/s/a"})");
        auto set = registry_set(other, "b", "/s/b");
        ASSERT_FALSE(set) << other;
        EXPECT_EQ(set.error().message, other.string() + ": a project registry must be named projects.json");
        auto removed = registry_remove(other, "a");
        ASSERT_FALSE(removed) << other;
        EXPECT_EQ(slurp(other), R"({"a": "/s/a"})");
    }
    // Setting would have to rewrite the file and lose whatever is in it, so it is refused. An
    // empty file counts as damaged too.
    for (std::string_view damaged : {"", "[]", "{\"a\": ", "null"}) {
        spit(index_, damaged);
        auto set = registry_set(index_, "b", "/s/b");
        ASSERT_FALSE(set) << damaged;
        EXPECT_EQ(set.error().message, index_.string() + ": the project registry is not a JSON object");
        EXPECT_EQ(slurp(index_), damaged);
        EXPECT_TRUE(registry_remove(index_, "a"));  // nothing to remove there
        EXPECT_EQ(slurp(index_), damaged);
    }
    // The folder of a registry is never created.
    auto set = registry_set(root_ / "none" / "projects.json", "a", "/s/a");
    ASSERT_FALSE(set);
    EXPECT_FALSE(fs::exists(root_ / "none"));
}

// Each set reads the whole file, changes it and writes it back, so without a lock around all three
// steps one thread could overwrite another's entry. All 8 * 20 = 160 names differ, so a lower
// count means a lost update.
TEST_F(RegistryFile, ThreadsSettingAtOnceLoseNothing) {
    constexpr int kThreads = 8, kEach = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(registry_set(index_, name, "/s/" + name));
            }
        });
    // The file is counted only after every thread has finished writing.
    for (auto& th : threads) th.join();
    EXPECT_EQ(read_json_object_file(index_).size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(EditBySong, NoStudioRootFailsEveryRequest) {
    // Even requests that name no song need the root: listing and creating fail the same way as
    // reading one song. This is an error and not a refusal inside an answer.
    for (std::string_view r : {R"({"song":"Demo","edit":{"family":"read","what":"session"}})",
                               R"({"edit":{"family":"read","what":"songs"}})",
                               R"({"edit":{"family":"song","op":"create","name":"Demo","bpm":120,"sample_rate":48000}})"})
        EXPECT_EQ(by_song(r, false), "error: engine root not configured (CORVANE_ENGINE_ROOT)") << r;
    EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(EditBySong, AddressingAndMissingSongs) {
    const std::string invalid = R"({"changed":false,"refused":{"kind":"session","key":"session.invalid_name",)"
                                R"("params":{"what":"song","name":""}},"detail":null})";
    // A request without a song is treated as one with an empty name, for reads and edits alike.
    EXPECT_EQ(by_song(R"({"edit":{"family":"read","what":"session"}})"), invalid);
    EXPECT_EQ(by_song(R"({"edit":{"family":"tracks","op":"remove","name":"a"}})"), invalid);
    EXPECT_EQ(by_song(R"({"song":"../x","edit":{"family":"read","what":"session"}})"),
              R"({"changed":false,"refused":{"kind":"session","key":"session.invalid_name",)"
              R"("params":{"what":"song","name":"../x"}},"detail":null})");
    // The name is valid but leads to no song, so the refusal is of kind missing instead of an
    // invalid name.
    EXPECT_EQ(by_song(R"({"song":"Demo","edit":{"family":"read","what":"session"}})"),
              R"({"changed":false,"refused":{"kind":"missing","key":"session.song_unknown","params":{"song":"Demo"}},"detail":null})");
    EXPECT_TRUE(fs::is_empty(root_));  // nothing was locked or created
}

// A name no folder can carry is refused as a name before anything is locked
// or made; the registry may still name a folder for it.
TEST_F(EditBySong, NamesTooLongForAFolderAreRefused) {
    // Tests both sides of the limit: a name of exactly kLongestFolderName characters resolves, one
    // of 300 is refused.
    const std::string longest(kLongestFolderName, 'x'), name(300, 'x');
    EXPECT_TRUE(resolve_song_studio(root_, index_, longest));
    const std::string refused = R"({"changed":false,"refused":{"kind":"session","key":"session.invalid_name",)"
                                R"("params":{"what":"song","name":")" + name + R"("}},"detail":null})";
    // The refusal must be the same for a read, a track edit and a creation with or without a
    // location, so the name is checked ahead of the work each of them does.
    for (const std::string& edit : std::vector<std::string>{
             R"({"family":"read","what":"session"})",
             R"({"family":"tracks","op":"add","name":"A"})",
             R"({"family":"song","op":"create","name":")" + name + R"(","bpm":120,"sample_rate":48000})",
             R"({"family":"song","op":"create","name":")" + name +
                 R"(","bpm":120,"sample_rate":48000,"location":"Elsewhere"})",
         })
        EXPECT_EQ(by_song(R"({"song":")" + name + R"(","edit":)" + edit + "}"), refused) << edit;
    // No registry entry is written for this song; it is found by its folder under the root.
    spit(root_ / "Old" / "studio" / "session.json", R"({"bpm":100,"tracks":[]})");
    // Here the addressed song is fine and the name of the copy is too long, so the refusal names
    // the copy.
    EXPECT_EQ(by_song(R"({"song":"Old","edit":{"family":"song","op":"duplicate","name":")" + name +
                      R"(","source":""}})"),
              refused);
    // Only the song made by hand may be in the root: no lock file, registry or half-made folder.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root_), {}), std::vector<fs::path>{root_ / "Old"});

    spit(index_, R"({")" + name + R"(": )" + jstr((root_ / "Short").string()) + "}");
    // The entry is looked up before the length matters, because the long name itself never becomes
    // a folder here.
    EXPECT_EQ(resolve_song_studio(root_, index_, name).value(), root_ / "Short" / "studio");
}

TEST_F(EditBySong, CreateRegistersUnderTheRootOrTheLocation) {
    const std::string changed = R"({"changed":true,"refused":null,"detail":null})";
    // Creation needs no song in the request; the name comes from the edit.
    EXPECT_EQ(by_song(R"({"edit":{"family":"song","op":"create","name":"New","bpm":120,"sample_rate":48000}})"),
              changed);
    EXPECT_TRUE(fs::exists(root_ / "New" / "studio" / "session.json"));
    // A relative location is joined to the root, and the song gets a folder of its own inside it.
    EXPECT_EQ(by_song(R"({"edit":{"family":"song","op":"create","name":"Far","bpm":120,"sample_rate":48000,)"
                      R"("location":"Elsewhere"}})"),
              changed);
    EXPECT_TRUE(fs::exists(root_ / "Elsewhere" / "Far" / "studio" / "session.json"));
    // The registry keeps the song folder without its studio part, in order of creation.
    EXPECT_EQ(slurp(index_), "{\n  \"New\": " + jstr((root_ / "New").string()) + ",\n  \"Far\": " +
                                 jstr((root_ / "Elsewhere" / "Far").string()) + "\n}");
    // Found again through the registry.
    EXPECT_EQ(by_song(R"({"song":"Far","edit":{"family":"read","what":"counts"}})"),
              R"({"changed":false,"refused":null,"detail":{"undo":0,"redo":0}})");
    // The index repeats the registry in its own order, New then Far, while the found list gives
    // Far first, although it lies one folder deeper.
    EXPECT_EQ(by_song(R"({"edit":{"family":"read","what":"songs"}})"),
              R"({"changed":false,"refused":null,"detail":{"index":)" +
                  json::to_compact(*json::parse(slurp(index_))) + R"(,"found":["Far","New"]}})");
}

TEST_F(EditBySong, DuplicateReadsTheSongAndWritesTheCopy) {
    spit(root_ / "Old" / "studio" / "session.json", R"({"bpm":100,"tracks":[{"name":"A","takes":[1]}]})");
    // The empty source is filled in from the addressed song; the last request of this test shows
    // what happens when there is none to take it from.
    EXPECT_EQ(by_song(R"({"song":"Old","edit":{"family":"song","op":"duplicate","name":"Copy","source":""}})"),
              R"({"changed":true,"refused":null,"detail":null})");
    auto copy = json::parse(slurp(root_ / "Copy" / "studio" / "session.json"));
    ASSERT_TRUE(copy);
    // The copy keeps the track and its name but not the takes, and gains an empty clip list the
    // original did not have.
    EXPECT_EQ(json::to_compact(*copy->get("tracks")), R"([{"name":"A","takes":[],"clips":[]}])");
    EXPECT_FALSE(fs::exists(index_));  // registered only when asked
    // An empty source without a song stays empty, and fails to read.
    auto r = by_song(R"({"edit":{"family":"song","op":"duplicate","name":"Copy2","source":""}})");
    EXPECT_EQ(r, "error: session.json: No such file or directory");
}

TEST_F(EditBySong, DeleteCompletesRootAndRegistry) {
    ASSERT_EQ(by_song(R"({"edit":{"family":"song","op":"create","name":"Gone","bpm":120,"sample_rate":48000}})"),
              R"({"changed":true,"refused":null,"detail":null})");
    // The empty index and root are filled with the studio's own; the checks below show that both
    // the folder and the registry entry are gone.
    EXPECT_EQ(by_song(R"({"edit":{"family":"song","op":"delete","name":"Gone","index":"","root":""}})"),
              R"({"changed":true,"refused":null,"detail":null})");
    EXPECT_FALSE(fs::exists(root_ / "Gone"));
    // The registry file itself stays, as an empty object that later sets can extend.
    EXPECT_EQ(slurp(index_), "{}");
}

TEST_F(EditBySong, ExportCheckRootIsTheStudioRoot) {
    spit(root_ / "Demo" / "studio" / "session.json", R"({"name":"Demo"})");
    // Four bytes are no complete WAV file, yet the path is reported as existing. The empty root in
    // the request becomes the studio root, and the relative destination is resolved against it.
    spit(root_ / "mixes" / "Demo_mix.wav", "RIFF");
    EXPECT_EQ(by_song(R"({"song":"Demo","edit":{"family":"read","what":"export_check","root":"","destination":"mixes"}})"),
              R"({"changed":false,"refused":null,"detail":{"existing":[)" +
                  jstr((root_ / "mixes" / "Demo_mix.wav").string()) + "]}}");
}

}  // namespace
}  // namespace plevik
