// A track's instrument, the sampler kits, the take previews and the input
// level test through the stand-in and the real engine, with the test synth
// plug-in scanned from the user's VST3 folder and a sound card whose output
// comes back on its input.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "adapters/wav.hpp"
#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;

constexpr std::string_view kLoopback =
    R"({"wasapi":[{"name":"Loopback","id":"loopback","output":{"channels":2},"input":{"channels":2},"loopback_frames":0}],)"
    R"("default_output":"loopback","default_input":"loopback"})";

// A 48 kHz mono sine of the given amplitude.
std::vector<float> sine(double seconds, double amplitude) {
    // The count is cut to whole samples: 1.0 second gives 48000. Callers must write the result at
    // 48000 Hz, or its length and pitch will be off.
    std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 330 * static_cast<double>(i) / 48000));
    return out;
}

// A body that is not JSON becomes a default Value instead of failing here, so the caller's own
// assertions report it.
json::Value body_of(const net_testing::Reply& r) {
    auto v = json::parse(r.body);
    return v ? *v : json::Value();
}

// The error code of a refusal, or an empty string when the reply has no code or it is not a
// string.
std::string code_of(const net_testing::Reply& r) {
    auto v = body_of(r);
    return v.get("code") && v.get("code")->is_string() ? v.get("code")->as_string() : "";
}

// Brings up the engine by hand instead of through start, since it needs its own sound card and
// program path.
class InstrumentRoutes : public WithEngine {
protected:
    void SetUp() override {
        // The engine runs its scan helper from its own folder, as when installed.
        const fs::path programs = home.tmp.path() / "programs";
        fs::create_directories(programs);
        fs::copy_file(CORVANE_ENGINE_BIN, programs / "corvane");
        fs::copy_file(CORVANE_TARNEL_BIN, programs / "tarnel");
        // Put in place before the engine starts, so that the rescan further down can find it.
        // Tests also use this path as the instrument's name in edits and expected replies.
        plugin = home.tmp.path() / ".vst3" / "TestSynth.vst3";
        fs::create_directories(plugin.parent_path());
        fs::copy(fs::path(CORVANE_TEST_PLUGINS) / "TestSynth.vst3", plugin, fs::copy_options::recursive);
        // Passes the copied program rather than the built one, so the engine's own folder is the
        // one that also holds tarnel.
        engine = std::make_unique<Engine>(home, std::vector<std::string>{}, kLoopback, (programs / "corvane").string());
        ASSERT_NE(engine->port, 0) << engine->child->err();
        s = std::make_unique<Standin>(home);
        ASSERT_NE(s->port, 0) << s->err();
        auto scanned = ask("POST", "/api/plugins/rescan", "{}");
        ASSERT_EQ(scanned.status, 200) << scanned.body;
        // The scan could succeed and find nothing, so the reply must name the plug-in's path
        // before any test relies on it.
        ASSERT_NE(scanned.body.find(plugin.string()), std::string::npos) << scanned.body;

        ASSERT_NO_FATAL_FAILURE(create_song());
        studio = info().get("folder")->as_string();
    }

    // The instrument tracks Keys (the built-in synth) and Synth (the plug-in), the song loaded.
    void instrument_tracks() {
        // Keys must come first: the tests count on Synth being the second track.
        ASSERT_NO_FATAL_FAILURE(add_track("Keys", "instrument"));
        ASSERT_NO_FATAL_FAILURE(add_track("Synth", "instrument"));
        // Only Synth is given the plug-in; Keys keeps the built-in synth that a new instrument
        // track has.
        auto set = edit(R"({"family":"midi","op":"instrument","track":"Synth","instrument":")" + plugin.string() + R"("})");
        ASSERT_EQ(set.status, 200) << set.body;
        // Comes last so that the song is loaded with the plug-in already assigned.
        ASSERT_NO_FATAL_FAILURE(prepare());
    }

