// The pitch routes in front of the real `corvane --engine`, on a song whose
// take is a tone 30 cents sharp of A3 made here with sox.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "bin/backend/tests/standin_support.hpp"
#include "json/write.hpp"

namespace {

using namespace standin_test;

// Drives the pitch and stretch routes on one known tone and checks the answers, the stored session
// and the files written. SetUp makes the tone with sox and stores a song whose single clip plays
// it, then the tests read the session back from disk after each request, so they see what was
// saved and not only what was answered. The tone is 220 Hz times 2^(30/1200), about 223.84 Hz,
// which is MIDI 57.3; most expected values follow from that number. The engine runs on this
// loopback card because live correction needs a device.
const std::string kLoopback = loopback_card(0);

class PitchRoutes : public WithEngine {
protected:
    void SetUp() override {
        // The shifter needs a running device: the engine on a loopback card.
        ASSERT_NO_FATAL_FAILURE(start({}, kLoopback));
        ASSERT_NO_FATAL_FAILURE(create_song());
        // The song's folder is taken from the backend's own answer, so the paths below follow
        // wherever it put the song.
        auto i = info();
        ASSERT_TRUE(i.get("folder") && i.get("folder")->is_string());
        studio = i.get("folder")->as_string();
        fs::create_directories(studio / "takes");
        // A3 + 30 cents for 2 s.
        run("sox -D -n -r 48000 -c 1 -b 16 '" + (studio / "takes" / "tone.wav").string() + "' synth 2 sine 223.84 vol 0.5");
        ASSERT_TRUE(fs::exists(studio / "takes" / "tone.wav"));
        // The clip refers to its take by a zero-based index and covers the full 2 s of the tone.
        // The take's path is relative to the song folder.
        ASSERT_NO_FATAL_FAILURE(set_tracks(studio, R"([{"name":"Voice","kind":"audio","channels":1,"input":1,)"
                                                   R"("takes":[{"file":"takes/tone.wav","start_bar":1,"date":"2026-12-19T10:00:00"}],)"
                                                   R"("clips":[{"take":0,"position_s":0.0,"start_s":0.0,"duration_s":2.0,)"
                                                   R"("gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0,"name":""}]}])"));
    }
    // Parses the file anew on each call, so a change made by a request shows up at once. A file
    // that does not parse gives a null value.
    json::Value session() const {
        auto v = json::parse(testing_support::read_all(studio / "session.json"));
        return v ? *v : json::Value();
    }
    void write_session(const json::Value& doc) const { testing_support::write_text(studio / "session.json", json::to_compact(doc)); }
    // Analyses the first clip; the URL counts clips from 1 while the stored arrays count from 0.
    json::Value analysis() {
        auto r = ask("GET", "/api/session/Demo/track/Voice/clip/1/pitch");
        EXPECT_EQ(r.status, 200) << r.body;
        auto v = json::parse(r.body);
        return v ? *v : json::Value();
    }
    // The longest note of an analysis.
    static const json::Value& main_note(const json::Value& a) {
        // Stays null when there are no notes, and the return would then dereference it, so the
        // analysis must hold at least one. On equal lengths the first note wins. The result points
        // into the analysis passed in, which has to outlive it.
        const json::Value* best = nullptr;
        for (const auto& n : a.get("notes")->as_array())
            if (!best || n.get("duration_s")->number().as_double() > best->get("duration_s")->number().as_double()) best = &n;
        return *best;
    }
    static double num(const json::Value& v, std::string_view key) { return v.get(key)->number().as_double(); }
    // Returns a reference into the document. A temporary such as session() may be passed only when
    // the value is read within the same expression.
    const json::Value& clip_of(const json::Value& doc) const {
        return doc.get("tracks")->as_array()[0].get("clips")->as_array()[0];
    }

    fs::path studio;
};

