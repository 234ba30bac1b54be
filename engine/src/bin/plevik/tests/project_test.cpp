// Project edits through the plevik tool: settings, markers and periods on a
// fixture song, checked in the written session.json.

#include "bin/plevik/tests/tool_harness.hpp"

namespace {

using namespace tool_harness;

// Copies the song afresh for each test and keeps the exact bytes of its session.json. Tests edit
// through the tool, then read the file back from disk, so they check what was written and not just
// what was answered.
class Project : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        copy_fixture("Arrange");
        studio_ = root_ / "Arrange" / "studio";
        original_ = slurp(studio_ / "session.json");
    }
    // The body is a raw piece of JSON spliced in after op, so it must be empty or bring its own
    // leading comma. For example settings(R"(,"bpm":60)") sends
    // {"family":"project","op":"settings","bpm":60}.
    std::string edit(std::string_view op, std::string_view body) {
        return answer(studio_, R"({"family":"project","op":")" + std::string(op) + "\"" + std::string(body) + "}");
    }
    std::string settings(std::string_view body) { return edit("settings", body); }
    std::string marker(std::string_view body) { return edit("marker", body); }
    std::string period(std::string_view body) { return edit("period", body); }
    json::Value doc() { return parsed(slurp(studio_ / "session.json")); }
    // get gives a pointer into the temporary document, which lives until the end of the full
    // expression. Turning it into text within the same expression keeps that valid; storing the
    // pointer would not. The key must exist, as the pointer is dereferenced unchecked.
    std::string compact(std::string_view key) { return json::to_compact(*doc().get(key)); }
    // The first clip of the first track, which is the audio clip that the tempo tests watch.
    std::string clip() { return json::to_compact(doc().get("tracks")->as_array()[0].get("clips")->as_array()[0]); }
    void restore() { spit(studio_ / "session.json", original_); }
    // Compares bytes, so a rewrite with equal values but another layout fails too. After a
    // successful edit, call restore first.
    void expect_untouched() { EXPECT_EQ(slurp(studio_ / "session.json"), original_); }

    fs::path studio_;
    std::string original_;
};

TEST_F(Project, SettingsWithoutFieldsOnlyCheck) {
    EXPECT_EQ(settings(""), kUnchanged);
    expect_untouched();
    auto d = doc();
    // Puts a bad tempo straight into the file, past the tool's own checks. An edit without fields
    // still validates the stored session, so it is refused. The integer 500 comes back as 500.0.
    d.as_object().set("bpm", json::Value(500));
    spit(studio_ / "session.json", json::to_pretty(d));
    EXPECT_EQ(settings(""), refused("session", "session.bpm_out_of_range", R"({"bpm":500.0})"));
}

TEST_F(Project, TempoAndSignatureRescaleAudioClips) {
    // The song starts at 120 bpm, so at 60 a bar lasts twice as long. Times in seconds double to
    // keep their place in bars: position 2.0 to 4.0, start 0.5 to 1.0, duration 4.0 to 8.0, fades
    // 0.01 to 0.02 and 0.25 to 0.5. The gain is not a time and stays.
    EXPECT_EQ(settings(R"(,"bpm":60)"), kChanged);
    EXPECT_EQ(compact("bpm"), "60.0");
    EXPECT_EQ(clip(), R"({"take":0,"position_s":4.0,"start_s":1.0,"duration_s":8.0,"gain_db":-1.0,)"
                      R"("fade_in_s":0.02,"fade_out_s":0.5,"name":"","normalization_lufs":null})");
    // MIDI clips and markers keep their bars.
    EXPECT_EQ(compact("markers"), R"([{"name":"Intro","bar":1.0},{"name":"Verse","bar":9.0}])");
    EXPECT_EQ(json::to_compact(*doc().get("tracks")->as_array()[1].get("midi_clips")),
              R"([{"position_bar":13.0,"length_bars":3,"notes":[]}])");

    // Without this the signature change would start from the doubled times.
    restore();
    // A bar shrinks from four quarter notes to three, so the clip's times are multiplied by 0.75:
    // position 2.0 gives 1.5, duration 4.0 gives 3.0 and the fade-out 0.25 gives 0.1875.
    EXPECT_EQ(settings(R"(,"time_signature":"3/4")"), kChanged);
    EXPECT_EQ(compact("time_signature"), R"("3/4")");
    EXPECT_EQ(clip(), R"({"take":0,"position_s":1.5,"start_s":0.375,"duration_s":3.0,"gain_db":-1.0,)"
                      R"("fade_in_s":0.0075,"fade_out_s":0.1875,"name":"","normalization_lufs":null})");

    restore();
    // These are the values already stored, so the edit counts as no change and the file is not
    // rewritten.
    EXPECT_EQ(settings(R"(,"bpm":120,"time_signature":"4/4")"), kUnchanged);
    expect_untouched();
}

