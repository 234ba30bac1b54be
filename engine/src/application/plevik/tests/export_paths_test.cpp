// Dates as text, digit filters, export folders (resolved and claimed) and the
// grid snapping of recorded notes.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "application/plevik/reads/info.hpp"
#include "testing/support.hpp"

namespace fs = std::filesystem;

namespace plevik::info {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// The range runs from year 1, which lies before the epoch and needs negative seconds, to the last
// second of year 9999. Years are padded to four digits, so the digits of each date make 14
// characters.
TEST(FormatDatetime, FarDatesAndTheirDigits) {
    struct Case {
        std::int64_t s;
        std::string text;
        std::string digits;
    };
    for (const Case& c : std::vector<Case>{
             {0, "1970-01-01T00:00:00Z", "19700101000000"},
             {1709647629, "2024-03-05T14:07:09Z", "20240305140709"},
             {4107542399, "2100-02-28T23:59:59Z", "21000228235959"},
             {253402300799, "9999-12-31T23:59:59Z", "99991231235959"},
             {-62135596800, "0001-01-01T00:00:00Z", "00010101000000"},
         }) {
        EXPECT_EQ(format_datetime(c.s), c.text) << c.s;
        EXPECT_EQ(digits_only(format_datetime(c.s)), c.digits) << c.s;
    }
}

TEST(DigitsOnly, KeepsAsciiDigitsInOrder) {
    // Two of the literals are split on purpose: joined, "\xa8" would take the 7 into its hex
    // escape and "\0" the 2 into its octal one. The explicit length 3 keeps the zero byte, which
    // would otherwise end the string after the 4.
    for (const auto& [text, digits] : std::vector<std::pair<std::string, std::string>>{
             {"", ""},
             {"abc", ""},
             {"a1b2c3", "123"},
             {"0-9 ~/_", "09"},
             {"\xd9\xa3\xe0\xa5\xa8" "7", "7"},  // Arabic-Indic and Devanagari digits are dropped
             {std::string("4\0" "2", 3), "42"},
         }) {
        EXPECT_EQ(digits_only(text), digits) << text;
    }
}

// Gives each test a fresh folder with a studio in it but no export folder. HOME points at a path
// that is set but not created, so a test can tell whether a call made it.
class ExportFolders : public ::testing::Test {
protected:
    void SetUp() override {
        studio_ = dir_.path() / "song" / "studio";
        fs::create_directories(studio_);
        env_.set("HOME", (dir_.path() / "home").string());
    }
    TempDir dir_{"corvane-export"};
    ScopedEnv env_;
    fs::path studio_;
};

TEST_F(ExportFolders, GivenDestinations) {
    const fs::path home = dir_.path() / "home";
    struct Case {
        std::string destination;
        fs::path path;
    };
    // Relative destinations are joined to the second argument, here "/root". A tilde counts only
    // as the first character with a slash right after it. Paths compare element by element, so
    // "~/" must keep its trailing slash and "./~/x" its leading dot.
    for (const Case& c : std::vector<Case>{
             {"/abs/out", "/abs/out"},
             {"rel/out", "/root/rel/out"},
             {"~/mixes/a", home / "mixes/a"},
             {"~/", home / ""},
             {"~\\mixes", "/root/~\\mixes"},  // only a forward slash follows the tilde
             {"~x", "/root/~x"},
             {"./~/x", "/root/./~/x"},
         }) {
        EXPECT_EQ(resolve_export_path(studio_, "/root", c.destination), c.path) << c.destination;
    }
    EXPECT_FALSE(fs::exists(home));  // nothing is created
}

TEST_F(ExportFolders, TheProfileFolderIsAnAbsoluteHomeElseThePasswordEntry) {
    // The fixture's HOME is absolute, so it wins over the password entry.
    EXPECT_EQ(resolve_export_path(studio_, "/songs", std::string("~/m")), dir_.path() / "home" / "m");
    // An empty or relative HOME counts as unset: the password entry's home
    // serves, and without one the "~/" stays literal.
    const passwd* entry = ::getpwuid(::getuid());
    // The expected path follows the same choice as the code under test, so it holds for whichever
    // user runs it. It is copied here because getpwuid may reuse its storage on a later call.
    const fs::path fallback = entry && entry->pw_dir && entry->pw_dir[0] == '/' ? fs::path(entry->pw_dir) / "m"
                                                                                : fs::path("/songs/~/m");
    for (const char* home : {"", "relative/home", "."}) {
        env_.set("HOME", home);
        EXPECT_EQ(resolve_export_path(studio_, "/songs", std::string("~/m")), fallback) << home;
    }
    env_.unset("HOME");
    EXPECT_EQ(resolve_export_path(studio_, "/songs", std::string("~/m")), fallback);
}

TEST_F(ExportFolders, TheDefaultIsTheFirstFreeDatedNameAndDanglingLinksCount) {
    // Resolving without a destination only proposes a name. The export folder does not exist yet
    // and is made by hand further down.
    const fs::path first = resolve_export_path(studio_, "/root", std::nullopt);
    EXPECT_EQ(first.parent_path(), studio_ / "export");
    const std::string stamp = first.filename().string();
    // The name is the date's digits: four for the year and two each for month, day, hour, minute
    // and second.
    ASSERT_EQ(stamp.size(), 14u);
    EXPECT_EQ(digits_only(stamp), stamp);
    // An empty destination means the same as none.
    EXPECT_EQ(resolve_export_path(studio_, "/root", std::string("")).parent_path(), studio_ / "export");
    fs::create_directories(studio_ / "export");
    // fs::exists follows links and would call this name free. The link itself occupies the name,
    // so the search has to move past it.
    fs::create_symlink(studio_ / "nowhere", studio_ / "export" / stamp);  // dangling
    testing_support::write_text(studio_ / "export" / (stamp + "_2"), "a file");
    const fs::path next = resolve_export_path(studio_, "/root", std::nullopt);
    // The clock may reach the next second between the two calls, and then the new stamp is free
    // without a suffix. Within the same second the link holds the plain name and the file holds
    // "_2", which leaves "_3".
    if (next.filename().string().substr(0, 14) == stamp) {  // still the same second
        EXPECT_EQ(next.filename(), stamp + "_3");
    }
    // Holds whether or not the second changed. symlink_status looks at the entry itself, so a
    // dangling link would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(next)));
}

TEST_F(ExportFolders, ConcurrentClaimsGetDistinctFolders) {
    // The threads start close together and will often compute the same stamp, so a name that looks
    // free may be taken before its folder is made. Each claim must still end with its own folder.
    constexpr int kClaims = 8;
    std::vector<std::string> got(kClaims);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClaims; ++i)
        threads.emplace_back([&, i] {
            // Each thread writes to its own element of a vector that is already full size, so no
            // lock is needed. A failed claim leaves its message there and then fails the folder
            // checks.
            auto p = claim_export_folder(studio_, "/root", std::nullopt);
            got[i] = p ? p->string() : "error: " + p.error();
        });
    for (auto& t : threads) t.join();
    const std::set<std::string> distinct(got.begin(), got.end());
    // Two claims that returned the same folder would merge in the set and make it smaller than 8.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kClaims));
    for (const std::string& p : got) {
        EXPECT_EQ(fs::path(p).parent_path(), studio_ / "export") << p;
        EXPECT_TRUE(fs::is_directory(p)) << p;
    }
    // A claim never takes a folder that exists.
    auto claimed = claim_export_folder(studio_, "/root", std::nullopt);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_FALSE(distinct.contains(claimed->string()));
    EXPECT_TRUE(fs::is_empty(*claimed));
}

