// Written answers, byte for byte: key order, keys left out, nulls, whole
// floats with a fraction, 32-bit floats widened exactly, non-finite as null.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/insert_views.hpp"
#include "records/line_results.hpp"
#include "records/peaks.hpp"
#include "records/recording.hpp"
#include "records/render_metrics.hpp"
#include "records/status.hpp"
#include "records/sync.hpp"
#include "records/tests/record_support.hpp"

#ifdef CORVANE_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

using namespace records_test;
// Builds response records in memory, writes them with written and compares the JSON text exactly,
// or in part where the rest is pinned elsewhere. Many records start from their default state, so
// the expected strings pin default values as well as key order. The constant is used to show that
// a value JSON cannot represent comes out as null. The last tests leave JSON records for the plain
// texts made from changes and editor keys, and compare the float output with a second JSON library
// when that is available.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Written, StatusWithNothingKnown) {
    control::StatusResponse s;
    s.sample_rate = 48000;
    // An absent level and a NaN both become null, yet each keeps its place in the list, so the
    // position of a level still tells its channel.
    s.input_levels_dbfs = {-12.5f, std::nullopt, kNaN};
    // Infinity has no JSON form either, so this field looks the same as one that was never set.
    s.input_level_dbfs = std::numeric_limits<float>::infinity();
    // Compared in full, so adding, renaming or moving a field breaks this check. Absent values are
    // written as null here rather than dropped, and position_bar starts at 1.0, not 0.
    EXPECT_EQ(written(s),
              R"({"host":"","device":"","input_device":"","device_id":"","input_device_id":"","sample_rate":48000,)"
              R"("buffer_frames":0,"latency_frames":null,"playing":false,"position":0,"recording":false,)"
              R"("input_level_dbfs":null,"input_channels":0,"input_levels_dbfs":[-12.5,null,null],"dropped_frames":0,)"
              R"("opening":false,"device_open_ms":null,"fallback_reason":null,"device_lost":null,"lost_device":null,)"
              R"("device_back":false,"remembered":null,"waiting_for":null,"waiting_listed":false,)"
              R"("project_loading":false,"project_load_id":0,"project_progress":null,"project_error":null,)"
              R"("audition_playing":false,"audition_position":0,"audition_frames":0,"mode":"stopped","punch":null,)"
              R"("punch_marks":[],"position_bar":1.0,"punch_mark_bars":[],"take_start":null,"pass_id":0,)"
              R"("finished_pass_id":0})");
    // Fills the optional parts on the same record. The searches below look only for these parts,
    // since the remaining keys were pinned above.
    s.remembered = control::RememberedDevice{"ASIO", "Card", std::nullopt, "Card (ASIO)"};
    s.project_progress = control::ProjectProgress{2, 150, {{"3", "Synth", true, std::nullopt}}};
    s.mode = control::TransportMode::armed;
    s.punch = control::PunchSide::in;
    const std::string text = written(s);
    // The raw string needs the delimiter x because the label ends in a parenthesis followed by a
    // quote, which would close an undelimited raw string early.
    EXPECT_NE(text.find(R"x("remembered":{"host":"ASIO","output":"Card","input":null,"label":"Card (ASIO)"})x"),
              std::string::npos);
    EXPECT_NE(text.find(R"("project_progress":{"audio_tracks":2,"audio_ms":150,"instruments":)"
                        R"([{"track":"3","name":"Synth","loading":true,"ms":null}]})"),
              std::string::npos);
    // Enumerations are written as lower-case words, not numbers.
    EXPECT_NE(text.find(R"("mode":"armed","punch":"in")"), std::string::npos);
}

