/*
 * Checks the functions that answer read requests without changing a song: drum notes laid on a
 * step grid, the source a warped clip stands for, the folder an export goes to, and the listings
 * of kits and songs. The grid and warp tests run from JSON texts alone, while the others build a
 * folder tree under the system's temporary folder, named after the process id, and remove it at
 * the end. Much of the checking is about input that is absent, malformed or on a limit, because
 * these reads fall back to defaults or leave an entry out instead of failing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "application/plevik/reads/info.hpp"
#include "application/plevik/reads/kits.hpp"
#include "application/plevik/reads/read.hpp"
#include "application/plevik/warp/warp.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik::read {
namespace {

namespace fs = std::filesystem;

json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

TEST(DrumGridCells, OnlyDrumNotesOnTheGrid) {
    struct Case {
        std::string notes;
        std::int64_t steps_per_beat;
        std::string cells;  // sound@step:velocity
    };
    // Flattens the cells in the order they were returned, so the comparison checks order as well
    // as content.
    auto text = [](const std::vector<DrumCell>& cells) {
        std::string s;
        for (const DrumCell& c : cells)
            s += (s.empty() ? "" : " ") + std::string(c.sound) + "@" + std::to_string(c.step) + ":" +
                 std::to_string(c.velocity);
        return s;
    };
    // A note's step is start_beat * steps_per_beat, and it counts only when that lies within 1e-6
    // of a whole number: 0.25 * 4 is step 1, but 0.25 * 2 is 0.5 and drops out, as does 0.50001 *
    // 4 = 2.00004. Cells are sorted by step, and on a shared step crash precedes ride although the
    // notes list ride first. Steps per beat are used as given: 0 puts beat 3 on step 0, and -2
    // puts it on -6. Entries that are not objects are skipped.
    for (const Case& c : std::vector<Case>{
             {R"([{"channel":9,"start_beat":0,"pitch":36,"velocity":100}])", 4, "kick@0:100"},
             {R"([{"start_beat":0,"pitch":36,"velocity":100}])", 4, ""},  // channel 0 by default
             {R"([{"channel":9,"start_beat":0.25,"pitch":38}])", 4, "snare@1:100"},       // velocity defaults to 100
             {R"([{"channel":9,"start_beat":0.25,"pitch":38}])", 2, ""},                  // between steps
             {R"([{"channel":9,"start_beat":0.5000000001,"pitch":42}])", 4, "closed_hat@2:100"},  // within 1e-6
             {R"([{"channel":9,"start_beat":0.50001,"pitch":42}])", 4, ""},
             {R"([{"channel":9,"start_beat":1,"pitch":60},{"channel":9,"start_beat":1}])", 4, ""},   // not drums (60 by default)
             {R"([{"channel":9,"start_beat":1,"pitch":36.0}])", 4, ""},                   // a fractional pitch counts as absent
             {R"([{"channel":9,"start_beat":2,"pitch":51},{"channel":9,"start_beat":2,"pitch":49},{"channel":9,"start_beat":1,"pitch":37}])", 1,
              "rimshot@1:100 crash@2:100 ride@2:100"},
             {R"([{"channel":9,"start_beat":-1,"pitch":39,"velocity":-5}])", 4, "clap@-4:-5"},
             {R"([{"channel":9,"start_beat":3,"pitch":36}])", 0, "kick@0:100"},
             {R"([{"channel":9,"start_beat":3,"pitch":36}])", -2, "kick@-6:100"},
             {R"([7,"x",{"channel":9,"pitch":36}])", 4, "kick@0:100"},  // a note of defaults sits at 0
         }) {
        const json::Value notes = parsed(c.notes);
        EXPECT_EQ(text(drum_grid_cells(clip_notes(notes.as_array()), c.steps_per_beat)), c.cells)
            << c.notes << " " << c.steps_per_beat;
    }
    // Pins the table's size and both ends, from crash down to the kick's pitch 36.
    ASSERT_EQ(kDrumSounds.size(), 13u);
    EXPECT_EQ(kDrumSounds.front().sound, "crash");
    EXPECT_EQ(kDrumSounds.back().pitch, 36);
}

TEST(DrumGridCells, NoteRecordsAndRounding) {
    // The parsed document is a temporary that dies with this statement, so the records have to
    // hold their own values. The velocity is 2^64 - 1, too large for a signed 64-bit integer.
    const auto notes = clip_notes(parsed(R"([{"start_beat":1.5,"duration_beats":2,"pitch":-3,"velocity":18446744073709551615,"channel":2.0}])").as_array());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].start_beat, 1.5);
    EXPECT_EQ(notes[0].duration_beats, 2.0);
    EXPECT_EQ(notes[0].pitch, -3);       // a negative integer counts as given
    EXPECT_EQ(notes[0].velocity, 100);   // beyond 64 bits: absent
    EXPECT_EQ(notes[0].channel, 0);      // a fraction form: absent
    struct R {
        double x;
        std::int64_t r;
    };
    // Halves go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. NaN becomes 0 and values
    // out of range stop at the integer limits; a plain cast of either would be undefined
    // behaviour.
    for (const R& r : {R{2.5, 2}, R{3.5, 4}, R{-2.5, -2}, R{18.0, 18}, R{0.49, 0}, R{std::nan(""), 0}, R{1e300,
         std::numeric_limits<std::int64_t>::max()}, R{-1e300, std::numeric_limits<std::int64_t>::min()}}) {
        EXPECT_EQ(round_half_even_i64(r.x), r.r) << r.x;
    }
}

TEST(WarpSource, TheRecordReplacesTheClipsOwnSource) {
    struct Case {
        std::string clip;
        // Take index, start and duration in seconds.
        std::tuple<std::uint64_t, double, double> source;
    };
    const std::string warp = R"("warp":{"take":2,"start_s":1.5,"duration_s":2.0,"rendered_s":3.0})";
    // The warp record counts only while the clip still covers the whole rendered length: it starts
    // at 0 and its duration matches rendered_s. A duration of 3.0005 against 3.0 still matches,
    // but 3.01 does not, and neither does a start of 0.00001. A record with a negative take,
    // without start_s or of the wrong JSON type is ignored, and the clip's own values are used.
    for (const Case& c : std::vector<Case>{
             {R"({"take":1,"position_s":0,"start_s":0.25,"duration_s":3})", {1, 0.25, 3.0}},
             {R"({"take":1,"position_s":0})", {1, 0.0, 0.0}},
             {R"({"take":1,"position_s":0,"start_s":0,"duration_s":3.0005,)" + warp + "}", {2, 1.5, 2.0}},
             {R"({"take":1,"position_s":0,"start_s":0.00001,"duration_s":3,)" + warp + "}", {1, 0.00001, 3.0}},
             {R"({"take":1,"position_s":0,"start_s":0,"duration_s":3.01,)" + warp + "}", {1, 0.0, 3.01}},
             {R"({"take":1,"position_s":0,"start_s":0,"duration_s":3,"warp":{"take":-2,"start_s":1,"duration_s":2,"rendered_s":3}})",
              {1, 0.0, 3.0}},
             {R"({"take":1,"position_s":0,"start_s":0,"duration_s":3,"warp":{"take":2,"duration_s":2,"rendered_s":3}})",
              {1, 0.0, 3.0}},
             {R"({"take":1,"position_s":0,"start_s":0,"duration_s":3,"warp":[2]})", {1, 0.0, 3.0}},
         }) {
        auto clip = json::from_value<Clip>(parsed(c.clip));
        // Even a clip with a malformed warp record has to load; the bad record alone must not make
        // it unreadable.
        ASSERT_TRUE(clip) << c.clip;
        EXPECT_EQ(warp::warp_source(*clip), c.source) << c.clip;
    }
}

TEST(ExportPath, DestinationOrANewDatedFolder) {
    // The studio sits one level below the folder made for this process, so removing the parent
    // clears everything.
    const fs::path studio = fs::temp_directory_path() / ("export-" + std::to_string(::getpid())) / "studio";
    fs::remove_all(studio.parent_path());
    // An absolute destination is kept, a relative one is joined to the root passed as second
    // argument.
    EXPECT_EQ(info::resolve_export_path(studio, "/root", std::string("/abs/out")), fs::path("/abs/out"));
    EXPECT_EQ(info::resolve_export_path(studio, "/root", std::string("rel/out")), fs::path("/root/rel/out"));
    const char* home = std::getenv("HOME");
    // Without a usable HOME there is no expected value to compare with, so the case is skipped.
    if (home && *home) {
        EXPECT_EQ(info::resolve_export_path(studio, "/root", std::string("~/mixes")), fs::path(home) / "mixes");
    }
    // The home folder is meant only by a tilde followed by a slash; otherwise the tilde is part of
    // an ordinary relative name.
    EXPECT_EQ(info::resolve_export_path(studio, "/root", std::string("~x")), fs::path("/root/~x"));

    // The tree was cleared above, so no stamp is taken yet and the name is the bare 14 digits,
    // without a counter.
    const fs::path dated = info::resolve_export_path(studio, "/root", std::nullopt);
    EXPECT_EQ(dated.parent_path(), studio / "export");
    const std::string stamp = dated.filename().string();
    ASSERT_EQ(stamp.size(), 14u);
    EXPECT_TRUE(std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; }));
    // An empty destination is treated like none at all.
    EXPECT_EQ(info::resolve_export_path(studio, "/root", std::string("")).parent_path(), studio / "export");
    // Taken stamps get a counter; nothing is created.
    fs::create_directories(studio / "export" / stamp);
    // With the bare stamp and _2 both taken, the next free name is _3; the counter starts at 2.
    fs::create_directories(studio / "export" / (stamp + "_2"));
    const fs::path next = info::resolve_export_path(studio, "/root", std::nullopt);
    if (next.filename().string().substr(0, 14) == stamp) {  // the clock may have moved on meanwhile
        EXPECT_EQ(next.filename().string(), stamp + "_3");
    }
    EXPECT_FALSE(fs::exists(next));
    fs::remove_all(studio.parent_path());
}

TEST(KitManifest, EntriesAndListing) {
    EXPECT_EQ(json::to_compact(json::Value(kits::kit_entries_json({{"drums", 12}, {"perc", 0}}))),
              R"([{"name":"drums","path":"sampler:kits/drums","samples":12},)"
              R"({"name":"perc","path":"sampler:kits/perc","samples":0}])");
    const fs::path studio = fs::temp_directory_path() / ("kits-" + std::to_string(::getpid()));
    fs::remove_all(studio);
    // Created out of order to show that the listing sorts by byte value, with capitals first: B,
    // a, b. This needs a file system that tells b from B.
    for (const char* kit : {"b", "B", "a"}) {
        fs::create_directories(studio / "kits" / kit);
        // The sample file k.wav is never written, so the count of 1 comes from the manifest's
        // notes and not from files on disk.
        std::ofstream(studio / "kits" / kit / "kit.json") << R"({"notes":{"36":"k.wav"}})";
    }
    // The byte 0xFF cannot occur in UTF-8, so this name has no valid JSON form; the kit is left
    // out of the listing below although its manifest is sound.
    fs::create_directories(studio / "kits" / "bad\xff");
    std::ofstream(studio / "kits" / "bad\xff" / "kit.json") << R"({"notes":{"36":"k.wav"}})";
    EXPECT_EQ(json::to_compact(kits::list_kits(studio)),
              R"({"kits":[{"name":"B","path":"sampler:kits/B","samples":1},{"name":"a","path":"sampler:kits/a","samples":1},)"
              R"({"name":"b","path":"sampler:kits/b","samples":1}]})");
    fs::remove_all(studio);
}

TEST(SongListing, RootAndRegistry) {
    const fs::path root = fs::temp_directory_path() / ("listing-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* song : {"Beta", "alpha"}) {
        fs::create_directories(root / song / "studio");
        std::ofstream(root / song / "studio" / "session.json") << "{}";
    }
    // A folder without a session and a loose file in the root must both stay out of the listing.
    fs::create_directories(root / "Gamma");
    std::ofstream(root / "loose.txt") << "x";
    EXPECT_EQ(capture::find_song_session(root).size(), 2u);
    // Sorted by byte value, so Beta comes before alpha. The empty registry path gives an empty
    // index.
    EXPECT_EQ(json::to_compact(list_songs(root.string(), "")), R"({"index":{},"found":["Beta","alpha"]})");
    EXPECT_EQ(json::to_compact(list_songs("", "")), R"({"index":{},"found":[]})");
    // A root and a registry that do not exist give empty results, not an error.
    EXPECT_EQ(json::to_compact(list_songs((root / "none").string(), (root / "none.json").string())),
              R"({"index":{},"found":[]})");
    fs::remove_all(root);
}

}  // namespace
}  // namespace plevik::read
