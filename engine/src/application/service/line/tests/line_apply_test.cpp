/*
 * Tests by_song_transport::line_apply, which takes a root folder and a JSON request and adds an
 * instrument track, an audio track or both to a song's session.json. The fixture writes a bare
 * session and fills it through the plevik session editor, then the tests call line_apply and read
 * the session back from disk to compare it with the reply. The isolated audio comes from a folder
 * named after the source track and clip, here Voice_c1, which must be there before an audio track
 * is asked for. Refused requests must leave session.json as it was.
 */
#include "application/service/line/line_apply.hpp"

#include <gtest/gtest.h>

#include "adapters/wav.hpp"
#include "application/plevik/core/runner.hpp"
#include "application/service/transport/song_addressing.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using service::ServiceError;
using testing_support::TempDir;

// Throws on bad JSON, so a typo in a test's own text stops that test and can't pass for a refusal
// by line_apply.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
    return std::move(*v);
}

// An edit can fail in two ways, as a run that returns an error or as a run that completes but
// refuses the edit, so both are checked. ASSERT leaves this helper only, and the calling code goes
// on after a failure.
void edit(const fs::path& studio, plevik::Edit e) {
    plevik::EditRequest r;
    r.studio = studio.string();
    r.edit = std::move(e);
    auto done = plevik::run_edit(std::move(r));
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_FALSE(done->refused.has_value()) << done->refused->key;
}

// With a take, the new track also gets a clip, which the Empty track in Refusals relies on;
// without one it holds no audio.
void add_track(const fs::path& studio, const std::string& name, const std::string& kind,
               std::optional<plevik::ImportedTake> take = std::nullopt) {
    plevik::TrackAdd add;
    add.name = name;
    add.kind = kind;
    add.take = std::move(take);
    plevik::Edit e;
    e.value = plevik::TrackEdit{add};
    edit(studio, std::move(e));
}

// A song "Demo" under the root: an audio track Voice with one 4 s clip at
// 2 s, an instrument track Keys and two tracks named like earlier results.
class LineApply : public ::testing::Test {
protected:
    void SetUp() override { make_song("Demo"); }
    // The folders, session.json and the WAV are written before the first edit, since the editor
    // works on an existing studio. Calling it again points `studio` at the new song, and the
    // helpers below then act on that one.
    void make_song(const std::string& song) {
        studio = root.path() / song / "studio";
        fs::create_directories(studio / "pistes" / "Voice");
        testing_support::write_text(studio / "session.json", R"({"bpm":120,"sample_rate":48000,"tracks":[]})");
        // 48000 * 4 mono samples at 48 kHz last 4 s, the same length the take declares.
        std::vector<float> audio(48000 * 4, 0.1f);
        ASSERT_TRUE(wav::write_wav_24bit(studio / "pistes" / "Voice" / "prise_01.wav", audio, 1, 48000).has_value());
        plevik::ImportedTake take;
        take.file = "pistes/Voice/prise_01.wav";
        take.date = "2026-12-19T09:00:00Z";
        take.duration_s = 4;
        // A start other than zero lets the later checks tell a clip position that was carried over
        // from one that was lost.
        take.position_s = 2;
        add_track(studio, "Voice", "audio", take);
        add_track(studio, "Keys", "instrument");
        // With this name and the next one taken, a request on Voice without a track_name has to
        // arrive at "Voice MIDI 3".
        add_track(studio, "Voice MIDI", "audio");
        add_track(studio, "Voice MIDI 2", "audio");
    }
    // Call it after make_song, as it writes under the current `studio`. The file lasts 3 s against
    // the source clip's 4 s, so a clip length of 3.0 can only come from the file.
    void prepare_isolated() {
        const fs::path folder = studio / "Analyse_mcp" / "lignes" / "Voice_c1";
        fs::create_directories(folder);
        std::vector<float> audio(48000 * 3, 0.05f);
        ASSERT_TRUE(wav::write_wav_24bit(folder / "isolated.wav", audio, 1, 48000).has_value());
    }
    // Reads the file anew at each call, so a document taken before line_apply doesn't show its
    // changes.
    json::Value session() { return *by_song_transport::load_session_json(studio); }
    // Keeps session order and duplicates; the uniqueness check in TrackNames needs the duplicates.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        const auto doc = session();
        for (const auto& t : doc.get("tracks")->as_array()) out.push_back(t.get("name")->as_string());
        return out;
    }
    // The result points into `doc`, so the caller must keep the document in a variable for as long
    // as it uses the track.
    const json::Value* track(const json::Value& doc, std::string_view name) {
        auto t = by_song_transport::find_track_json(doc, name);
        return t ? *t : nullptr;
    }

    TempDir root{"line-apply"};
    // Studio folder of the song made last, under `root`, which holds one folder per song and is
    // what line_apply receives.
    fs::path studio;
};

