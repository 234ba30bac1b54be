// The line operations of the stand-in on the real engine: a sox-made clip
// separated into its one stem, analysed, isolated, transcribed, previewed
// and applied into session.json; ranges, stems and note methods refused with
// their keys; every file under the song's own line folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "bin/backend/tests/standin_support.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace {

using namespace standin_test;

// Fixture with one sox-made take shared by two audio tracks, Voix and one whose name climbs out of
// its folder. Requests go through line(), and the answers are read with parsed() and code().
class StandinLine : public WithEngine {
protected:
    void SetUp() override {
        // A fatal assertion inside a helper only returns from that helper. The wrapper makes SetUp
        // stop too, so nothing below runs on a half-made song.
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(create_song());
        studio = home.root / "Demo" / "studio";
        fs::create_directories(studio / "takes");
        // Two seconds of a mono sine sweeping from 300 to 600 Hz, one voice well inside the 250 to
        // 700 Hz range the tests ask for. Error output is joined to the normal output, so a sox
        // warning also fails the check for an empty string.
        const std::string sox = "sox -n -r 48000 -c 1 -b 16 '" + (studio / "takes" / "line.wav").string() +
                                "' synth 2 sine 300-600 vol 0.5 2>&1";
        ASSERT_EQ(run(sox), "");
        // The name is pasted into the JSON as it stands, so it must need no escaping. The clip
        // sits at 2 s in the song and plays the take from its start for 2 s.
        auto track = [](std::string name) {
            return R"({"name":")" + name + R"(","kind":"audio","channels":1,"input":1,"mute":false,"solo":false,"gain_db":0,"pan":0,)"
                   R"("takes":[{"file":"takes/line.wav","start_bar":1,"date":"2026-12-19T10:00:00"}],)"
                   R"("clips":[{"take":0,"position_s":2,"start_s":0,"duration_s":2,"gain_db":0,"fade_in_s":0,"fade_out_s":0,"name":""}]})";
        };
        ASSERT_NO_FATAL_FAILURE(set_tracks(studio, "[" + track("Voix") + "," + track("../../escape") + "]"));
    }
    // The track goes into the target unencoded, so a caller whose track name holds a slash must
    // percent-encode it. Clips count from 1 here, and each track of the fixture has just that one.
    net_testing::Reply line(std::string_view op, std::string_view body, std::string_view track = "Voix") {
        return ask("POST", "/api/session/Demo/track/" + std::string(track) + "/clip/1/line/" + std::string(op), body);
    }
    // A body that is no JSON becomes a default value instead of a crash, which lets code() answer
    // with an empty string.
    static json::Value parsed(const net_testing::Reply& r) {
        auto v = json::parse(r.body);
        return v ? *v : json::Value();
    }
    static std::string code(const net_testing::Reply& r) {
        auto v = parsed(r);
        // The pointer looks into v, so v has to be a named local that lives until the string is
        // copied out.
        const json::Value* c = v.get("code");
        return c != nullptr && c->is_string() ? c->as_string() : "";
    }

    fs::path studio;
};