TEST_F(Project, TempoRange) {
    struct Case {
        std::string bpm;
        bool accepted;
    };
    // Both ends of the range are accepted, 20 and 400. The refused values lie 0.01 outside, which
    // would expose a check that rounds first.
    for (const Case& c : {Case{"20", true}, Case{"400", true}, Case{"19.99", false}, Case{"400.01", false}}) {
        restore();
        const std::string a = settings(R"(,"bpm":)" + c.bpm);
        if (c.accepted) {
            EXPECT_EQ(a, kChanged) << c.bpm;
        } else {
            EXPECT_EQ(a, refused("session", "session.bpm_out_of_range", R"({"bpm":)" + c.bpm + "}")) << c.bpm;
            expect_untouched();
        }
    }
}

TEST_F(Project, SignatureTexts) {
    // Accepted texts may carry one leading plus and reach 16 on either side of the slash. Each
    // differs from the stored 4/4, so the answer is a change. The last entry is the exception and
    // is refused.
    for (const char* ts : {"7/8", "+3/4", "16/16", "1/2", "-0/2x"}) {
        restore();
        const std::string a = settings(R"(,"time_signature":)" + jstr(ts));
        if (std::string_view(ts) == "-0/2x") {
            EXPECT_EQ(a, refused("session", "session.time_signature_invalid", R"({"signature":"-0/2x"})"));
        } else {
            EXPECT_EQ(a, kChanged) << ts;
            EXPECT_EQ(compact("time_signature"), jstr(ts)) << ts;  // stored as given
        }
    }
    // Covers numerators outside 1 to 16 (17 and 0), the denominators 1 and 32, missing parts,
    // spaces beside the slash, a second slash, words and doubled signs. The refusal quotes the
    // text exactly as sent.
    for (const char* ts : {"17/4", "3/1", "3/32", "3/", "/4", "3 /4", "3/ 4", "3/4/4", "three/4", "0/4", "++3/4",
                           "+-3/4", "4", ""}) {
        restore();
        EXPECT_EQ(settings(R"(,"time_signature":)" + jstr(ts)),
                  refused("session", "session.time_signature_invalid", R"({"signature":)" + jstr(ts) + "}"))
            << ts;
        expect_untouched();
    }
}

TEST_F(Project, KeySampleRateAndFades) {
    // The fades sit on both ends of their range, 1000 and 0. The key is stored in its short form,
    // so "la mineur" reads back as "Am", unlike signatures, which keep their spelling.
    EXPECT_EQ(settings(R"(,"key":"la mineur","sample_rate":44100,"auto_fade_in_ms":1000,"auto_fade_out_ms":0)"),
              kChanged);
    EXPECT_EQ(compact("key"), R"("Am")");
    EXPECT_EQ(compact("sr"), "44100");
    EXPECT_EQ(compact("auto_fade_in_ms"), "1000.0");
    EXPECT_EQ(compact("auto_fade_out_ms"), "0.0");

    struct Case {
        std::string body;
        std::string answer;
    };
    // The fade cases step just outside 0 to 1000, and their refusal carries no parameters, so it
    // does not say which of the two fades was wrong.
    for (const Case& c : {
             Case{R"(,"key":"H dur")", refused("session", "session.key_invalid", R"({"key":"H dur"})")},
             Case{R"(,"sample_rate":32000)",
                  refused("session", "session.sample_rate_unsupported", R"({"sample_rate":32000})")},
             Case{R"(,"auto_fade_in_ms":1000.5)", refused("session", "session.auto_fade_range", "{}")},
             Case{R"(,"auto_fade_out_ms":-1)", refused("session", "session.auto_fade_range", "{}")},
             // A good key before a bad rate: nothing is written.
             Case{R"(,"key":"D","sample_rate":8000)",
                  refused("session", "session.sample_rate_unsupported", R"({"sample_rate":8000})")},
         }) {
        restore();
        EXPECT_EQ(settings(c.body), c.answer) << c.body;
        expect_untouched();
    }

    // A stored fade out of range refuses every settings edit until mended.
    auto d = doc();
    d.as_object().set("auto_fade_out_ms", json::Value(5000));
    spit(studio_ / "session.json", json::to_pretty(d));
    EXPECT_EQ(settings(R"(,"key":"D")"), refused("session", "session.auto_fade_range", "{}"));
    // The edit that replaces the bad value passes, so the range check looks at the settings as
    // they would be after the edit, not as they were stored.
    EXPECT_EQ(settings(R"(,"auto_fade_out_ms":20)"), kChanged);
    EXPECT_EQ(compact("auto_fade_out_ms"), "20.0");
}