// In "  Lead vocal (take 2)  " the outer blanks go, the blank and the bracket before "take" each
// become an underscore, and the one left by the closing bracket is stripped. Letters outside ASCII
// stay. A name of only dots and slashes ends up empty, and 50 characters are cut to 40.
TEST(LineApplyNames, FileStems) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Voice", "Voice"},
        {"  Lead vocal (take 2)  ", "Lead_vocal__take_2"},
        {"Chœur-é", "Chœur-é"},
        {"__a/b__", "a_b"},
        {"../..", ""},
        {"", ""},
        {std::string(50, 'x'), std::string(40, 'x')},
        {"日本語 ボーカル", "日本語_ボーカル"},
    };
    for (const auto& [name, stem] : cases) EXPECT_EQ(by_song_transport::file_stem_for(name), stem) << name;
    // A free name is returned unchanged; a taken one gets a number, counted up from 2 until it is
    // free.
    EXPECT_EQ(by_song_transport::unique_track_name("Voice MIDI", {"Voice", "Voice MIDI", "Voice MIDI 2"}),
              "Voice MIDI 3");
    EXPECT_EQ(by_song_transport::unique_track_name("Lead", {"Voice"}), "Lead");
}

// Most requests carry one empty note object, so that they don't stop at line.no_notes and the
// refusal comes from the member under test. Only the last case gets as far as the editor, which
// then refuses that same empty note.
TEST_F(LineApply, Refusals) {
    {
        // One more track whose clip lasts 0 s, whatever its take holds.
        plevik::ImportedTake take;
        take.file = "pistes/Voice/prise_01.wav";
        take.date = "2026-12-19T09:00:00Z";
        take.duration_s = 4;
        add_track(studio, "Empty", "audio", take);
        // The clip is changed directly in the JSON while its take keeps 4 s, which shows that
        // line.empty_clip depends on the clip's length and not on the take's.
        auto doc = session();
        for (auto& t : doc.get("tracks")->as_array())
            if (t.get("name")->as_string() == "Empty") t.get("clips")->as_array()[0].as_object().set("duration_s", json::Value(0));
        testing_support::write_text(studio / "session.json", json::to_compact(doc));
    }
    // Taken after the Empty track is in place, so the comparison at the end covers the line_apply
    // calls alone.
    const std::string before = testing_support::read_all(studio / "session.json");
    struct Case {
        std::string request;
        std::string message;
    };
    // Clips count from 1. A missing or fractional number is reported as clip 0, while an integer
    // out of range, such as -2 or 2, appears in the message as sent.
    const std::vector<Case> cases = {
        {R"({"track":"Voice","clip":1,"notes":[{}]})", "session.invalid_name"},
        {R"({"song":5,"track":"Voice","clip":1,"notes":[{}]})", "session.invalid_name"},
        {R"({"song":"Demo","clip":1,"notes":[{}]})", "session.track_unknown"},
        {R"({"song":"Demo","track":"Keys","clip":1,"notes":[{}]})", "line.source_not_audio"},
        {R"({"song":"Demo","track":"Voice","clip":0,"notes":[{}]})", "session.clip_unknown clip=0 count=1 track=Voice"},
        {R"({"song":"Demo","track":"Voice","clip":1.5,"notes":[{}]})", "session.clip_unknown clip=0 count=1 track=Voice"},
        {R"({"song":"Demo","track":"Voice","notes":[{}]})", "session.clip_unknown clip=0 count=1 track=Voice"},
        {R"({"song":"Demo","track":"Voice","clip":-2,"notes":[{}]})", "session.clip_unknown clip=-2 count=1 track=Voice"},
        {R"({"song":"Demo","track":"Voice","clip":2,"notes":[{}]})", "session.clip_unknown clip=2 count=1 track=Voice"},
        {R"({"song":"Demo","track":"Empty","clip":1,"notes":[{}]})", "line.empty_clip"},
        {R"({"song":"Demo","track":"Voice","clip":1})", "line.no_notes"},
        {R"({"song":"Demo","track":"Voice","clip":1,"notes":[],"add_audio":false})", "line.no_notes"},
        {R"({"song":"Demo","track":"Voice","clip":1,"notes":"many"})", "line.no_notes"},
        {R"({"song":"Demo","track":"Voice","clip":1,"add_audio":true})", "line.not_prepared"},
        // The session editor's own refusal: its key, a blank and its parameters.
        {R"({"song":"Demo","track":"Voice","clip":1,"notes":[{}]})", "midi.note_position Object {}"},
    };
    for (const auto& c : cases) {
        auto r = by_song_transport::line_apply(root.path(), parse(c.request));
        ASSERT_FALSE(r.has_value()) << c.request;
        EXPECT_EQ(r.error(), ServiceError::invalid_request(c.message)) << c.request;
    }
    auto unknown = by_song_transport::line_apply(root.path(), parse(R"({"song":"Nope","track":"Voice","clip":1,"notes":[{}]})"));
    ASSERT_FALSE(unknown.has_value());
    auto missing_track =
        by_song_transport::line_apply(root.path(), parse(R"({"song":"Demo","track":"Drums","clip":1,"notes":[{}]})"));
    ASSERT_FALSE(missing_track.has_value());
    // The expected error comes from the lookup itself, so the test requires line_apply to pass it
    // on unchanged, whatever its wording. The optional holds a copy because `doc` and `t` end with
    // the lambda.
    EXPECT_EQ(missing_track.error(), *[&] {
        auto doc = session();
        auto t = by_song_transport::find_track_json(doc, "Drums");
        return std::optional(t.error());
    }());
    // A comparison of the raw text, so even rewriting the same session with other formatting would
    // fail.
    EXPECT_EQ(testing_support::read_all(studio / "session.json"), before);
}

