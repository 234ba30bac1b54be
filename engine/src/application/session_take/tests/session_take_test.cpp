/*
 * Runs the take-saving calls on throwaway songs and checks what lands on disk: the session
 * document, the wav files and the undo journal. Song makes a studio folder with one session.json,
 * pass builds a request for it, and capture writes a sine wav beside the studio, so a pistes
 * folder inside it comes from the calls under test. Some tests save a whole pass in one call;
 * others open a session, finish a take on it and commit it, in that order. At 120 BPM in 4/4 one
 * bar lasts 2 s, or 96000 frames.
 */
#include "application/session_take/session_take.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "adapters/history_journal.hpp"
#include "adapters/wav.hpp"
#include "application/session_take/midi_takes.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Frame positions below are multiples of this rate, so 3 * kRate reads as 3 s.
constexpr std::uint32_t kRate = 48000;
const tempo::TempoMap kMap = tempo::constant_tempo_map(120.0, 4);

json::Value parse(std::string_view text) { return *json::parse(text); }

struct Song {
    TempDir dir{"corvane-takes"};
    fs::path studio() const { return dir.path() / "studio"; }
    // In the default document Voix has an empty takes array while Gtr has no takes field, and
    // neither has clips, so saving a take must create what is absent.
    explicit Song(std::string_view doc = R"({"bpm":120,"tracks":[{"name":"Voix","takes":[]},{"name":"Gtr"}]})") {
        fs::create_directories(studio());
        testing_support::write_text(studio() / "session.json", doc);
    }
    json::Value doc() const { return parse(testing_support::read_all(studio() / "session.json")); }
    // The loaded journal is dereferenced unchecked, so call this once a step has been saved; the
    // test that expects no journal looks for its path instead.
    std::size_t undo_steps() const { return history_journal::load(studio())->undo.size(); }
    std::string text() const { return testing_support::read_all(studio() / "session.json"); }
};

// The request shared by the tests; each adds its own passage, segments or loop flag. The latency
// and the last of the four level words come back in the saved record that
// PunchPassWritesTwoTakesInOneStep reads.
session_take::Pass pass(const Song& song, std::string track = "Voix") {
    session_take::Pass p;
    p.request.studio = song.studio().string();
    p.request.track = std::move(track);
    p.request.engine = "corvane";
    p.request.levels = {"calme", "sature", "chaud", "bon"};
    p.request.latency_frames = 128;
    return p;
}

// Interleaved sine of 220 Hz with the same value in each channel: frame f of channel c sits at f *
// channels + c, so the result holds frames * channels samples.
std::vector<float> tone(std::size_t frames, std::size_t channels, float amp = 0.5f) {
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c)
            out[f * channels + c] = amp * static_cast<float>(std::sin(2 * M_PI * 220.0 * f / kRate));
    return out;
}

// The rate goes into the wav header, while the tone is computed at kRate; the frame count stays
// the same. A test that needs two captures must give them different names, or the second replaces
// the first.
fs::path capture(const Song& song, std::size_t frames, std::uint32_t rate = kRate, std::string name = "cap.wav") {
    const fs::path p = song.dir.path() / name;
    auto s = tone(frames, 2);
    EXPECT_TRUE(wav::write_wav_24bit(p, s, 2, rate));
    return p;
}