TEST_F(Project, AudioFollowingTempoRunsTheRetempo) {
    // Both refusals here must come before any take is read. If the retempo ran first, the missing
    // take file would turn these answers into session.broken.
    EXPECT_EQ(settings(R"(,"bpm":500,"audio_follows":true)"),
              refused("session", "session.bpm_out_of_range", R"({"bpm":500.0})"));
    EXPECT_EQ(settings(R"(,"bpm":90,"audio_follows":true,"time_signature":"5/4/")"),
              refused("session", "session.time_signature_invalid", R"({"signature":"5/4/"})"));
    // The retempo reads each take's length first; this song's take file is missing.
    const json::Value r = parsed(settings(R"(,"bpm":90,"audio_follows":true)"));
    EXPECT_EQ(json::to_compact(*r.get("refused")->get("key")), R"("session.broken")");
    EXPECT_TRUE(r.get("refused")->get("params")->get("detail")->as_string().starts_with(
        (studio_ / "takes/bass.wav").string() + ": "));
    expect_untouched();
    // Without a bpm the flag does nothing.
    EXPECT_EQ(settings(R"(,"audio_follows":true)"), kUnchanged);
}

TEST_F(Project, BlocksCopyBarsOfEveryTrack) {
    // Bars in the request count from 1 and to_bar is exclusive, while position_bar counts from 0.
    // So 14 to 15 is a single bar, taken from inside the clip that starts at position 13 with 3
    // bars. The copy is cut to length 1.0 and lands at position 19.0, which is bar 20.
    EXPECT_EQ(edit("block", R"(,"action":"duplicate","from_bar":14,"to_bar":15,"destination_bar":20)"), kChanged);
    EXPECT_EQ(json::to_compact(*doc().get("tracks")->as_array()[1].get("midi_clips")),
              R"([{"position_bar":13.0,"length_bars":3,"notes":[]},)"
              R"({"position_bar":19.0,"length_bars":1.0,"notes":[],"controllers":[],"played":[]}])");
    EXPECT_EQ(clip(), R"({"take":0,"position_s":2.0,"start_s":0.5,"duration_s":4.0,"gain_db":-1.0,"fade_in_s":0.01,)"
                      R"("fade_out_s":0.25,"name":"","normalization_lufs":null})");
    // At 120 bpm in 4/4 a bar lasts 2 seconds, so the audio clip covers 2 to 6 seconds, which is
    // bars 2 and 3. It lies outside the copied bar and gains no copy.
    EXPECT_EQ(doc().get("tracks")->as_array()[0].get("clips")->as_array().size(), 1u);
    restore();
    EXPECT_EQ(edit("block", R"(,"action":"swap","from_bar":3,"to_bar":5,"destination_bar":9)"),
              refused("session", "session.unknown_action", R"({"action":"swap"})"));
    expect_untouched();
}