TEST_F(ExportFolders, AClaimedDestinationIsCreatedWithItsParents) {
    // Unlike resolving, claiming creates the folder, along with the missing "out" and "out/deep"
    // above it.
    auto made = claim_export_folder(studio_, dir_.path().string(), std::string("out/deep/er"));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, dir_.path() / "out/deep/er");
    EXPECT_TRUE(fs::is_directory(*made));
    auto again = claim_export_folder(studio_, dir_.path().string(), std::string("out/deep/er"));
    EXPECT_TRUE(again);  // the user chose the place: an existing folder serves
    // The home folder does not exist before this call, so it is created as a parent too.
    auto home = claim_export_folder(studio_, "/root", std::string("~/renders"));
    ASSERT_TRUE(home) << home.error();
    EXPECT_TRUE(fs::is_directory(dir_.path() / "home" / "renders"));

    // A regular file stands where a parent folder would be needed, so nothing can be created below
    // it. The error has to name the path.
    testing_support::write_text(dir_.path() / "file", "x");
    auto blocked = claim_export_folder(studio_, dir_.path().string(), std::string("file/sub"));
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("file"), std::string::npos) << blocked.error();
    // The export folder of the song cannot be made: an error, not a loop.
    const fs::path no_studio = dir_.path() / "file" / "studio";
    auto none = claim_export_folder(no_studio, "/root", std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("export"), std::string::npos) << none.error();
}