// Four marks form two in/out pairs, 1 to 3 s and 5 to 7 s, and each pair becomes a take of 2 s.
// Both are saved together, hence a single undo step.
TEST(SessionTakes, PunchPassWritesTwoTakesInOneStep) {
    Song song;
    auto p = pass(song);
    const fs::path cap = capture(song, 10 * kRate);
    const std::vector<std::int64_t> marks = {kRate, 3 * kRate, 5 * kRate, 7 * kRate};
    p.request.passage = {0, 10 * kRate};
    auto takes = session_take::finish_armed_pass(p, cap, 0, marks, kMap);
    ASSERT_TRUE(takes) << takes.error();
    ASSERT_EQ(takes->size(), 2u);
    EXPECT_EQ((*takes)[0].take, 1u);
    EXPECT_EQ((*takes)[1].take, 2u);
    EXPECT_TRUE(fs::exists(song.studio() / "pistes/Voix/prise_01.wav"));
    EXPECT_TRUE(fs::exists(song.studio() / "pistes/Voix/prise_02.wav"));
    EXPECT_EQ(song.undo_steps(), 1u);

    auto doc = song.doc();
    const auto& track = doc.get("tracks")->as_array()[0];
    const auto& rec = track.get("takes")->as_array()[1];
    std::vector<std::string> keys;
    for (const auto& [k, v] : rec.as_object()) keys.push_back(k);
    // The vector comparison also fixes the order in which the fields are written, not just their
    // presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "start_bar", "date", "latency_samples", "analysis", "engine"}));
    EXPECT_EQ(rec.get("file")->as_string(), "pistes/Voix/prise_02.wav");
    EXPECT_DOUBLE_EQ(rec.get("start_bar")->number().as_double(), 3.5);  // 5 s at 120 BPM 4/4
    EXPECT_EQ(rec.get("latency_samples")->number().as_double(), 128);
    EXPECT_EQ(rec.get("analysis")->get("level")->as_string(), "bon");
    // Clips refer to takes by index from 0, so the clip of take 2 says 1. It lies at 5 s in the
    // song but starts at 0 in its own file, because the file holds the segment alone.
    EXPECT_EQ(json::to_compact(track.get("clips")->as_array()[1]),
              R"({"take":1,"position_s":5.0,"start_s":0.0,"duration_s":2.0,"gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0,"name":"","normalization_lufs":null})");
    // The file holds the segment's audio.
    auto w = wav::read_wav_f32(song.studio() / "pistes/Voix/prise_02.wav");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->samples->size(), 2u * 2 * kRate);
    auto src = tone(10 * kRate, 2);
    // Sample 1000 is frame 500 of the first channel, and the segment begins 5 * 48000 * 2 = 480000
    // samples into the capture. The tolerance leaves room for rounding to 24 bits.
    EXPECT_NEAR((*w->samples)[1000], src[5 * kRate * 2 + 1000], 1e-5);
}

// The take number and the file number may part ways. Three existing takes make this one take 4,
// but prise_04 and prise_05 are already on disk and must not be overwritten, so the audio goes to
// prise_06.
TEST(SessionTakes, NumbersSkipExistingFiles) {
    Song song(R"({"tracks":[{"name":"Voix","takes":[{},{},{}],"clips":[]}]})");
    fs::create_directories(song.studio() / "pistes/Voix");
    testing_support::write_text(song.studio() / "pistes/Voix/prise_04.wav", "x");
    testing_support::write_text(song.studio() / "pistes/Voix/prise_05.wav", "x");
    auto p = pass(song);
    auto s = session_take::open_take_session(song.studio(), kRate, true);
    ASSERT_TRUE(s) << s.error();
    auto audio = tone(kRate / 2, 1);  // exactly 0.5 s is written
    auto t = session_take::finish_take(*s, p.request, "Voix", audio, 1, 0, kMap, std::nullopt);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->take, 4u);
    EXPECT_EQ(t->file, fs::absolute(song.studio() / "pistes/Voix/prise_06.wav"));
    // Committing consumes the session, so s must not be used after this line. The span wraps the
    // single take without copying it.
    ASSERT_TRUE(session_take::commit_take_session(std::move(*s), std::span(&*t, 1)));
    // Index 3 is the fourth entry of takes; the clip follows the take's place in the array, not
    // the 6 in the file name.
    EXPECT_EQ(song.doc().get("tracks")->as_array()[0].get("clips")->as_array()[0].get("take")->number().as_double(), 3);
}

// A pass whose segments are both skipped still succeeds and reports the reasons, but writes no
// file, no session change and no undo step.
TEST(SessionTakes, SkippedTakesChangeNothing) {
    Song song;
    const std::string before = song.text();
    auto p = pass(song);
    const fs::path cap = capture(song, 2 * kRate);
    p.request.passage = {0, 100 * kRate};
    // The first segment has 48000 * 49 / 100 = 23520 frames, or 0.49 s, just under the 0.5 s that
    // NumbersSkipExistingFiles saves. The second starts at 50 s, far past the end of the 2 s
    // capture.
    p.request.segments = std::vector<control::FramePair>{{0, kRate * 49 / 100}, {50 * kRate, 51 * kRate}};
    auto takes = session_take::finish_armed_pass(p, cap, 0, {}, kMap);
    ASSERT_TRUE(takes) << takes.error();
    ASSERT_EQ(takes->size(), 2u);
    ASSERT_TRUE((*takes)[0].skip);
    EXPECT_EQ((*takes)[0].skip->kind, session_take::SkipReason::Kind::too_short);
    EXPECT_NEAR((*takes)[0].skip->seconds, 0.49, 1e-9);
    EXPECT_EQ((*takes)[1].skip->kind, session_take::SkipReason::Kind::origin_lost);
    EXPECT_DOUBLE_EQ((*takes)[1].skip->seconds, -50.0);
    EXPECT_EQ(song.text(), before);
    EXPECT_FALSE(fs::exists(history_journal::journal_path(song.studio())));
    EXPECT_FALSE(fs::exists(song.studio() / "pistes"));
}