// The second note has no start_beat and so starts at 0, ahead of the first at 1.5, which reverses
// their order in the session. Its pitch "high" and velocity 1.5 become 60 and 100, and the unknown
// member "x" of the first note is dropped.
TEST_F(LineApply, NotesBecomeAnInstrumentTrack) {
    auto r = by_song_transport::line_apply(
        root.path(), parse(R"({"song":"Demo","track":"Voice","clip":1,"notes":[)"
                           R"({"start_beat":1.5,"duration_beats":0.5,"pitch":64,"velocity":90,"channel":1,"x":1},)"
                           R"({"duration_beats":1,"pitch":"high","velocity":1.5}]})"));
    ASSERT_TRUE(r.has_value()) << r.error().to_message();
    EXPECT_EQ(*r->get("instrument_track"), json::Value("Voice MIDI 3"));
    EXPECT_TRUE(r->get("audio_track")->is_null());
    // Counted from 1, like the clip number in requests.
    EXPECT_EQ(*r->get("midi_clip"), json::Value(1));
    ASSERT_TRUE(r->get("session")->is_object());
    std::vector<std::string> keys;
    for (const auto& e : r->as_object()) keys.push_back(e.first);
    // Comparing vectors fixes the order of the reply's members as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"session", "instrument_track", "audio_track", "midi_clip"}));

    const auto doc = session();
    const auto* added = track(doc, "Voice MIDI 3");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(*added->get("kind"), json::Value("instrument"));
    const auto& clips = added->get("midi_clips")->as_array();
    ASSERT_EQ(clips.size(), 1u);
    // The clip at 2 s lasting 4 s at 120 BPM in 4/4: bar 2 to bar 3.
    EXPECT_DOUBLE_EQ(clips[0].get("position_bar")->number().as_double(), 1.0);
    // A 4/4 bar at 120 BPM lasts 2 s, so 4 s make 2.0 bars; the position counts from zero, which
    // is why bar 2 reads 1.0 above.
    EXPECT_DOUBLE_EQ(clips[0].get("length_bars")->number().as_double(), 2.0);
    EXPECT_EQ(*clips[0].get("name"), json::Value("Voice ligne"));
    const auto& notes = clips[0].get("notes")->as_array();
    ASSERT_EQ(notes.size(), 2u);
    // Kept in start order by the editor; missing or mistyped members take their defaults.
    EXPECT_EQ(json::to_compact(notes[0]),
              R"({"start_beat":0.0,"duration_beats":1.0,"pitch":60,"velocity":100,"channel":0})");
    EXPECT_EQ(json::to_compact(notes[1]),
              R"({"start_beat":1.5,"duration_beats":0.5,"pitch":64,"velocity":90,"channel":1})");
}