TEST(SnapToGrid, NotesMoveToTheNearestLineOfTheSong) {
    struct Case {
        NoteGrid grid;
        double position_bar;
        double start;
        double snapped;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Lines are counted from the start of the song, then the result is turned back into beats from
    // the clip's start. With 4 beats to a bar, a clip at bar 1 and a note at 2.1, the note lies at
    // beat 6.1, the nearest bar line is 8, and 8 - 4 gives 4.0. At -2.5 it lies at 1.5, snaps to 0
    // and would land at -4 in the clip, so it is held at 0. With a step of 0.5, 0.25 is half a
    // step and rounds to 0, while 0.75 is one and a half and rounds to 2 steps, 1.0.
    for (const Case& c : std::vector<Case>{
             {NoteGrid::bar(), 1, 2.1, 4.0},
             {NoteGrid::bar(), 1, 1.9, 0.0},
             {NoteGrid::bar(), 1, -2.5, 0.0},  // before the clip's start
             {NoteGrid::bar(), 0.5, 1.0, 2.0},  // lines of the song, not of the clip
             {NoteGrid::step(0.5), 0, 0.25, 0.0},  // halves to even
             {NoteGrid::step(0.5), 0, 0.75, 1.0},
             {NoteGrid::step(0.25), 2, 3.1, 3.0},
             {NoteGrid::step(0.0), 0, 1.0, 0.0},  // no usable step: nothing is not a number
             {NoteGrid::step(0.5), 0, nan, 0.0},
         }) {
        const std::vector<RecordedNote> notes{{c.start, 0.5, 64, 90}};
        // Only the start may change. Duration, pitch, velocity, position and length come back as
        // given, even for a zero step or a start that is not a number.
        const SnappedNotes s = snap_to_grid(c.position_bar, 3.0, notes, c.grid, 4.0);
        ASSERT_EQ(s.notes.size(), 1u);
        EXPECT_DOUBLE_EQ(s.notes[0].start_beat, c.snapped) << c.position_bar << " " << c.start;
        EXPECT_EQ(s.notes[0].duration_beats, 0.5);
        EXPECT_EQ(s.notes[0].pitch, 64);
        EXPECT_EQ(s.notes[0].velocity, 90);
        EXPECT_EQ(s.recorded.size(), 1u);
        EXPECT_EQ(s.position_bar, c.position_bar);
        EXPECT_EQ(s.length_bars, 3.0);
    }
    const std::vector<RecordedNote> notes{{0.3, 1, 60, 100}, {1.7, 2, 62, 80}};
    // Without a grid the notes pass through untouched and `recorded` stays empty, so a filled
    // `recorded` means that snapping was applied.
    const SnappedNotes none = snap_to_grid(2, 1, notes, NoteGrid::none(), 4);
    EXPECT_EQ(none.notes, notes);
    EXPECT_TRUE(none.recorded.empty());
    // With a grid, `recorded` keeps the notes as played, while 0.3 moves to 0 and 1.7 to 2.
    const SnappedNotes bars = snap_to_grid(0, 1, notes, NoteGrid::step(1), 4);
    EXPECT_EQ(bars.recorded, notes);
    EXPECT_DOUBLE_EQ(bars.notes[0].start_beat, 0.0);
    EXPECT_DOUBLE_EQ(bars.notes[1].start_beat, 2.0);
}

}  // namespace
}  // namespace plevik::info