// Each case must fail with the session text unchanged and no pistes folder made, so the checks on
// track name and document have to come before the first write.
TEST(SessionTakes, ErrorsLeaveTheSongAsItWas) {
    struct Case {
        const char* name;
        std::string doc;
        std::string track;
        // A part of the message that must be found in the error, not the whole text.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unknown track", R"({"tracks":[]})", "Voix", "no track Voix in the session"},
        {"track name with a slash", R"({"tracks":[{"name":"a/b"}]})", "a/b", "\"a/b\""},
        {"track name with a control character", "{\"tracks\":[{\"name\":\"a\\u0001\"}]}", "a\x01", "cannot be used"},
        {"dot-dot", R"({"tracks":[{"name":".."}]})", "..", "\"..\""},
        {"broken session", "{\"tracks\":", "Voix", ""},
    };
    for (const auto& c : cases) {
        // A fresh song for each case, so that one case's files cannot affect the next.
        Song song(c.doc);
        auto p = pass(song, c.track);
        const fs::path cap = capture(song, kRate);
        p.request.passage = {0, kRate};
        p.request.segments = std::vector<control::FramePair>{{0, kRate}};
        auto takes = session_take::finish_armed_pass(p, cap, 0, {}, kMap);
        ASSERT_FALSE(takes) << c.name;
        EXPECT_NE(takes.error().find(c.error), std::string::npos) << c.name << ": " << takes.error();
        EXPECT_EQ(song.text(), c.doc) << c.name;
        EXPECT_FALSE(fs::exists(song.studio() / "pistes")) << c.name;
    }
}

// A null takes field counts as an empty list, and the absent clips array is created too. The
// checks read the document held by the session, which finish_take has already changed although
// nothing was committed.
TEST(SessionTakes, NullTakesBecomeAnArray) {
    Song song(R"({"time_signature":"6/8","tracks":[{"name":"Voix","takes":null}]})");
    auto s = session_take::open_take_session(song.studio(), kRate, false);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->beats_per_bar, 6.0);
    auto audio = tone(4 * kRate, 1);
    auto p = pass(song);
    auto t = session_take::finish_take(*s, p.request, "Voix", audio, 1, 0, kMap, std::nullopt);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->take, 1u);
    // The session's own signature counts here, not the 4 beats of kMap: 4 s at 120 BPM are 8
    // beats, and 8 / 6 = 1.333, kept to two decimals. Four beats to the bar would give 2.
    EXPECT_DOUBLE_EQ(t->levels->duration_bars, 1.33);
    const auto& track = s->document.get("tracks")->as_array()[0];
    EXPECT_EQ(track.get("takes")->as_array().size(), 1u);
    EXPECT_EQ(track.get("clips")->as_array()[0].get("take")->number().as_double(), 0);
    EXPECT_EQ(t->file->filename(), "prise_01.wav");
}

// The file starts at 2 s and lasts 3 s, so it covers 2 to 5 s of the song. Cut to the passage from
// 3 to 10 s, it keeps 3 to 5 s: two seconds of audio, with the clip placed at 3 s.
TEST(SessionTakes, WrittenFilesAreTrimmedToThePassage) {
    Song song;
    auto p = pass(song);
    const fs::path f = capture(song, 3 * kRate);
    std::vector<control::SessionTakeFile> files = {{"Voix", f.string(), 2 * kRate}};
    auto r = session_take::write_session_takes(p, files, 3 * kRate, 10 * kRate, kMap, std::nullopt, kRate);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->takes.size(), 1u);
    auto w = wav::read_wav_f32(*r->takes[0].file);
    EXPECT_EQ(w->samples->size(), 2u * 2 * kRate);  // the first second is dropped
    auto clip = song.doc().get("tracks")->as_array()[0].get("clips")->as_array()[0];
    EXPECT_DOUBLE_EQ(clip.get("position_s")->number().as_double(), 3.0);
    EXPECT_EQ(song.undo_steps(), 1u);
}

