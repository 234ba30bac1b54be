/*
 * Pins down the rules for editing a song's project settings and periods: which signature texts are
 * accepted, how an edit is labelled, how a tempo change moves clips, and where periods and the
 * song end. Most tests walk a table of cases and compare results as values or as compact JSON, so
 * key order and number form (6 against 6.0) count too. Document tests parse a text, wrap it with
 * its tempo map in an edit context and run one function on it. Only the song-end test touches the
 * disk, through a small WAV file it writes and removes itself.
 */
#include "application/plevik/songs/project.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "application/plevik/core/document.hpp"
#include "application/plevik/songs/periods.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik {
namespace {

namespace fs = std::filesystem;

// A parse failure is recorded without stopping the test, and the caller goes on with a default
// value, so later failures may only be follow-ups of this one.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// The document's own tempo map, or the constant one when it has none.
EditContext context(std::string_view doc, fs::path studio = {}) {
    json::Value d = parsed(doc);
    // The map has to be read from the document before the document is moved into the context
    // below.
    auto map = session_tempo_map(d);
    // At 120 beats a minute and 4 beats a bar, the fallback makes a bar last 2 s; the expected
    // numbers in the tests below build on that.
    return EditContext{map ? std::move(*map) : tempo::constant_tempo_map(120, 4), std::move(d), json::Value(),
                       std::move(studio)};
}

// A mono 16-bit WAV file header for frames at rate.
void write_wav(const fs::path& p, std::uint32_t frames, std::uint32_t rate) {
    // Appends the lowest byte first, as WAV requires on any host: 48000 is 0xBB80, so four bytes
    // come out as 80 BB 00 00.
    auto le = [](std::string& s, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string w = "RIFF";
    // The size counts what follows this field: 4 bytes of WAVE, 24 of format chunk and 8 of data
    // header make 36, plus two bytes a frame.
    le(w, 36 + frames * 2, 4);
    w += "WAVEfmt ";
    le(w, 16, 4);
    // Format tag 1 is plain PCM; the next field is the channel count.
    le(w, 1, 2);
    le(w, 1, 2);
    le(w, rate, 4);
    // Bytes per second, then bytes per frame; both follow from one channel of two bytes and must
    // agree with the 16 bits below.
    le(w, rate * 2, 4);
    le(w, 2, 2);
    le(w, 16, 2);
    w += "data";
    le(w, frames * 2, 4);
    w.append(frames * 2, '\0');
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read as soon as the helper returns.
    std::ofstream(p, std::ios::binary) << w;
}

TEST(StrictSignature, Texts) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::int64_t, std::int64_t>> parsed;
    };
    // An empty second member means the text is refused. The cases bracket the limits: numerators 1
    // and 16 pass while 0 and 17 fail, and denominators 2 and 16 pass while 1 and 32 fail. One
    // plus sign or leading zeros are fine on either side, but blanks, a minus or a number too
    // large for an integer are not.
    for (const Case& c : std::vector<Case>{
             {"4/4", std::pair{4, 4}}, {"7/8", std::pair{7, 8}}, {"+3/4", std::pair{3, 4}}, {"16/16", std::pair{16, 16}},
             {"1/2", std::pair{1, 2}}, {"3/+4", std::pair{3, 4}}, {"03/04", std::pair{3, 4}},
             {"17/4", {}}, {"0/4", {}}, {"-3/4", {}}, {"3/1", {}}, {"3/32", {}}, {"3/", {}}, {"/4", {}}, {"3 /4", {}},
             {" 3/4", {}}, {"3/4/4", {}}, {"three/4", {}}, {"++3/4", {}}, {"+-3/4", {}}, {"3\\4", {}}, {"", {}},
             {"99999999999999999999/4", {}},
         }) {
        EXPECT_EQ(project::parse_strict_signature(c.text), c.parsed) << c.text;
    }
    // The refusal hands back the text exactly as it was given.
    EXPECT_EQ(json::to_compact(project::check_time_signature("x/y").params), R"({"signature":"x/y"})");
}