TEST(Written, DevicesAndPlugins) {
    // Filled by position, so the order of the fields in the struct matters: 2 is the input channel
    // count and 8 the output count. A buffer size of 0 is written as a number, not as null.
    EXPECT_EQ(written(control::DeviceResponse{"WASAPI", "{0.1}", "Speakers", 2, 8, 48000, 0, true}),
              R"({"host":"WASAPI","id":"{0.1}","name":"Speakers","input_channels":2,"output_channels":8,)"
              R"("sample_rate":48000,"buffer_frames":0,"busy":true})");
    EXPECT_EQ(written(control::PluginScan{"Synth", "Acme", "/p/s.vst3", "instrument", "ok", control::scan_reason("")}),
              R"({"name":"Synth","vendor":"Acme","path":"/p/s.vst3","kind":"instrument","status":"ok","reason":null})");
    // A reason that has text is written as a plain JSON string, with no wrapper around it.
    EXPECT_EQ(written(control::scan_reason("timed out")), "\"timed out\"");
}

TEST(Written, KeysLeftOutWhenNoneOrEmpty) {
    // takes is left out of the text when it holds nothing, whereas take and error in the same
    // state are written as null.
    control::FinishedPassResponse f{7, std::nullopt, {10, 20}, 30, std::nullopt, std::nullopt};
    EXPECT_EQ(written(f), R"({"pass_id":7,"take":null,"punch_marks":[10,20],"stop_position":30,"error":null})");
    // Creates an empty list inside the optional. The key now appears with [], so a reader can tell
    // no takes from takes not stated.
    f.takes.emplace();
    EXPECT_EQ(written(f), R"({"pass_id":7,"take":null,"punch_marks":[10,20],"stop_position":30,"error":null,"takes":[]})");
    // laps is a plain list and follows another rule: when empty its key is dropped, and one entry
    // brings it back.
    control::RecordBatchResponse b{{"a.wav"}, 10, 48000, -5, 0, {}};
    EXPECT_EQ(written(b), R"({"files":["a.wav"],"frames":10,"sample_rate":48000,"first_session_frame":-5,"dropped_frames":0})");
    b.laps.push_back({1, 0.5, 0, 2});
    EXPECT_EQ(written(b), R"({"files":["a.wav"],"frames":10,"sample_rate":48000,"first_session_frame":-5,)"
                          R"("dropped_frames":0,"laps":[{"lap":1,"position_s":0.5,"start_s":0.0,"duration_s":2.0}]})");
    // path is left out when unset, although error and key_track next to it are written as null.
    control::InsertInfo info;
    info.id = "d";
    info.kind = control::InsertKind::delay;
    const std::string no_path = written(info);
    EXPECT_EQ(no_path, R"({"id":"d","kind":"delay","bypass":false,"parameters":[],"gain_reduction_db":0.0,"failed":false,)"
                       R"("error":null,"key_track":null,"key_fallback":false,"history":[],"solo_band":null})");
    // Once set, path appears between kind and bypass, which is why the search text spans all three
    // keys.
    info.path = "builtin:room";
    EXPECT_NE(written(info).find(R"("kind":"delay","path":"builtin:room","bypass")"), std::string::npos);
}