// A track_name goes to the instrument track when there are notes, and to the audio track when only
// audio is added. A blank one counts as absent, and "Keys", already in the session, becomes "Keys
// 2".
TEST_F(LineApply, TrackNames) {
    struct Case {
        std::string extra;  // request members after song, track and clip
        std::optional<std::string> instrument;
        std::optional<std::string> audio;
    };
    const std::vector<Case> cases = {
        {R"("notes":[{"duration_beats":1}],"add_audio":true)", "Voice MIDI 3", "Voice ligne"},
        {R"("add_audio":true,"track_name":"  Lead  ")", std::nullopt, "Lead"},
        {R"("add_audio":true,"track_name":"   ")", std::nullopt, "Voice ligne"},
        {R"("notes":[{"duration_beats":1}],"track_name":"Keys")", "Keys 2", std::nullopt},
        // The instrument track's name counts as taken for the audio track.
        {R"("notes":[{"duration_beats":1}],"add_audio":true,"track_name":"Voice ligne")", "Voice ligne", "Voice ligne 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        // The index of the case, found from its address in the vector, so `c` must stay a
        // reference. Each case needs a fresh song because the tracks added by an earlier one would
        // shift the numbers expected here.
        const std::string song = "Song" + std::to_string(&c - cases.data());
        make_song(song);
        prepare_isolated();
        auto r = by_song_transport::line_apply(
            root.path(), parse(R"({"song":")" + song + R"(","track":"Voice","clip":1,)" + c.extra + "}"));
        ASSERT_TRUE(r.has_value()) << r.error().to_message();
        // A track that wasn't asked for is reported as null, not left out of the reply.
        EXPECT_EQ(*r->get("instrument_track"), c.instrument ? json::Value(*c.instrument) : json::Value(nullptr));
        EXPECT_EQ(*r->get("audio_track"), c.audio ? json::Value(*c.audio) : json::Value(nullptr));
        const auto doc = session();
        if (c.audio) {
            const auto* a = track(doc, *c.audio);
            ASSERT_NE(a, nullptr);
            const auto& take = a->get("takes")->as_array().at(0);
            // The take stores its file relative to the studio folder, while imported_from below
            // holds the full path.
            EXPECT_EQ(*take.get("file"), json::Value("Analyse_mcp/lignes/Voice_c1/isolated.wav"));
            const auto& clip = a->get("clips")->as_array().at(0);
            EXPECT_DOUBLE_EQ(clip.get("duration_s")->number().as_double(), 3.0);
            // The position comes from the source clip at 2 s, so the isolated line lies where the
            // original was.
            EXPECT_DOUBLE_EQ(clip.get("position_s")->number().as_double(), 2.0);
            EXPECT_EQ(*take.get("analysis")->get("line_isolation"), json::Value(true));
            EXPECT_EQ(*take.get("analysis")->get("imported_from"),
                      json::Value((studio / "Analyse_mcp/lignes/Voice_c1/isolated.wav").string()));
        }
        const auto all = names();
        for (const auto& n : all) EXPECT_EQ(std::count(all.begin(), all.end(), n), 1) << n;
    }
}

}  // namespace