    // The plug-in's parameters once the engine has loaded it.
    json::Value loaded_params() {
        // Polls because the parameter list can be empty while the plug-in is still loading. 250
        // tries 40 ms apart allow about ten seconds; after that the last answer is returned as it
        // is, so callers check that the list is filled.
        json::Value v;
        for (int i = 0; i < 250; ++i) {
            auto r = ask("GET", "/api/session/Demo/track/Synth/instrument/params");
            EXPECT_EQ(r.status, 200) << r.body;
            v = body_of(r);
            const json::Value* p = v.get("parameters");
            if (p && p->is_array() && !p->as_array().empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        return v;
    }

    fs::path plugin;
    fs::path studio;
};

// Reads the plug-in's only parameter, changes it live and reads it again, then checks that the
// built-in synth answers with an empty list.
TEST_F(InstrumentRoutes, ParametersAndLiveChangesReachThePlugin) {
    ASSERT_NO_FATAL_FAILURE(instrument_tracks());
    json::Value v = loaded_params();
    EXPECT_EQ(v.get("track")->as_string(), "Synth");
    EXPECT_EQ(v.get("kind")->as_string(), "vst3");
    EXPECT_EQ(v.get("path")->as_string(), plugin.string());
    ASSERT_EQ(v.get("parameters")->as_array().size(), 1u) << json::to_compact(v);
    const json::Value& volume = v.get("parameters")->as_array()[0];
    EXPECT_EQ(volume.get("name")->as_string(), "Volume");
    // A tolerance is used because the value may have passed through single precision on its way.
    EXPECT_NEAR(volume.get("value")->number().as_double(), 0.8, 1e-6);
    // Copied out because v is assigned anew below, which ends the life of what volume refers to.
    const std::string id = volume.get("id")->as_string();

    auto live = ask("POST", "/api/session/Demo/track/Synth/instrument/live", R"({"param":")" + id + R"(","value":0.25})");
    EXPECT_EQ(live.status, 200) << live.body;
    // Synth is the song's second track: the engine's track 2.
    EXPECT_EQ(engine_track_calls(1, "/instrument/param"), std::vector<std::string>{"api /track/2/instrument/param"});
    // Asks the plug-in again, so 0.25 in place of 0.8 shows that the change arrived and was not
    // merely accepted.
    v = loaded_params();
    EXPECT_NEAR(v.get("parameters")->as_array()[0].get("value")->number().as_double(), 0.25, 1e-6);

    // The built-in synth has no parameters to list or change.
    auto builtin = body_of(ask("GET", "/api/session/Demo/track/Keys/instrument/params"));
    // The list is present but empty for the built-in synth, so a page can read it without a
    // special case.
    EXPECT_EQ(builtin.get("kind")->as_string(), "builtin") << json::to_compact(builtin);
    EXPECT_TRUE(builtin.get("parameters")->as_array().empty());
}

// Checks each kind of refusal with its code, then that a track of one song is never answered with
// the plug-in of another.
TEST_F(InstrumentRoutes, BadLiveChangesAreRefused) {
    ASSERT_NO_FATAL_FAILURE(instrument_tracks());
    // Waits until the plug-in is loaded, so that the refusals below come from the requests and not
    // from a plug-in that is not ready.
    ASSERT_FALSE(loaded_params().get("parameters")->as_array().empty());
    struct Case {
        std::string track, body;
        int status;
        std::string code;
    };
    // A body of the wrong shape gives invalid_json, a well-formed one that cannot be carried out
    // gives invalid_request, and an unknown track gives not_found.
    for (const Case& c : std::vector<Case>{
             {"Synth", R"({"value":0.5})", 400, "invalid_json"},
             {"Synth", R"({"param":"","value":0.5})", 400, "invalid_json"},
             {"Synth", R"({"param":"1","value":"half"})", 400, "invalid_json"},
             {"Synth", "not json", 400, "invalid_json"},
             {"Synth", R"({"param":"1","value":1.5})", 400, "invalid_request"},  // values are normalised
             {"Keys", R"({"param":"1","value":0.5})", 400, "invalid_request"},   // the built-in synth
             {"Nobody", R"({"param":"1","value":0.5})", 404, "not_found"},
         }) {
        auto r = ask("POST", "/api/session/Demo/track/" + c.track + "/instrument/live", c.body);
        EXPECT_EQ(r.status, c.status) << c.track << " " << c.body << " " << r.body;
        EXPECT_EQ(code_of(r), c.code) << c.track << " " << c.body << " " << r.body;
    }
    auto unknown = ask("GET", "/api/session/Nope/track/Synth/instrument/params");
    // Any client error will do for an unknown song; the exact status is left open.
    EXPECT_GE(unknown.status, 400) << unknown.body;
    EXPECT_LT(unknown.status, 500) << unknown.body;
    EXPECT_EQ(ask("GET", "/api/session/Demo/track/Nobody/instrument/params").status, 404);

    // Another song's second track: while the engine holds Demo its plug-in is not
    // the one playing and the answer says so; reading Other's info may also make
    // the engine load Other meanwhile, and then the answer is Lead's own. Never
    // Demo's Synth.
    ASSERT_NO_FATAL_FAILURE(create_song("Other"));
    // Pad takes the first place so that Lead becomes track 2, the same number Synth has in Demo. A
    // mix-up by number alone would then return the wrong plug-in.
    ASSERT_NO_FATAL_FAILURE(add_track("Pad", "instrument", "Other"));
    ASSERT_NO_FATAL_FAILURE(add_track("Lead", "instrument", "Other"));
    // This path differs from the one used in Demo, so the path in a reply tells which song it came
    // from.
    auto set = edit(R"({"family":"midi","op":"instrument","track":"Lead","instrument":"/elsewhere/Lead.vst3"})", "Other");
    ASSERT_EQ(set.status, 200) << set.body;
    ASSERT_NO_FATAL_FAILURE(prepare());
    auto other = ask("GET", "/api/session/Other/track/Lead/instrument/params");
    // Both outcomes are correct, depending on which song the engine holds at this moment, so the
    // test checks whichever one occurs.
    if (other.status == 200) {
        const json::Value lead = body_of(other);
        ASSERT_TRUE(lead.get("path")) << other.body;
        EXPECT_EQ(lead.get("path")->as_string(), "/elsewhere/Lead.vst3") << other.body;
    } else {
        EXPECT_EQ(other.status, 400) << other.body;
        EXPECT_EQ(code_of(other), "session.broken") << other.body;
    }
}

// Covers the editor's status and its allowed actions, then the way a patch file becomes the
// track's stored preset.
TEST_F(InstrumentRoutes, TheEditorAndItsPatch) {
    ASSERT_NO_FATAL_FAILURE(instrument_tracks());
    ASSERT_FALSE(loaded_params().get("parameters")->as_array().empty());
    auto status = body_of(ask("GET", "/api/session/Demo/track/Synth/instrument/editor"));
    ASSERT_TRUE(status.get("open") && status.get("has_editor")) << json::to_compact(status);
    EXPECT_FALSE(status.get("open")->as_bool());
    EXPECT_TRUE(status.get("has_editor")->as_bool());
    // No patch has been written for the track yet, so saved is false.
    EXPECT_FALSE(status.get("saved")->as_bool());

    // Only open, close and status; a capture path never comes from the page.
    for (std::string_view body : {R"({"action":"capture","preset":"/tmp/x.vstpreset"})", R"({"action":"bogus"})", "{}"}) {
        auto r = ask("POST", "/api/session/Demo/track/Synth/instrument/editor", body);
        EXPECT_EQ(r.status, 400) << body << " " << r.body;
        EXPECT_EQ(code_of(r), "invalid_json") << body;
    }
    auto builtin = ask("POST", "/api/session/Demo/track/Keys/instrument/editor", R"({"action":"open"})");
    EXPECT_EQ(builtin.status, 400) << builtin.body;
    // The message is checked too, so the refusal is known to come from the kind of instrument and
    // not from the action.
    EXPECT_NE(builtin.body.find("built-in synth"), std::string::npos) << builtin.body;
    // Closing an editor that was not open succeeds and reports it as closed.
    auto closed = ask("POST", "/api/session/Demo/track/Synth/instrument/editor", R"({"action":"close"})");
    EXPECT_EQ(closed.status, 200) << closed.body;
    EXPECT_FALSE(body_of(closed).get("open")->as_bool());

    // No patch written yet: nothing is kept.
    auto none = ask("POST", "/api/session/Demo/track/Synth/instrument/preset", "{}");
    EXPECT_EQ(none.status, 400) << none.body;
    EXPECT_EQ(code_of(none), "session.broken");
    // Parses session.json again on every call, so it sees changes made in between. It returns ?
    // when the track is missing, which cannot be mistaken for the empty text of a track without a
    // preset.
    const auto track_preset = [&] {
        auto doc = json::parse(testing_support::read_all(studio / "session.json"));
        for (const auto& t : doc->get("tracks")->as_array())
            if (t.get("name")->as_string() == "Synth") return t.get("instrument_preset")->as_string();
        return std::string("?");
    };
    EXPECT_EQ(track_preset(), "");

    // The patch the editor writes on closing lands beside the song and becomes the track's preset.
    const fs::path patch = studio / "instruments" / "Synth.vstpreset";
    // The test plays the editor's part here: it makes the folder and writes the file itself, so no
    // window has to open.
    fs::create_directories(patch.parent_path());
    testing_support::write_text(patch, "VST3 patch bytes");
    // The body names no file: the patch is found from the song and the track name, as
    // instruments/Synth.vstpreset.
    auto kept = ask("POST", "/api/session/Demo/track/Synth/instrument/preset", "{}");
    EXPECT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(track_preset(), patch.string());
}

// Writes two valid kits and a damaged one into the song's folder and expects the valid ones alone
// to be listed.
TEST_F(InstrumentRoutes, TheSongsSamplerKits) {
    for (std::string kit : {"Drums", "Perc"}) {
        fs::create_directories(studio / "kits" / kit);
        testing_support::write_text(studio / "kits" / kit / "kit.json",
                                    kit == "Drums" ? R"({"notes":{"36":"k.wav","38":"s.wav"}})" : R"({"notes":{"40":"c.wav"}})");
    }
    // The kit.json is cut off after its first brace. Such a kit is left out of the list and does
    // not make the request fail.
    fs::create_directories(studio / "kits" / "Broken");
    testing_support::write_text(studio / "kits" / "Broken" / "kit.json", "{");
    auto r = ask("GET", "/api/session/Demo/instrument/kits");
    ASSERT_EQ(r.status, 200) << r.body;
    // The whole list is compared as text, so the order counts as well. samples is the number of
    // notes in kit.json: 36 and 38 give 2 for Drums, 40 alone gives 1 for Perc.
    EXPECT_EQ(json::to_compact(*body_of(r).get("kits")),
              R"([{"name":"Drums","path":"sampler:kits/Drums","samples":2},{"name":"Perc","path":"sampler:kits/Perc","samples":1}])");
    auto unknown = ask("GET", "/api/session/Nope/instrument/kits");
    EXPECT_GE(unknown.status, 400) << unknown.body;
    EXPECT_LT(unknown.status, 500) << unknown.body;
}

// Writes the session directly with three takes, of which two have files, then compares the
// previews with the known lengths and amplitudes.
TEST_F(InstrumentRoutes, PreviewsListEveryTakeAndOneAuditions) {
    fs::create_directories(studio / "pistes" / "Voix");
    // The two takes differ in both length and amplitude, so previews that were swapped would be
    // noticed.
    ASSERT_TRUE(wav::write_wav_24bit(studio / "pistes" / "Voix" / "prise_1.wav", sine(1.0, 0.5), 1, 48000));
    ASSERT_TRUE(wav::write_wav_24bit(studio / "pistes" / "Voix" / "prise_2.wav", sine(2.0, 0.1), 1, 48000));
    // The clip's take counts from 0 while the previews and the audition count from 1, so the clip
    // with take 0 makes take 1 the one that is heard. No file is written for prise_3.wav.
    ASSERT_NO_FATAL_FAILURE(set_tracks(studio, R"([
        {"name":"Voix","kind":"audio","channels":1,"input":1,"takes":[
            {"file":"pistes/Voix/prise_1.wav","start_bar":1,"date":"2026-12-19T10:15:00"},
            {"file":"pistes/Voix/prise_2.wav","start_bar":1,"date":"2026-12-19T10:20:00"},
            {"file":"pistes/Voix/prise_3.wav","start_bar":1,"date":"2026-12-19T10:25:00"}],
         "clips":[{"take":0,"position_s":0,"start_s":0,"duration_s":1,"gain_db":0,"name":""}]},
        {"name":"Keys","kind":"instrument","channels":1,"input":null,"takes":[],"clips":[]}])"));
    auto r = ask("GET", "/api/session/Demo/previews");
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value v = body_of(r);
    // Ten peaks for each second of audio, which the expected list sizes below are based on.
    EXPECT_EQ(v.get("pps")->number().as_double(), 10);
    const auto& list = v.get("previews")->as_array();
    ASSERT_EQ(list.size(), 3u) << r.body;
    struct Want {
        std::uint64_t take;
        bool heard;
        double duration, peak;
    };
    const Want wants[] = {{1, true, 1.0, 0.5}, {2, false, 2.0, 0.1}};
    // Covers the two takes that have files; the third is checked on its own below.
    for (std::size_t k = 0; k < 2; ++k) {
        const json::Value& p = list[k];
        EXPECT_EQ(p.get("track")->as_string(), "Voix");
        EXPECT_EQ(p.get("take")->number().as_double(), wants[k].take);
        EXPECT_EQ(p.get("file")->as_string(), "pistes/Voix/prise_" + std::to_string(k + 1) + ".wav");
        EXPECT_EQ(p.get("date")->as_string(), k == 0 ? "2026-12-19T10:15:00" : "2026-12-19T10:20:00");
        EXPECT_EQ(p.get("heard")->as_bool(), wants[k].heard) << k;
        EXPECT_NEAR(p.get("duration_s")->number().as_double(), wants[k].duration, 1e-3) << k;
        const auto& peaks = p.get("peaks")->as_array();
        // 1.0 second gives 10 peaks and 2.0 seconds give 20.
        EXPECT_EQ(peaks.size(), static_cast<std::size_t>(wants[k].duration * 10)) << k;
        // Each tenth of a second holds 33 full periods of the 330 Hz sine, so every peak comes
        // close to the full amplitude.
        for (const auto& peak : peaks) EXPECT_NEAR(peak.number().as_double(), wants[k].peak, 0.01) << k;
        // The field must be absent altogether, not merely empty.
        EXPECT_EQ(p.get("error"), nullptr) << k;
    }
    // A take whose file is gone is still listed, with the engine's reason.
    EXPECT_TRUE(list[2].get("error") && list[2].get("error")->is_string()) << r.body;
    EXPECT_TRUE(list[2].get("peaks")->as_array().empty());

    // Take 2 is in no clip, which shows that an audition does not depend on the arrangement.
    auto played = ask("POST", "/api/audition/play_by_song", R"({"song":"Demo","track":"Voix","take":2})");
    ASSERT_EQ(played.status, 200) << played.body;
    const json::Value state = body_of(played);
    const json::Value* audition = state.get("audition");
    ASSERT_TRUE(audition && audition->is_object()) << played.body;
    EXPECT_EQ(audition->get("track")->as_string(), "Voix");
    EXPECT_EQ(audition->get("take")->number().as_double(), 2);
    // The track has three takes, so 9 is out of range.
    auto bad = ask("POST", "/api/audition/play_by_song", R"({"song":"Demo","track":"Voix","take":9})");
    EXPECT_GE(bad.status, 400) << bad.body;
    EXPECT_EQ(ask("POST", "/api/audition/stop", "{}").status, 200);
    EXPECT_GE(ask("GET", "/api/session/Nope/previews").status, 400);
}

// Measures the input first in silence and then while a take plays through the loopback, and ends
// with bodies that must be refused.
TEST_F(InstrumentRoutes, TheLevelTestReadsTheInput) {
    fs::create_directories(studio / "pistes" / "Voix");
    // Twenty seconds is far longer than the 0.6 second measurement, so the take does not run out
    // while it is being measured.
    ASSERT_TRUE(wav::write_wav_24bit(studio / "pistes" / "Voix" / "prise_1.wav", sine(20.0, 0.5), 1, 48000));
    ASSERT_NO_FATAL_FAILURE(set_tracks(studio, R"([{"name":"Voix","kind":"audio","channels":1,"input":1,
        "takes":[{"file":"pistes/Voix/prise_1.wav","start_bar":1,"date":""}],"clips":[]}])"));

    // Nothing plays: silence, and the advice says so.
    auto quiet = ask("POST", "/api/hardware/level", R"({"input":"1","seconds":0.4})");
    ASSERT_EQ(quiet.status, 200) << quiet.body;
    json::Value q = body_of(quiet);
    // Digital silence would be minus infinity in decibels, so it is reported as the floor of -120.
    EXPECT_EQ(q.get("peak_dbfs")->number().as_double(), -120) << quiet.body;
    EXPECT_EQ(q.get("rms_dbfs")->number().as_double(), -120) << quiet.body;
    EXPECT_EQ(q.get("advice")->as_string(), "Aucun signal : vérifie le câble, l’entrée choisie et son gain.");

    // A take heard alone comes back on the input.
    auto played = ask("POST", "/api/audition/play_by_song", R"({"song":"Demo","track":"Voix","take":1})");
    ASSERT_EQ(played.status, 200) << played.body;
    auto loud = ask("POST", "/api/hardware/level", R"({"input":1,"seconds":0.6})");
    ASSERT_EQ(loud.status, 200) << loud.body;
    json::Value l = body_of(loud);
    // A sine of amplitude 0.5 peaks at about -6 dBFS, with an RMS about 3 dB lower, near -9. The
    // bounds leave room around both figures.
    const double peak = l.get("peak_dbfs")->number().as_double();
    EXPECT_GT(peak, -12) << loud.body;
    EXPECT_LT(peak, -3) << loud.body;
    // An RMS level can never exceed the peak of the same signal.
    EXPECT_LE(l.get("rms_dbfs")->number().as_double(), peak) << loud.body;
    EXPECT_GT(l.get("rms_dbfs")->number().as_double(), -20) << loud.body;
    EXPECT_EQ(l.get("advice")->as_string(), "Bon niveau.");
    EXPECT_EQ(ask("POST", "/api/audition/stop", "{}").status, 200);

    // A missing or empty input, a duration of 0 or 31 seconds, a duration given as text and a body
    // that is not an object are all turned away under the same code.
    for (std::string_view body : {R"({"seconds":1})", R"({"input":"","seconds":1})", R"({"input":"1","seconds":0})",
                                  R"({"input":"1","seconds":31})", R"({"input":"1","seconds":"x"})", "[1]"}) {
        auto r = ask("POST", "/api/hardware/level", body);
        EXPECT_EQ(r.status, 400) << body << " " << r.body;
        EXPECT_EQ(code_of(r), "invalid_json") << body;
    }
    // This body is well formed, so the refusal comes from the card and not from the parsing; only
    // the status is checked.
    auto absent = ask("POST", "/api/hardware/level", R"({"input":"9","seconds":0.2})");  // the card has two inputs
    EXPECT_EQ(absent.status, 400) << absent.body;
}

}  // namespace