TEST(Written, TakesAndPasses) {
    control::WrittenTakeResponse t;
    // A pair is written as a two-element array, word first and number second.
    t.skipped = std::pair<std::string, double>{"too short", 0.25};
    // A double NaN is treated like the float one, so peak_dbfs cannot be told from the unset
    // rms_dbfs beside it. In this record an absent laps is written as null, not dropped as in the
    // batch response.
    t.peak_dbfs = std::nan("");
    EXPECT_EQ(written(t), R"({"take":null,"file":null,"skipped":["too short",0.25],"laps":null,"duration_bars":null,)"
                          R"("peak_dbfs":null,"rms_dbfs":null,"clipped_samples":null,"latency_calibrated":null,)"
                          R"("grid_offset_ms":null,"grid_median_deviation_ms":null,"level":null})");
    // A snapshot nobody has filled in pins the starting settings, among them input 1 and a
    // frequency range of 70 to 1000 Hz.
    EXPECT_EQ(written(control::VoiceSnapshot{}),
              R"({"active":false,"track":null,"input":1,"sample_rate":0,"threshold_db":-45.0,"fmin_hz":70.0,)"
              R"("fmax_hz":1000.0,"level_db":null,"pitch_hz":null,"pitch_midi":null,"note":null,"velocity":null,)"
              R"("last_note":null,"history":[]})");
    EXPECT_EQ(written(control::VoiceNote{60, 90, kNaN}), R"({"pitch":60,"velocity":90,"cents":null})");
    EXPECT_EQ(written(control::PunchResponse{control::PunchSide::out, {1, 2}}), R"({"punch":"out","punch_marks":[1,2]})");
    control::SongBatchResponse sb;
    sb.plan = {0, 48000, 96000, 3.0};
    sb.instruments = {2};
    // An empty object is a real value and is written as {}, in contrast to the unset written
    // field, which becomes null.
    sb.project = json::Value(json::Object());
    EXPECT_EQ(written(sb), R"({"plan":{"start":0,"record_start":48000,"end":96000,"to_bar":3.0},"takes":[],)"
                           R"("instruments":[2],"written":null,"project":{}})");
    // Two groups, the second without takes. It stays as [] so that the groups keep their
    // positions.
    EXPECT_EQ(written(control::MidiTakesResponse{{{{"Keys", 3}}, {}}, 1}),
              R"({"groups":[[{"track":"Keys","clip":3}],[]],"dropped":1})");
}

TEST(Written, RenderMetricsAndViews) {
    // The gain 0.1f is not exactly 0.1; writing it as a double shows the value the float really
    // holds, 0.10000000149011612.
    control::RenderResponse r{"o.wav", 48000, 48000, 0.1f};
    EXPECT_EQ(written(r), R"({"file":"o.wav","frames":48000,"sample_rate":48000,"gain_reduction_db":0.10000000149011612})");
    // Untouched metrics already carry a window of 512 blocks, while the counters start at zero.
    // The percentiles and counts are written without a fraction and load_pct with one.
    control::MetricsResponse m;
    EXPECT_EQ(written(m),
              R"({"engine":{"buffer_frames":0,"sample_rate":0,"load_pct":0.0,"callback_us":{"p50":0,"p95":0,"p99":0,)"
              R"("max":0,"last":0},"xruns":0,"overruns":0,"xruns_total":0,"overruns_total":0,"blocks":0,)"
              R"("window_blocks":512},"stages":{"enabled":false,"sources":0,"pitch":0,"inserts":0,"master":0,)"
              R"("plugins":0},"trace":{"enabled":false,"file":""}})");
    control::MixMetersResponse meters;
    // The track id and the reading are merged into one flat object. The reading sets only its
    // first four fields, so the clip flags stay false and the two maxima stay at -120.
    meters.tracks.push_back(control::TrackMeter::of(4, control::MeterReadingResponse{-1.0f, kNaN, -1.0f, true}));
    const std::string text = written(meters);
    // A prefix is enough: it covers the track and shows that master follows, without pinning the
    // master reading.
    EXPECT_TRUE(text.starts_with(R"({"tracks":[{"id":4,"peak_db":-1.0,"rms_db":null,"peak_hold_db":-1.0,"pre_clip":true,)"
                                 R"("clip":false,"peak_max_db":-120.0,"rms_max_db":-120.0,"clip_ever":false}],"master":{)"))
        << text;
    // The whole numbers given for the range come out with a fraction because the fields are
    // floats. The unit keeps its leading space.
    control::ParameterInfo p{"time_ms", "Time", 0, 2000, 250, 250, " ms", "250 ms"};
    EXPECT_EQ(written(p), R"({"id":"time_ms","name":"Time","min":0.0,"max":2000.0,"default":250.0,"value":250.0,)"
                          R"("unit":" ms","display":"250 ms"})");
    // A peak pair is written as an array of two numbers. An item with an error keeps its place in
    // the list and still carries a duration and an empty channel list.
    EXPECT_EQ(written(control::PeaksResponseDto{48000, {{1.5, {{0.1f, 1.0f}}, std::nullopt}, {0, {}, "gone"}}}),
              R"({"pps":48000.0,"items":[{"duration_s":1.5,"channels":[[0.10000000149011612,1.0]],"error":null},)"
              R"({"duration_s":0.0,"channels":[],"error":"gone"}]})");
}