TEST(ProjectLabels, ByOp) {
    struct Case {
        ProjectEdit edit;
        std::string label;
    };
    // Labels show whole doubles without a fraction and very small ones in exponent form. The new
    // end of 20 in the resize case does not appear in its label.
    for (const Case& c : std::vector<Case>{
             {ProjectEdit{ProjectEdit::Settings{}}, "settings"},
             {ProjectEdit{ProjectEdit::Marker{"add", "Chorus", 9.0}}, "marker add (Chorus)"},
             {ProjectEdit{ProjectEdit::Period{"resize", "Verse", std::nullopt, std::nullopt, 20.0}},
              "period resize (Verse)"},
             {ProjectEdit{ProjectEdit::Block{"move", 3, 5, 9, std::nullopt}}, "block move (3 \u2192 5 at 9)"},
             {ProjectEdit{ProjectEdit::Block{"duplicate", 4.5, 6.25, 1e-7, std::nullopt}},
              "block duplicate (4.5 \u2192 6.25 at 1e-07)"},
         }) {
        EXPECT_EQ(describe_project_edit(c.edit), c.label);
    }
}

// Times in seconds are scaled by new bar length over old, where a bar lasts numerator * 60 / bpm
// seconds. From the default 2 s, 60 bpm gives 4 s, so position 6 becomes 12; 6/8 at 120 gives 3 s,
// so 6 becomes 9. Going from 90 in 3/4 to 180 in 6/8 keeps 2 s, and the clip stays untouched down
// to its integer 6. A bpm that is not a number counts as 120, and a time that is not a number is
// left alone.
TEST(TempoSettings, BarLengthRatio) {
    struct Case {
        std::string doc;
        std::optional<double> bpm;
        std::optional<std::string> signature;
        std::string clip;  // position_s after
    };
    const std::string clip = R"("tracks":[{"clips":[{"position_s":6,"start_s":"x","fade_in_s":1.5}]}])";
    for (const Case& c : std::vector<Case>{
             {"{" + clip + "}", 60.0, std::nullopt, R"({"position_s":12.0,"start_s":"x","fade_in_s":3.0})"},
             {"{" + clip + "}", std::nullopt, "6/8", R"({"position_s":9.0,"start_s":"x","fade_in_s":2.25})"},
             {R"({"bpm":90,"time_signature":"3/4",)" + clip + "}", 180.0, "6/8", R"({"position_s":6,"start_s":"x","fade_in_s":1.5})"},
             {R"({"bpm":"fast",)" + clip + "}", 240.0, std::nullopt, R"({"position_s":3.0,"start_s":"x","fade_in_s":0.75})"},
         }) {
        EditContext ctx = context(c.doc);
        ASSERT_TRUE(project::apply_tempo_settings(ctx, c.bpm, c.signature).is_applied()) << c.doc;
        EXPECT_EQ(json::to_compact(ctx.document.get("tracks")->as_array()[0].get("clips")->as_array()[0]), c.clip)
            << c.doc;
    }
    // A stored numerator of 0 gives no bar length to follow: nothing is rescaled.
    EditContext ctx = context(R"({"time_signature":"0/4",)" + clip + "}");
    // With neither a tempo nor a signature there is nothing to change, so the edit does not count
    // as applied.
    ASSERT_FALSE(project::apply_tempo_settings(ctx, std::nullopt, std::nullopt).is_applied());
    ASSERT_TRUE(project::apply_tempo_settings(ctx, std::nullopt, std::string("4/4")).is_applied());
    EXPECT_EQ(json::to_compact(ctx.document.get("tracks")->as_array()[0].get("clips")->as_array()[0]),
              R"({"position_s":6,"start_s":"x","fade_in_s":1.5})");
}

// Spans keep the order of the markers. Without a numeric end, a period runs to the nearest bar
// strictly after its own, wherever that marker stands in the list: the first marker at 9 skips the
// other one at 9 and ends at 12.5. The last bar has nothing after it and stays open.
TEST(Periods, SpansAndImpliedEnds) {
    const json::Value markers = parsed(R"([{"bar":9},{"bar":1,"end":5},{"bar":"x"},{"bar":9,"end":"y"},{"bar":12.5}])");
    const auto spans = periods::period_spans(markers.as_array());
    ASSERT_EQ(spans.size(), 5u);
    EXPECT_EQ(spans[0].end, 12.5);
    EXPECT_FALSE(spans[0].explicit_end);
    EXPECT_EQ(spans[1].end, 5.0);
    EXPECT_TRUE(spans[1].explicit_end);
    EXPECT_EQ(spans[2].end, 1.0);  // a bar that is not a number counts as 0
    EXPECT_EQ(spans[3].end, 12.5);
    EXPECT_FALSE(spans[4].end);
}

