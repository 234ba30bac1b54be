/*
 * Checks the song helpers that work without a running edit: building a new session document,
 * labelling edits for people, emptying tracks of their takes and clips, comparing paths and
 * removing a song folder. The document tests compare compact JSON text, so key order and number
 * format count as well. The folder tests work on real files and links below a temporary directory
 * that the fixture makes before each test and removes after it.
 */
#include "application/plevik/songs/song.hpp"
#include "application/plevik/tracks/track_helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik {
namespace {

namespace fs = std::filesystem;

// Text that does not parse is recorded as a failure and gives a default value, so the caller can
// go on.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// Creates the folders above the file as needed. The stream is a temporary, so the text is flushed
// and the file closed before the function returns.
void touch(const fs::path& p, std::string_view text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

class SongFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() / ("song-folder-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run that ended early may have left under the same name.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST(SongDocument, KeysInTheirOrderAndTempoRange) {
    auto doc = song::new_session_document("Demo", 120, 48000, "4/4", "");
    ASSERT_TRUE(doc);
    // The tempo goes in as 120 and is stored as 120.0, while the sample rate stays an integer.
    EXPECT_EQ(json::to_compact(*doc),
              R"({"version":2,"name":"Demo","bpm":120.0,"sr":48000,"markers":[],"tracks":[],"time_signature":"4/4",)"
              R"("key":"","master_gain_db":0.0,"master_inserts":[],"auto_fade_in_ms":10.0,"auto_fade_out_ms":10.0})");
    // Only the tempo is limited; a sample rate of -1 is stored as given.
    EXPECT_EQ(json::to_compact(*song::new_session_document("x", 20, -1, "7/8", "Am")->get("sr")), "-1");
    struct Case {
        double bpm;
        bool accepted;
    };
    // Both ends, 20 and 400, are accepted, and the values just outside are refused.
    for (const Case& c : {Case{20, true}, Case{400, true}, Case{19.999, false}, Case{400.001, false}, Case{-1, false}}) {
        auto d = song::new_session_document("x", c.bpm, 48000, "4/4", "");
        EXPECT_EQ(d.has_value(), c.accepted) << c.bpm;
        if (!d) {
            // The error carries a message key and the refused tempo as a parameter instead of a
            // finished sentence.
            EXPECT_EQ(d.error().key, "session.bpm_out_of_range");
            EXPECT_EQ(json::to_compact(d.error().params), "{\"bpm\":" + json::to_compact(json::Value(c.bpm)) + "}");
        }
    }
}

TEST(SongDocument, Labels) {
    struct Case {
        SongEdit edit;
        std::string label;
    };
    // A duplicate is labelled with its new name only, not its source, and a replace has no name to
    // show.
    for (const Case& c : std::vector<Case>{
             {SongEdit{SongEdit::Create{"Demo", 120, 48000, std::nullopt, std::nullopt}}, "create (Demo)"},
             {SongEdit{SongEdit::Duplicate{"Copy", "/s", std::nullopt}}, "duplicate as Copy"},
             {SongEdit{SongEdit::Replace{json::Value()}}, "replace"},
             {SongEdit{SongEdit::Delete{"Old", "", ""}}, "delete (Old)"},
         }) {
        EXPECT_EQ(song::describe_song_edit(c.edit), c.label);
    }
}

TEST(SongDocument, StrippedTracks) {
    json::Array out;
    // Existing "clips" and "takes" are emptied where they stand, and missing ones are added at the
    // end, takes first. A "clips" that is no array becomes an empty one, and an element that is no
    // object, like 3, passes through.
    strip_takes_and_clips(parsed(R"([{"name":"A","clips":[1],"x":1,"takes":[2]},{"name":"B"},{"clips":"x"},3])").as_array(),
                          out);
    EXPECT_EQ(json::to_compact(json::Value(out)),
              R"([{"name":"A","clips":[],"x":1,"takes":[]},{"name":"B","takes":[],"clips":[]},{"clips":[],"takes":[]},3])");
}

TEST_F(SongFolder, SamePathResolvesLinksAndDots) {
    fs::create_directories(root_ / "a" / "b");
    fs::create_directory_symlink(root_ / "a", root_ / "link");
    // The same folder reached directly and through the link.
    EXPECT_TRUE(same_path(root_ / "a" / "b", root_ / "link" / "b"));
    EXPECT_TRUE(same_path(root_ / "a" / "b" / "..", root_ / "a"));
    EXPECT_FALSE(same_path(root_ / "a", root_ / "a" / "b"));
    EXPECT_FALSE(same_path(root_ / "missing", root_ / "missing"));  // cannot be canonicalised
}

TEST_F(SongFolder, RemovalIsDepthFirstAndKeepsToTheFolder) {
    const fs::path song = root_ / "Demo";
    touch(song / "studio" / "session.json", "{}");
    touch(song / "studio" / ".session.lock", "");
    // A nested folder can only be removed once it is empty, so its content has to go first.
    touch(song / "studio" / "takes" / "deep" / "a.wav");
    touch(song / "notes.txt");
    touch(root_ / "outside" / "keep.txt", "keep");
    // Links to a folder, to a file and to nothing: each must be removed itself, without following
    // it to its target.
    fs::create_directory_symlink(root_ / "outside", song / "studio" / "outside-dir");
    fs::create_symlink(root_ / "outside" / "keep.txt", song / "keep-link");
    fs::create_symlink(root_ / "nowhere", song / "dangling");
    ASSERT_TRUE(remove_song_folder(song));
    // symlink_status does not follow a link, so a link left in place of the folder would show here
    // as well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(song)));
    EXPECT_EQ(std::ifstream(root_ / "outside" / "keep.txt").rdbuf() != nullptr, true);
    EXPECT_TRUE(fs::exists(root_ / "outside" / "keep.txt"));
}

TEST_F(SongFolder, RemovalFailures) {
    auto missing = remove_song_folder(root_ / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");  // the listing's own error
    touch(root_ / "target" / "a.txt");
    // When the song folder is itself a link, removal is refused and the target keeps its files.
    fs::create_directory_symlink(root_ / "target", root_ / "link");
    auto through_link = remove_song_folder(root_ / "link");
    ASSERT_FALSE(through_link);
    EXPECT_TRUE(fs::exists(root_ / "target" / "a.txt"));
    // The path is put before the message, and the kind of the error survives, so callers can still
    // test for not_found.
    auto e = path_error("/x/y", session_store::os_error(ENOENT));
    EXPECT_EQ(e.message, "/x/y: No such file or directory");
    EXPECT_EQ(e.kind, session_store::IoKind::not_found);
}

}  // namespace
}  // namespace plevik