// Files are checked as a group before the first is saved. Here a.wav is fine, yet it must not be
// written when b.wav is refused, or the song would get half a pass.
TEST(SessionTakes, AFileAtAnotherRateIsRefusedBeforeAnythingIsWritten) {
    Song song;
    const std::string before = song.text();
    auto p = pass(song);
    const fs::path a = capture(song, kRate, kRate, "a.wav");
    const fs::path b = capture(song, kRate, 44100, "b.wav");
    std::vector<control::SessionTakeFile> files = {{"Voix", a.string(), 0}, {"Gtr", b.string(), 0}};
    auto r = session_take::write_session_takes(p, files, 0, kRate, kMap, std::nullopt, kRate);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "wav sample rate 44100 != project 48000");
    EXPECT_EQ(song.text(), before);
    EXPECT_FALSE(fs::exists(song.studio() / "pistes"));
    // The good a.wav stays in the list, now followed by a file that does not exist; that too must
    // stop the whole group.
    files.pop_back();
    files.push_back({"Voix", (song.dir.path() / "missing.wav").string(), 0});
    EXPECT_FALSE(session_take::write_session_takes(p, files, 0, kRate, kMap, std::nullopt, kRate));
    EXPECT_FALSE(fs::exists(song.studio() / "pistes"));
}

// The single mark has no partner, so the take runs on to the end of the capture. The laps stay
// together in one take and one file, and the clip shows the second lap, the last to fill the whole
// 4 s.
TEST(SessionTakes, LoopPassPlacesTheClipOnTheLastCompleteLap) {
    Song song;
    auto p = pass(song);
    p.request.loop_recording = true;
    p.request.passage = {0, 4 * kRate};
    // Recording from 0.5 s to 8.5 s of a 4 s loop: laps of 3.5, 4.0 and 0.5 s.
    const fs::path cap = capture(song, 8 * kRate + kRate / 2);
    const std::vector<std::int64_t> marks = {kRate / 2};
    auto takes = session_take::finish_armed_pass(p, cap, 0, marks, kMap);
    ASSERT_TRUE(takes) << takes.error();
    ASSERT_EQ(takes->size(), 1u);
    EXPECT_EQ((*takes)[0].laps, 3u);
    auto track = song.doc().get("tracks")->as_array()[0];
    auto clip = track.get("clips")->as_array()[0];
    // The offset counts from the start of the take: the first lap, entered at 0.5 s, takes 3.5 s
    // before the second begins.
    EXPECT_DOUBLE_EQ(clip.get("start_s")->number().as_double(), 3.5);
    EXPECT_DOUBLE_EQ(clip.get("duration_s")->number().as_double(), 4.0);
    auto loop = track.get("takes")->as_array()[0].get("analysis")->get("loop");
    // The lookup gives a null pointer for an absent field, so this must stop the test before loop
    // is dereferenced below.
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->get("laps")->as_array().size(), 3u);
    // Bars count from 1: the loop ends at 4 s, two bars of 2 s in, which is the start of bar 3.
    EXPECT_DOUBLE_EQ(loop->get("to_bar")->number().as_double(), 3.0);
}

TEST(SessionTakes, LapChoiceAndSmallHelpers) {
    // A lap holds its number, position in the song, start in the take and duration. Lap 2 fills
    // the 4.0 s loop and so wins over the later lap of 1.2 s.
    session_take::TakeLoop loop{{{1, 0, 0, 3.9}, {2, 0, 3.9, 4.0}, {3, 0, 7.9, 1.2}}, 1, 2, 4.0};
    EXPECT_EQ(session_take::complete_laps(loop).lap, 2u);
    // No lap reaches 4.0 s now, and the last is taken even though the first is longer.
    loop.laps = {{1, 0, 0, 3.0}, {2, 0, 3.0, 1.2}};
    EXPECT_EQ(session_take::complete_laps(loop).lap, 2u);
    // The second argument is the offset from UTC in seconds: 23:30 plus one hour is 00:30 on the
    // next day.
    EXPECT_EQ(session_take::take_date(23 * 3600 + 30 * 60, 3600), "1970-01-02T00:30:00");
    // A time before 1970 is held at the epoch instead of giving a date in 1969.
    EXPECT_EQ(session_take::take_date(-5, 0), "1970-01-01T00:00:00");
    EXPECT_EQ(session_take::take_file_path("Voix", 1), "pistes/Voix/prise_01.wav");
    // Numbers are padded to two digits, not cut to them, so take 100 keeps all three.
    EXPECT_EQ(session_take::take_file_path("Voix", 100), "pistes/Voix/prise_100.wav");
    struct Sig {
        const char* doc;
        double beats;
    };
    // The beats are the number before the slash, with spaces allowed around it. Text without a
    // number there, a value that is no string and an absent field each fall back to 4.
    for (const Sig& s : std::vector<Sig>{{R"({"time_signature":"6/8"})", 6},
                                         {R"({"time_signature":" 3 /4"})", 3},
                                         {R"({"time_signature":"x/4"})", 4},
                                         {R"({"time_signature":7})", 4},
                                         {"{}", 4}})
        EXPECT_EQ(session_take::beats_per_bar(parse(s.doc)), s.beats) << s.doc;
}