TEST(Written, LineResults) {
    control::LineNotes n;
    n.notes = {{0.5, 1.0, 60, 90}};
    // A grid note repeats the four note fields and adds its beats in the same object. The
    // untouched report shows which fields are counts, written 0, and which are floats, written
    // 0.0.
    n.grid = {{0.5, 1.0, 60, 90, 0, 1}};
    n.beats = {120, {0.0, 0.5}};
    EXPECT_EQ(written(n), R"({"notes":[{"start_s":0.5,"end_s":1.0,"pitch":60,"velocity":90}],"grid":[{"start_s":0.5,)"
                          R"("end_s":1.0,"pitch":60,"velocity":90,"start_beat":0.0,"end_beat":1.0}],"beats":{"bpm":120.0,)"
                          R"("times_s":[0.0,0.5]},"tuning_semitones":0.0,"report":{"notes_in":0,"notes_out":0,)"
                          R"("repitched":0,"merged":0,"filled":0,"sounding_without_note":0.0,"repeated_kept":0,)"
                          R"("ornaments":0,"voiced_without_note":0.0}})");
    // The NaN in the pitch curve becomes null but still takes up one step, so the entries after it
    // would not shift in time.
    control::LineIsolation iso{"b.wav", {1, 0, 200, 900}, 0, {0.01, {110.0f, kNaN}}};
    EXPECT_EQ(written(iso), R"({"output":"b.wav","report":{"line_present":1.0,"gap_filled":0.0,"low_hz":200.0,)"
                            R"("high_hz":900.0},"tuning_semitones":0.0,"curve":{"hop_s":0.01,"f0_hz":[110.0,null]}})");
    // The spectrogram is written as a flat list of numbers; with rows 1 and cols 2 it holds 1 x 2
    // = 2 of them.
    EXPECT_EQ(written(control::LineAnalysis{{0, 255}, 1, 2, {{100, 200, 150, 1}}, 2.0, 44100}),
              R"({"spectrogram":[0,255],"rows":1,"cols":2,"suggestions":[{"low_hz":100.0,"high_hz":200.0,)"
              R"("median_hz":150.0,"share":1.0}],"duration_s":2.0,"sample_rate":44100})");
}