TEST_F(Project, Markers) {
    // The name is trimmed before it is stored. At an equal bar the new marker goes after the one
    // already there, so Chorus follows Verse.
    EXPECT_EQ(marker(R"(,"action":"add","name":"  Chorus  ","bar":9)"), kChanged);
    EXPECT_EQ(compact("markers"),
              R"([{"name":"Intro","bar":1.0},{"name":"Verse","bar":9.0},{"name":"Chorus","bar":9.0}])");
    // Adding a name that exists moves that marker instead of making a second one: Chorus goes from
    // bar 9 to 17.
    EXPECT_EQ(marker(R"(,"action":"add","name":"Chorus","bar":17)"), kChanged);
    EXPECT_EQ(compact("markers"),
              R"([{"name":"Intro","bar":1.0},{"name":"Verse","bar":9.0},{"name":"Chorus","bar":17.0}])");
    EXPECT_EQ(marker(R"(,"action":"add","name":"Start","bar":1)"), kChanged);
    // Earlier edits have changed the file, so the refusals below are compared with this snapshot
    // and not with original_.
    const std::string before = slurp(studio_ / "session.json");

    struct Case {
        std::string body;
        std::string answer;
    };
    const std::string forty_one(41, 'x');
    for (const Case& c : {
             // Removal matches the name exactly: neither case nor surrounding spaces are forgiven,
             // although add trims its name. Further down, the 41-letter name gets the same
             // marker_empty answer as a blank one, where periods have a separate refusal for
             // length.
             Case{R"(,"action":"remove","name":"chorus")",
                  refused("session", "session.marker_unknown", R"({"marker":"chorus"})")},
             Case{R"(,"action":"remove","name":" Chorus")",
                  refused("session", "session.marker_unknown", R"({"marker":" Chorus"})")},
             Case{R"(,"action":"add","name":"Early","bar":0.99)", refused("session", "session.marker_before_start", "{}")},
             Case{R"(,"action":"add","name":")" + forty_one + R"(","bar":3)", refused("session", "session.marker_empty", "{}")},
             Case{R"(,"action":"add","name":" \t ","bar":3)", refused("session", "session.marker_empty", "{}")},
             Case{R"(,"action":"add","name":"NoBar")", refused("session", "session.bar_required", R"({"action":"add"})")},
             Case{R"(,"action":"move","name":"Chorus","bar":3)",
                  refused("session", "session.unknown_action", R"({"action":"move"})")},
         }) {
        EXPECT_EQ(marker(c.body), c.answer) << c.body;
        EXPECT_EQ(slurp(studio_ / "session.json"), before) << c.body;
    }
    // Removal takes every entry of that name and does not re-sort.
    EXPECT_EQ(marker(R"(,"action":"remove","name":"Verse")"), kChanged);
    EXPECT_EQ(compact("markers"), R"([{"name":"Intro","bar":1.0},{"name":"Start","bar":1.0},{"name":"Chorus","bar":17.0}])");
}

TEST_F(Project, PeriodsFillTheImpliedEnds) {
    // The song ends at bar 17 (the Keys clip), so Verse closes there.
    EXPECT_EQ(period(R"(,"action":"create","name":"Bridge","start":20,"end":24)"), kChanged);
    EXPECT_EQ(compact("markers"), R"([{"name":"Intro","bar":1.0,"end":9.0},{"name":"Verse","bar":9.0,"end":17.0},)"
                                  R"({"name":"Bridge","bar":20.0,"end":24.0}])");
    // Outro starts on Verse's end and stops on Bridge's start. Ends are exclusive, so sharing a
    // boundary is not an overlap.
    EXPECT_EQ(period(R"(,"action":"create","name":"Outro","start":17,"end":20)"), kChanged);  // touching
    // Renaming to its own name is neither a clash with itself nor a change.
    EXPECT_EQ(period(R"(,"action":"rename","name":"Intro","new_name":"Intro")"), kUnchanged);
    EXPECT_EQ(period(R"(,"action":"rename","name":"Intro","new_name":" Opening ")"), kChanged);
    // Shortening Verse to 16 leaves a gap before Outro at 17, and deleting Bridge afterwards moves
    // nothing else. Neighbours do not grow to fill free bars.
    EXPECT_EQ(period(R"(,"action":"resize","name":"Verse","end":16)"), kChanged);
    EXPECT_EQ(period(R"(,"action":"delete","name":"Bridge")"), kChanged);
    EXPECT_EQ(compact("markers"), R"([{"name":"Opening","bar":1.0,"end":9.0},{"name":"Verse","bar":9.0,"end":16.0},)"
                                  R"({"name":"Outro","bar":17.0,"end":20.0}])");
}