TEST(SessionTakes, ImportedFilesKeepTheirLaps) {
    Song song;
    auto p = pass(song);
    p.request.passage = {0, 4 * kRate};
    const fs::path f = capture(song, 6 * kRate);
    std::vector<control::SessionTakeFile> files = {{"Voix", f.string(), kRate}};
    // Without laps there is nothing to import: the call succeeds with an empty list and leaves the
    // disk alone. The single undo step checked at the end also shows that this call added none.
    EXPECT_TRUE(session_take::import_take_file(p, files, {}, kMap)->empty());
    EXPECT_FALSE(fs::exists(song.studio() / "pistes"));
    // Lap 1 enters the loop at 1 s and runs 3 s to its end at 4 s; lap 2 starts over at 0 and
    // stops after 3 s. Together they fill the 6 s file.
    std::vector<control::Lap> laps = {{1, 1.0, 0.0, 3.0}, {2, 0.0, 3.0, 3.0}};
    auto takes = session_take::import_take_file(p, files, laps, kMap);
    ASSERT_TRUE(takes) << takes.error();
    ASSERT_EQ(takes->size(), 1u);
    EXPECT_EQ((*takes)[0].laps, 2u);
    const auto track = song.doc().get("tracks")->as_array()[0];
    const auto clip = track.get("clips")->as_array()[0];
    EXPECT_DOUBLE_EQ(clip.get("start_s")->number().as_double(), 3.0);  // no lap is complete: the last
    EXPECT_EQ(json::to_compact(*track.get("takes")->as_array()[0].get("analysis")->get("loop")),
              R"({"from_bar":1.0,"to_bar":3.0,"laps":[{"lap":1,"position_s":1.0,"start_s":0.0,"duration_s":3.0},)"
              R"({"lap":2,"position_s":0.0,"start_s":3.0,"duration_s":3.0}]})");
    EXPECT_EQ(song.undo_steps(), 1u);
}

// Two MIDI tracks with one take each give two undo steps, unlike the punch pass above, where two
// takes share one.
TEST(MidiTakes, EachTakeIsItsOwnHistoryStep) {
    Song song(R"({"tracks":[{"name":"Keys"},{"name":"Bass"}]})");
    session_take::MidiPart part;
    part.request.tracks = {{1, "Keys"}, {2, "Bass"}};
    part.request.start = 0;
    part.request.end = 8 * kRate;
    part.request.stop = 8 * kRate;
    part.request.takes = 2;
    part.snapping = take_cut::Snapping::bar();
    // The first number picks the track from the request's pairs, the second is the frame. Each
    // note is a true event followed by a false one for the same key.
    part.events = {{1, kRate, 60, 100, true}, {1, 2 * kRate, 60, 0, false}, {2, kRate / 2, 40, 90, true},
                   {2, kRate, 40, 0, false}};
    auto r = session_take::write_midi_takes(song.studio(), kRate, part, kMap);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    ASSERT_EQ((*r)[0].size(), 1u);
    EXPECT_EQ((*r)[0][0].track, "Keys");
    EXPECT_EQ((*r)[1][0].track, "Bass");
    EXPECT_EQ(song.undo_steps(), 2u);
    auto clip = song.doc().get("tracks")->as_array()[1].get("midi_clips")->as_array()[0];
    EXPECT_NE(clip.get("played"), nullptr);
    // The Bass note was played at 0.5 s, which is beat 1 at 120 BPM, but with snapping to the bar
    // its saved start is 0.
    EXPECT_DOUBLE_EQ(clip.get("notes")->as_array()[0].get("start_beat")->number().as_double(), 0.0);

    // The rest of the part stays as it was, so the unknown name alone causes the error.
    part.request.tracks = {{1, "Nobody"}};
    auto bad = session_take::write_midi_takes(song.studio(), kRate, part, kMap);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "no track Nobody in the session");
}

}  // namespace