TEST_F(PitchRoutes, AnalysisFindsTheDetunedNoteAndItsKey) {
    // The expected cents are measured from the target: 57.3 against 57 is +30, against 58 it is
    // -70. In the last case the key and scale stored with the edit (9, minor) win over the song's
    // "D", and the note still reads 57.3 because the edit is reported apart, in edit_cents.
    struct Case {
        std::string song_key;
        std::string pitch_edit;  // a clips pitch edit to store first, or empty
        int key;
        std::string scale;
        double edit_cents;
        double target, cents;
        bool out_of_scale;
    } cases[] = {
        {"", "", 0, "chromatic", 0, 57, 30, false},
        {"D", "", 2, "major", 0, 57, 30, false},
        // A is not in B flat minor: the nearest in-scale pitch is B flat, 70 cents up.
        {"Bbm", "", 10, "minor", 0, 58, -70, true},
        {"D", R"({"family":"clips","op":"pitch","track":"Voice","clip":1,"key":9,"scale":"minor","edits":[{"start_s":@S,"duration_s":@D,"cents":-30}]})", 9, "minor", -30, 57, 30, false},
    };
    for (const auto& c : cases) {
        // The session is changed and written back whole, so what one case stores is still there
        // for the next. The case that stores an edit comes last, which keeps edit_cents at 0 for
        // the others.
        auto doc = session();
        doc.as_object().set("key", json::Value(c.song_key));
        write_session(doc);
        if (!c.pitch_edit.empty()) {
            const auto a = analysis();
            const auto& n = main_note(a);
            std::string e = c.pitch_edit;
            // The placeholders take the start and length the analysis has just reported, so the
            // edit covers exactly the detected note and not a guessed span.
            e.replace(e.find("@S"), 2, json::to_compact(*n.get("start_s")));
            e.replace(e.find("@D"), 2, json::to_compact(*n.get("duration_s")));
            auto r = edit(e);
            ASSERT_EQ(r.status, 200) << r.body;
            // Without this check an edit that was accepted but altered nothing would only show up
            // later, as a wrong edit_cents.
            ASSERT_NE(r.body.find(R"("changed":true)"), std::string::npos) << r.body;
        }
        auto a = analysis();
        ASSERT_TRUE(a.get("notes") && !a.get("notes")->as_array().empty()) << json::to_compact(a);
        EXPECT_EQ(num(a, "fps"), 100);
        EXPECT_NEAR(num(a, "duration_s"), 2.0, 0.01);
        // 2 s at 100 frames per second make 200 points; the margin of 3 leaves room at the ends.
        EXPECT_NEAR(static_cast<double>(a.get("curve")->as_array().size()), 200, 3);
        EXPECT_EQ(num(a, "key"), c.key) << c.song_key;
        EXPECT_EQ(a.get("scale")->as_string(), c.scale);
        const auto& n = main_note(a);
        // 0.08 of a semitone is 8 cents, the same margin as for the cents below.
        EXPECT_NEAR(num(n, "midi"), 57.3, 0.08);
        EXPECT_EQ(num(n, "target_midi"), c.target) << c.song_key;
        EXPECT_NEAR(num(n, "cents"), c.cents, 8);
        EXPECT_EQ(n.get("out_of_scale")->as_bool(), c.out_of_scale);
        EXPECT_EQ(num(n, "edit_cents"), c.edit_cents);
        // The tone has to come out as one long note, not as several short pieces.
        EXPECT_GT(num(n, "duration_s"), 1.5);
    }
}