TEST_F(Project, PeriodRefusals) {
    struct Case {
        std::string body;
        std::string answer;
    };
    const std::string forty_one(41, 'p');
    // Each case starts from the untouched song, where Intro covers bars 1 to 9 and Verse 9 to 17
    // by implied ends. No restore is needed between cases because a refusal writes nothing.
    for (const Case& c : {
             // Bars 5 to 7 clash with Intro although its end is not in the file, so overlap is
             // judged after the ends are filled in. The later resize of Verse to start 5 keeps its
             // end of 17, and 5 to 17 runs into Intro in the same way.
             Case{R"(,"action":"create","name":"Bridge","start":5,"end":7)",
                  refused("session", "session.period_overlap", R"({"period":"Intro"})")},
             Case{R"(,"action":"create","name":"Late","start":30)",
                  refused("session", "session.period_end_required", "{}")},
             Case{R"(,"action":"create","name":"Late","end":30)",
                  refused("session", "session.bar_required", R"({"action":"create"})")},
             Case{R"(,"action":"create","name":"Verse","start":30,"end":31)",
                  refused("session", "session.period_name_taken", R"({"period":"Verse"})")},
             Case{R"(,"action":"create","name":")" + forty_one + R"(","start":30,"end":31)",
                  refused("session", "session.period_name_too_long", R"({"length":41,"max":40})")},
             Case{R"(,"action":"create","name":"  ","start":30,"end":31)",
                  refused("session", "session.period_name_empty", "{}")},
             Case{R"(,"action":"create","name":"Zero","start":0.5,"end":31)",
                  refused("session", "session.marker_before_start", "{}")},
             Case{R"(,"action":"rename","name":"Intro","new_name":"Verse")",
                  refused("session", "session.period_name_taken", R"({"period":"Verse"})")},
             Case{R"(,"action":"rename","name":"Intro")", refused("session", "session.period_name_empty", "{}")},
             Case{R"(,"action":"rename","name":"intro","new_name":"X")",
                  refused("session", "session.period_unknown", R"({"period":"intro"})")},
             Case{R"(,"action":"resize","name":"Verse","start":9,"end":9)",
                  refused("session", "session.period_range", R"({"start":9.0,"end":9.0})")},
             Case{R"(,"action":"resize","name":"Verse","start":5)",
                  refused("session", "session.period_overlap", R"({"period":"Intro"})")},
             Case{R"(,"action":"delete","name":"Chorus")",
                  refused("session", "session.period_unknown", R"({"period":"Chorus"})")},
             Case{R"(,"action":"split","name":"Verse")",
                  refused("session", "session.unknown_action", R"({"action":"split"})")},
         }) {
        EXPECT_EQ(period(c.body), c.answer) << c.body;
        expect_untouched();  // the filled ends are not written either
    }
    // Resizing over itself never overlaps with itself; only an end keeps the start.
    EXPECT_EQ(period(R"(,"action":"resize","name":"Verse","end":20)"), kChanged);
    EXPECT_EQ(compact("markers"), R"([{"name":"Intro","bar":1.0,"end":9.0},{"name":"Verse","bar":9.0,"end":20.0}])");
    EXPECT_EQ(period(R"(,"action":"delete","name":"Verse")"), kChanged);
    EXPECT_EQ(compact("markers"), R"([{"name":"Intro","bar":1.0,"end":9.0}])");  // its stored end stays
}

TEST_F(Project, ProjectEditsAreUndoable) {
    EXPECT_EQ(settings(R"(,"bpm":90)"), kChanged);
    // The counts show that the tempo edit was the one step in the history: undoing it leaves 0 to
    // undo and 1 to redo.
    EXPECT_EQ(answer(studio_, R"({"family":"history","direction":"undo"})"),
              R"({"changed":true,"refused":null,"detail":{"undo":0,"redo":1}})");
    // Compares compact text of both documents, so file layout is ignored but key order and number
    // spelling must match. This also shows that the clip times rescaled by the tempo change came
    // back exactly.
    EXPECT_EQ(json::to_compact(doc()), json::to_compact(parsed(original_)));
}

}  // namespace