// The steps run in the order a user takes them on the same clip and build on one folder. The
// refusal test below shows why order counts: the curve method after a separation alone answers
// line.not_prepared.
TEST_F(StandinLine, TheWizardRoadFromSeparationToApply) {
    auto sep = line("separate", R"({"quality":"fast"})");
    ASSERT_EQ(sep.status, 200) << sep.body;
    auto sv = parsed(sep);
    ASSERT_EQ(sv.get("stems")->as_array().size(), 1u);
    EXPECT_EQ(sv.get("stems")->as_array()[0].get("name")->as_string(), "original");
    EXPECT_FALSE(sv.get("stems")->as_array()[0].get("empty")->as_bool());
    EXPECT_EQ(sv.get("device")->as_string(), "none");
    EXPECT_FALSE(sv.get("reused")->as_bool());
    EXPECT_DOUBLE_EQ(sv.get("duration_s")->number().as_double(), 2.0);
    // The second separation asks for another quality and is still answered from the first one's
    // result.
    EXPECT_TRUE(parsed(line("separate", R"({"quality":"careful"})")).get("reused")->as_bool());

    auto an = line("analyse", R"({"stem":"original"})");
    ASSERT_EQ(an.status, 200) << an.body;
    auto av = parsed(an);
    EXPECT_EQ(av.get("stem")->as_string(), "original");
    // The spectrogram comes as one flat array, so its length must be rows times cols. The product
    // is checked above zero first, or an empty array would pass.
    const auto rows = av.get("rows")->number().as_double(), cols = av.get("cols")->number().as_double();
    EXPECT_GT(rows * cols, 0);
    EXPECT_EQ(av.get("spectrogram")->as_array().size(), static_cast<std::size_t>(rows * cols));

    auto iso = line("isolate", R"({"stem":"original","mode":"follow","low_hz":250,"high_hz":700,"gap_low_hz":172.5})");
    ASSERT_EQ(iso.status, 200) << iso.body;
    auto iv = parsed(iso);
    EXPECT_EQ(iv.get("output"), nullptr);
    EXPECT_FALSE(iv.get("curve")->get("f0_hz")->as_array().empty());
    // The folder is named after the track and the clip number: Voix and clip 1 give Voix_c1.
    const fs::path folder = studio / "Analyse_mcp" / "lignes" / "Voix_c1";
    EXPECT_TRUE(fs::exists(folder / "isolated.wav"));
    EXPECT_TRUE(fs::exists(folder / "original.wav"));

    auto tr = line("transcribe", R"({"stem":"original","low_hz":250,"high_hz":700,"method":"both","tuning":"measured",)"
                                 R"("repeated":"keep","ornaments":"grace","legato":true,"division":4,"strength":1})");
    ASSERT_EQ(tr.status, 200) << tr.body;
    auto tv = parsed(tr);
    ASSERT_TRUE(tv.get("notes")->is_array());
    ASSERT_FALSE(tv.get("notes")->as_array().empty()) << tr.body;
    const auto& first = tv.get("notes")->as_array()[0];
    for (auto key : {"start_beat", "duration_beats", "start_s", "end_s", "pitch", "velocity"}) EXPECT_NE(first.get(key), nullptr) << key;
    // Laid from the clip's start: no note before it, each as long as its seconds at the detected tempo.
    const double bpm = tv.get("bpm")->number().as_double();
    for (const auto& n : tv.get("notes")->as_array()) {
        EXPECT_GE(n.get("start_beat")->number().as_double(), 0) << tr.body;
        // At 120 BPM a note at 0.5 s belongs on beat 0.5 * 120 / 60 = 1. Half a beat of slack
        // leaves room for starts that were moved off their exact second.
        EXPECT_NEAR(n.get("start_beat")->number().as_double(), n.get("start_s")->number().as_double() * bpm / 60, 0.5) << tr.body;
    }
    // The clip starts at 2 s: bar 2 at 120 BPM, 0-based 1.
    EXPECT_NEAR(tv.get("position_bar")->number().as_double(), 1.0, 1e-6);
    // The clip's 2 s hold four beats at 120 BPM, which is one bar of four.
    EXPECT_NEAR(tv.get("length_bars")->number().as_double(), 1.0, 1e-6);

    // The preview plays the notes in the request, given in seconds, and not those just
    // transcribed.
    auto pv = line("preview", R"({"what":"midi_line","stem":"original","notes":[{"start_s":0,"end_s":0.5,"pitch":64,"velocity":100}],"loop":false})");
    ASSERT_EQ(pv.status, 200) << pv.body;
    EXPECT_EQ(pv.body, R"({"played":true})");
    EXPECT_TRUE(fs::exists(folder / "preview.wav"));
    EXPECT_EQ(ask("POST", "/api/audition/stop", "{}").status, 200);

    // The transcribed notes go back word for word, so this also checks that apply accepts the form
    // transcribe gives.
    std::string notes = json::to_compact(*tv.get("notes"));
    auto ap = line("apply", R"({"track_name":"Voix - ligne","notes":)" + notes + R"(,"add_audio":true,"position_bar":1,"length_bars":1})");
    ASSERT_EQ(ap.status, 200) << ap.body;
    // Read from the disk and not from the answer, since the tracks must have reached the session
    // file. The request names only the first of the two; the second comes with add_audio set.
    auto doc = json::parse(testing_support::read_all(studio / "session.json"));
    ASSERT_TRUE(doc);
    std::vector<std::string> names;
    for (const auto& t : doc->get("tracks")->as_array()) names.push_back(t.get("name")->as_string());
    EXPECT_NE(std::find(names.begin(), names.end(), "Voix - ligne"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Voix ligne"), names.end());
}

// The separation comes first so that the stem "original" exists; a refusal then comes from the one
// bad value in the case and not from a missing stem.
TEST_F(StandinLine, BadInputIsRefusedWithItsKey) {
    ASSERT_EQ(line("separate", "{}").status, 200);
    // The ranges fail for a low end above the high one, a low end of zero, a high end of 20000 Hz
    // although the clip's rate would carry it, and text in place of a number. The stems fail for
    // being unknown or for looking like paths.
    struct Case {
        std::string op, body, code;
    } cases[] = {
        {"isolate", R"({"stem":"original","mode":"follow","low_hz":700,"high_hz":250})", "line.range_invalid"},
        {"isolate", R"({"stem":"original","mode":"band","low_hz":0,"high_hz":250})", "line.range_invalid"},
        {"isolate", R"({"stem":"original","mode":"band","low_hz":100,"high_hz":20000})", "line.range_invalid"},
        {"isolate", R"({"stem":"original","mode":"band","low_hz":"low","high_hz":250})", "line.range_invalid"},
        {"isolate", R"({"stem":"../original","mode":"band","low_hz":100,"high_hz":250})", "line.stem_unknown"},
        {"analyse", R"({"stem":"vocals"})", "line.stem_unknown"},
        {"analyse", R"({"stem":"/etc/passwd"})", "line.stem_unknown"},
        {"transcribe", R"({"stem":"original","low_hz":100,"high_hz":250,"method":"basic_pitch"})", "session.broken"},
        {"transcribe", R"({"stem":"original","low_hz":100,"high_hz":250,"method":"curve"})", "line.not_prepared"},
        {"preview", R"({"what":"elsewhere","stem":"original"})", "invalid_request"},
    };
    for (const auto& c : cases) {
        auto r = line(c.op, c.body);
        EXPECT_GE(r.status, 400) << c.op << " " << c.body;
        EXPECT_EQ(code(r), c.code) << c.op << " " << c.body << " -> " << r.body;
    }
    // The code session.broken says little alone, so the detail must name the method that cannot
    // run.
    auto broken = parsed(line("transcribe", R"({"stem":"original","low_hz":100,"high_hz":250,"method":"basic_pitch"})"));
    EXPECT_NE(broken.get("params")->get("detail")->as_string().find("Basic Pitch"), std::string::npos);
    // The track has one clip, so 2 is past the end. The next request decodes to "../1", which is
    // no clip number even though it ends in a valid one.
    EXPECT_EQ(code(ask("POST", "/api/session/Demo/track/Voix/clip/2/line/separate", "{}")), "session.clip_unknown");
    EXPECT_EQ(code(ask("POST", "/api/session/Demo/track/Voix/clip/..%2F1/line/separate", "{}")), "session.clip_unknown");
    EXPECT_EQ(ask("POST", "/api/session/Demo/track/Nobody/clip/1/line/separate", "{}").status, 404);
}

TEST_F(StandinLine, ATrackNameNeverLeavesTheSongFolder) {
    // The encoded slashes keep the name in one segment of the target, and it decodes to the
    // fixture's second track. That track exists, so the request succeeds and the folder name has
    // to do the protecting.
    auto sep = line("separate", "{}", "..%2F..%2Fescape");
    ASSERT_EQ(sep.status, 200) << sep.body;
    // Only the last part of the name reaches the folder, without its dots and slashes.
    EXPECT_TRUE(fs::exists(studio / "Analyse_mcp" / "lignes" / "escape_c1" / "original.wav"));
    EXPECT_FALSE(fs::exists(home.root / "escape_c1"));
    EXPECT_FALSE(fs::exists(studio / "Analyse_mcp" / "escape_c1"));
}

}  // namespace