TEST_F(PitchRoutes, ArmAndLiveFeedTheTracksShifter) {
    ASSERT_EQ(ask("POST", "/api/transport/prepare_by_song", R"({"song":"Demo"})").status, 200);
    // The project is installed in the background: arm once it is there.
    int armed = 0;
    // Tries up to 100 times with 50 ms between tries, about 5 s of waiting, and stops at the first
    // 200.
    for (int i = 0; i < 100 && armed != 200; ++i) {
        armed = ask("POST", "/api/session/Demo/track/Voice/clip/1/pitch/arm").status;
        if (armed != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(armed, 200);
    auto r = edit(R"({"family":"clips","op":"pitch","track":"Voice","clip":1,"key":0,"scale":"chromatic","edits":[{"start_s":0.1,"duration_s":1.5,"cents":-30}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    // With the one stored edit the shifter gets 4 points, and with bypass on it gets 0. An empty
    // answer means only the status is checked. The flag must be a real boolean: text or a missing
    // field is refused.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {R"({"bypass":true})", 200, R"({"points":0})"},
        {R"({"bypass":false})", 200, R"({"points":4})"},
        {R"({"bypass":"no"})", 400, ""},
        {R"({})", 400, ""},
    };
    for (const auto& c : cases) {
        auto live = ask("POST", "/api/session/Demo/track/Voice/clip/1/pitch/live", c.body);
        EXPECT_EQ(live.status, c.status) << c.body << " " << live.body;
        if (!c.answer.empty()) EXPECT_EQ(live.body, c.answer);
    }
    auto preview = ask("POST", "/api/session/Demo/track/Voice/clip/1/pitch/preview",
                       R"({"edits":[{"start_s":0.1,"duration_s":0.5,"cents":20},{"start_s":1.0,"duration_s":0.5,"cents":-20}],"play":false})");
    EXPECT_EQ(preview.status, 200) << preview.body;
    // Two edits apart from each other give twice the 4 points of a single one. They come from the
    // request, not from the stored edit.
    EXPECT_EQ(preview.body, R"({"points":8})");
    // A preview is not stored.
    EXPECT_EQ(clip_of(session()).get("pitch")->get("edits")->as_array().size(), 1u);
}

TEST_F(PitchRoutes, ApplyWritesACorrectedTakeInOneHistoryStep) {
    // Kept in a named variable because the note below is a reference into it.
    const auto first = analysis();
    const auto& before = main_note(first);
    // The body also names a file of its own, which must have no effect: the backend picks the name
    // of the new take itself.
    const std::string edits = R"({"file":"../../evil.wav","edits":[{"start_s":)" + json::to_compact(*before.get("start_s")) +
                              R"(,"duration_s":)" + json::to_compact(*before.get("duration_s")) + R"(,"cents":-30}]})";
    auto r = ask("POST", "/api/session/Demo/track/Voice/clip/1/pitch/apply", edits);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("file":"pistes/Voice/prise_1.wav")"), std::string::npos) << r.body;
    EXPECT_TRUE(fs::exists(studio / "pistes" / "Voice" / "prise_1.wav"));
    // Seen from the song folder, "../../evil.wav" would land two levels up, so that is where to
    // look.
    EXPECT_FALSE(fs::exists(studio.parent_path().parent_path() / "evil.wav"));
    auto doc = session();
    const auto& takes = doc.get("tracks")->as_array()[0].get("takes")->as_array();
    // The original take stays at index 0 and the corrected one is appended at index 1, where the
    // clip now points. Undo depends on the original still being there.
    ASSERT_EQ(takes.size(), 2u);
    EXPECT_EQ(takes[1].get("file")->as_string(), "pistes/Voice/prise_1.wav");
    EXPECT_EQ(num(clip_of(doc), "take"), 1);

    // The corrected take sounds in tune.
    const auto corrected = analysis();
    const auto& after = main_note(corrected);
    // 57.3 less 30 cents is 57.0, measured by analysing the new file rather than read from the
    // stored edit.
    EXPECT_NEAR(num(after, "midi"), 57.0, 0.08);
    EXPECT_LT(std::fabs(num(after, "cents")), 8);

    // A second apply takes the next free number.
    auto again = ask("POST", "/api/session/Demo/track/Voice/clip/1/pitch/apply", edits);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_TRUE(fs::exists(studio / "pistes" / "Voice" / "prise_2.wav"));

    // One undo gives the previous take back.
    ASSERT_EQ(edit(R"({"family":"history","direction":"undo"})").status, 200);
    // Two applies made two steps, so it takes two undos to bring the clip back to take 0. If an
    // apply were split over several steps, the clip would not be back there yet.
    ASSERT_EQ(edit(R"({"family":"history","direction":"undo"})").status, 200);
    EXPECT_EQ(num(clip_of(session()), "take"), 0);
}

TEST_F(PitchRoutes, TransformStretchesIntoANewTake) {
    auto r = ask("POST", "/api/session/Demo/track/Voice/clip/1/transform", R"({"action":"stretch","factor":2})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(fs::exists(studio / "pistes" / "Voice" / "prise_1.wav"));
    // Factor 2 turns the 2 s clip into 4 s.
    EXPECT_NEAR(num(clip_of(session()), "duration_s"), 4.0, 0.01);
    // This works on the clip as the first stretch left it, so reaching one bar means going from 4
    // s down to 2 s.
    auto bars = ask("POST", "/api/session/Demo/track/Voice/clip/1/transform", R"({"action":"stretch","duration_bars":1})");
    ASSERT_EQ(bars.status, 200) << bars.body;
    EXPECT_NEAR(num(clip_of(session()), "duration_s"), 2.0, 0.01);  // one bar at 120 bpm in 4/4
    // The stretched tone keeps its pitch.
    EXPECT_NEAR(num(main_note(analysis()), "midi"), 57.3, 0.1);
}

TEST_F(PitchRoutes, AStretchToALengthInBarsFollowsTheTempoChangesInsideTheClip) {
    // 120 bpm, then 60 bpm from the middle of bar 1: bar 1 lasts 1 s + 2 s.
    auto doc = session();
    // The tempo change goes into the stored session before the request. Counting the whole bar at
    // 120 bpm would give 2 s, and at 60 bpm 4 s, so 3 s shows that both parts were counted.
    doc.as_object().set("tempo_changes", *json::parse(R"([{"bar":1.5,"bpm":60}])"));
    write_session(doc);
    auto r = ask("POST", "/api/session/Demo/track/Voice/clip/1/transform", R"({"action":"stretch","duration_bars":1})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NEAR(num(clip_of(session()), "duration_s"), 3.0, 0.01);
}

TEST_F(PitchRoutes, BadInputAnswersClearErrors) {
    // Clip 7 does not exist and "x" is no number, yet both give the same 404. A length of 0.1 bar
    // is 0.2 s at 120 bpm, a tenth of the clip, and is refused just like factor 5. Where the code
    // is empty only the status matters.
    struct Case {
        std::string method, path, body;
        int status;
        std::string code;
    } cases[] = {
        {"GET", "/api/session/Demo/track/Voice/clip/7/pitch", "", 404, "session.clip_unknown"},
        {"GET", "/api/session/Demo/track/Voice/clip/x/pitch", "", 404, "session.clip_unknown"},
        {"GET", "/api/session/Demo/track/Nobody/clip/1/pitch", "", 404, "not_found"},
        {"POST", "/api/session/Demo/track/Voice/clip/1/pitch/apply", R"({"edits":[{"start_s":0,"cents":10}]})", 400, ""},
        {"POST", "/api/session/Demo/track/Voice/clip/1/pitch/apply", R"({"edits":[{"start_s":0,"duration_s":1,"cents":5000}]})", 400, ""},
        {"POST", "/api/session/Demo/track/Voice/clip/1/pitch/apply", R"({"edits":[]})", 400, ""},
        {"POST", "/api/session/Demo/track/Voice/clip/1/transform", R"({"action":"stretch","factor":5})", 400, ""},
        {"POST", "/api/session/Demo/track/Voice/clip/1/transform", R"({"action":"stretch","duration_bars":0.1})", 400, ""},
        {"POST", "/api/session/Demo/track/Voice/clip/1/transform", R"({"action":"quantize","subdivision":2})", 400, "session.broken"},
        {"POST", "/api/session/Demo/track/Voice/clip/1/transform", R"({"action":"melt"})", 400, ""},
    };
    for (const auto& c : cases) {
        auto r = ask(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
        if (!c.code.empty()) EXPECT_NE(r.body.find(R"("code":")" + c.code + "\""), std::string::npos) << r.body;
    }
    // Nothing was written by the refused requests.
    EXPECT_FALSE(fs::exists(studio / "pistes"));
    EXPECT_EQ(session().get("tracks")->as_array()[0].get("takes")->as_array().size(), 1u);
}

}  // namespace