TEST(Periods, SongEndBar) {
    const fs::path studio = fs::temp_directory_path() / ("song-end-" + std::to_string(::getpid()));
    fs::remove_all(studio);
    write_wav(studio / "takes" / "a.wav", 48000 * 10, 48000);  // 10 s
    struct Case {
        std::string doc;
        double end;
    };
    for (const Case& c : std::vector<Case>{
             {"{}", 2.0},
             {R"({"tracks":[{"clips":[{"take":0,"position_s":4,"duration_s":3}]}]})", 5.0},  // 7 s at 2 s a bar
             {R"({"bpm":60,"tracks":[{"clips":[{"take":0,"position_s":4,"duration_s":3}]}]})", 3.0},
             // Without a duration: the take file's length past the start.
             {R"({"tracks":[{"takes":[{"file":"takes/a.wav"}],"clips":[{"take":0,"position_s":1,"start_s":2}]}]})", 6.0},
             {R"({"tracks":[{"takes":[{"file":"takes/none.wav"}],"clips":[{"take":0,"position_s":9}]}]})", 6.0},
             {R"({"tracks":[{"clips":[{"take":"x"}]},{"midi_clips":[{"position_bar":13,"length_bars":3}]}]})", 17.0},
             {R"({"tracks":[{"midi_clips":[{"position_bar":2.2,"length_bars":"x"}]}]})", 4.0},
         }) {
        EditContext ctx = context(c.doc, studio);
        EXPECT_EQ(periods::song_end_bar(ctx), c.end) << c.doc;
    }
    fs::remove_all(studio);
}

TEST(Periods, NameAndRangeChecks) {
    // Trimming covers Unicode blanks such as U+3000, not just ASCII ones.
    EXPECT_EQ(periods::check_period_name("\u3000 Verse \t").value(), "Verse");
    const std::string forty(40, 'v');
    EXPECT_EQ(periods::check_period_name(forty).value(), forty);
    std::string accents;
    // The limit counts characters, not bytes: these 41 letters take 82 bytes in UTF-8 and are
    // reported as length 41.
    for (int i = 0; i < 41; ++i) accents += "é";
    auto long_name = periods::check_period_name(accents);
    ASSERT_FALSE(long_name);
    EXPECT_EQ(json::to_compact(long_name.error().params), R"({"length":41,"max":40})");
    // Bars start at 1 and the end may be left open.
    EXPECT_TRUE(periods::check_period_range(1, std::nullopt));
    EXPECT_EQ(periods::check_period_range(0.5, 3).error().key, "session.marker_before_start");
    EXPECT_EQ(json::to_compact(periods::check_period_range(4, 3).error().params), R"({"start":4.0,"end":3.0})");
    const json::Value list = parsed(R"([{"name":"A","bar":1,"end":5},{"name":7,"bar":5}])");
    EXPECT_TRUE(periods::check_overlap(list.as_array(), std::nullopt, 0.5, 1));  // touching
    // Bars 4 to 6 meet both periods; the first in the list is the one reported.
    EXPECT_EQ(json::to_compact(periods::check_overlap(list.as_array(), std::nullopt, 4, 6).error().params),
              R"({"period":"A"})");
    // Index 0 is left out of the comparison, as when a period is checked against the others. The
    // second one has no end, so it covers everything from bar 5, and its name is reported as the
    // number it is.
    EXPECT_EQ(json::to_compact(periods::check_overlap(list.as_array(), 0, 4, 6).error().params), R"({"period":7})");
    // Expects a refusal: with entry 1 left out, A still covers bars 1 to 5 and meets 2 to 5. The
    // conditional turns the failed check into a true value.
    EXPECT_TRUE(periods::check_overlap(list.as_array(), 1, 2, 5) ? false : true);
}

}  // namespace
}  // namespace plevik