TEST(Written, SyncRecordsAndChangeTexts) {
    // Held as raw JSON, not as pitch points, so the whole number 1 is later written back as 1 and
    // not as 1.0. The result of parse is dereferenced unchecked, which relies on this literal
    // being valid.
    json::Value points = *json::parse(R"([{"frame":0,"semitones":1}])");
    // One entry for each of ten kinds of change. The order matters, because the list of texts
    // below is compared by position.
    const std::vector<control::LiveChange> changes = {
        control::TrackChange{1, -4.0f, std::nullopt, std::nullopt, std::nullopt},
        control::SendChange{1, 0, 0.1f},
        control::MasterGainChange{-3.0f},
        control::InsertsChange{0, json::Value(json::Array())},
        control::ParamChange{3, "eq-1", "gain", 1.5},
        control::BypassChange{3, "eq-1", true},
        control::AutomationChange{2, json::Value(json::Array())},
        control::PitchChange{2, points},
        control::MidiChange{2, json::Value(json::Array())},
        control::InstrumentParamChange{5, "cutoff", 0.25},
    };
    control::SyncPlan plan{"00112233aabbccdd", json::Value(json::Object()), false, changes};
    // Each change opens with its kind, followed by its own keys. The names differ between kinds:
    // some give the track under id and others under track, so the two are not interchangeable for
    // a client.
    EXPECT_EQ(written(plan),
              R"({"fingerprint":"00112233aabbccdd","project":{},"reload":false,"changes":[)"
              R"({"kind":"track","id":1,"gain_db":-4.0,"pan":null,"mute":null,"solo":null},)"
              R"({"kind":"send","id":1,"send":0,"level_db":0.10000000149011612},)"
              R"({"kind":"master_gain","gain_db":-3.0},{"kind":"inserts","track":0,"inserts":[]},)"
              R"({"kind":"param","track":3,"insert":"eq-1","param":"gain","value":1.5},)"
              R"({"kind":"bypass","track":3,"insert":"eq-1","bypass":true},{"kind":"automation","id":2,"lanes":[]},)"
              R"({"kind":"pitch","id":2,"points":[{"frame":0,"semitones":1}]},{"kind":"midi","id":2,"clips":[]},)"
              R"({"kind":"instrument_param","id":5,"param":"cutoff","value":0.25}]})");
    std::vector<std::string> texts;
    // The texts say what was touched and leave out the new value, so a gain of -4 and one of -3 on
    // the same track would read alike. Inserts and instruments join their parameter with a dot.
    for (const auto& c : changes) texts.push_back(control::change_text(c));
    EXPECT_EQ(texts, (std::vector<std::string>{"track 1 mix", "track 1 send 0", "master gain", "track 0 chain",
                                               "track 3 eq-1.gain", "track 3 eq-1 bypass", "track 2 automation",
                                               "track 2 pitch", "track 2 midi", "track 5 instrument.cutoff"}));
    // The first 60 characters end inside the first change text, just after its letters tra. That
    // is far enough to check the leading keys and the start of the list without repeating the
    // texts.
    EXPECT_EQ(written(control::ProjectSyncResponse{true, false, std::nullopt, texts, json::Value()}).substr(0, 60),
              R"({"held":true,"reloaded":false,"load_id":null,"changes":["tra)");
    EXPECT_EQ(written(control::HeldProjectResponse{"/s", json::Value(json::Object())}), R"({"studio":"/s","project":{}})");
}

TEST(Written, EditorKeys) {
    EXPECT_EQ(control::editor_key_text(control::InstrumentEditorKey{3}), "Instrument(3)");
    EXPECT_EQ(control::editor_key_text(control::InsertEditorKey{3, "eq1"}), R"(Insert { track: 3, insert: "eq1" })");
    EXPECT_EQ(control::editor_key_text(control::InsertEditorKey{0, "a\"b\\c\td\ne\rf" + std::string(1, '\0') + "\x01\x7f\xc2\x85é"}),
              R"(Insert { track: 0, insert: "a\"b\\c\td\ne\rf\0\u{1}\u{7f}\u{85}é" })");
}

#ifdef CORVANE_HAVE_NLOHMANN
// 32-bit values widened exactly, as an independent writer shows them.
TEST(Written, WidenedFloatsAgreeWithThePeer) {
    // Chosen to include values a float cannot hold exactly. 16777217 is 2 to the power 24 plus 1,
    // which rounds to 16777216 when stored, so both writers must show the rounded number. -3
    // checks that a whole value keeps its fraction.
    for (float f : {0.1f, -3.0f, 16777217.0f, 0.3f, 123.456f, 2.5e-3f}) {
        control::VoiceNote n{0, 0, f};
        const std::string ours = written(n);
        // Widened to double first, so the peer prints the digits of the stored value and not the
        // shorter decimal from the source.
        const std::string peer = nlohmann::json(static_cast<double>(f)).dump();
        EXPECT_EQ(ours, R"({"pitch":0,"velocity":0,"cents":)" + peer + "}") << f;
    }
}
#endif

}  // namespace
