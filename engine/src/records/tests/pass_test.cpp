// Playback, pass, capture, batch and take requests, with the fixed-length
// arrays of frames and level texts.

#include <gtest/gtest.h>

#include "records/pass.hpp"
#include "records/tests/record_support.hpp"

namespace {

using namespace records_test;

// Feeds short JSON texts to the request readers through from_text and compares the outcome, which
// is either the record written back as compact JSON or the reader's message with its line and
// column. Success cases therefore pin the defaults and the written key order, while failure cases
// pin the wording and the exact position. In array form, the length reported for a short array is
// the index of the first required element that is absent, not the number of elements given. The
// tests share only constant text fragments, so they can run in any order.
const std::string kSession = R"("studio":"s","track":"t","snapping":"bar","passage":[0,10],"latency_frames":5,"calibrated":false)";
// Kept apart from kSession so that a case can supply its own levels. The length of both fragments
// counts in the columns expected below: with the opening brace kSession ends at column 97, so a
// three-element levels array closes at column 120. Changing a character count here moves those
// numbers.
const std::string kLevels = R"("levels":["a","b","c","d"])";

TEST(PassRecords, PlayRequest) {
    // What a request holding only a start frame becomes. Several spellings must reach this same
    // text.
    const std::string plain =
        R"({"from":0,"to":null,"loop":null,"silent_until":null,"armed":false,"punched_in":false,"capture":null})";
    // In an object, to and loop may be left out, but in an array they must be written, if only as
    // null: [0,null] stops at index 2, where loop is due. The elements after loop have defaults in
    // both forms. A loop that ends before it starts is accepted, because the reader checks shape
    // and not order.
    for (const Case& c : std::vector<Case>{
             {R"({"from":0})", plain},
             {"[0,null,null]", plain},
             {"[0]", "invalid length 1, expected struct PlayRequest with 7 elements at line 1 column 3"},
             {"[0,null]", "invalid length 2, expected struct PlayRequest with 7 elements at line 1 column 8"},
             {R"({"from":0,"loop":[5]})", "invalid length 1, expected an array of length 2 at line 1 column 20"},
             {R"({"from":0,"loop":[5,6,7]})", "trailing characters at line 1 column 23"},
             {R"({"from":0,"loop":"x"})", "invalid type: string \"x\", expected an array of length 2 at line 1 column 20"},
             {R"({"from":0,"loop":[96000,48000]})",
              R"({"from":0,"to":null,"loop":[96000,48000],"silent_until":null,"armed":false,"punched_in":false,"capture":null})"},
             {R"({"from":0,"armed":null})", "invalid type: null, expected a boolean at line 1 column 22"},
             {R"({"from":0,"capture":["stereo"]})",
              "invalid length 1, expected struct PassCaptureRequest with 3 elements at line 1 column 30"},
             {R"({"from":0,"capture":{"channels":"stereo","folder":"f"}})",
              R"({"from":0,"to":null,"loop":null,"silent_until":null,"armed":false,"punched_in":false,)"
              R"("capture":{"channels":"stereo","folder":"f","session":null}})"},
         }) {
        // The input text is streamed on failure, since a mismatch alone would not tell which row
        // of the table broke.
        EXPECT_EQ(from_text<control::PlayRequest>(c.text), c.expected) << c.text;
    }
}

TEST(PassRecords, PassSessionRequest) {
    const std::string out = R"({"studio":"s","track":"t","snapping":"bar","passage":[0,10],"latency_frames":5,)"
                            R"("calibrated":false,"engine":"","levels":["a","b","c","d"],"utc_offset_s":0,)"
                            R"("segments":null,"loop_recording":false})";
    // The array case may stop after levels because the last three elements have defaults, while
    // stopping one earlier reports length 7, the index of levels. A surplus fifth level is
    // reported at its own opening quote, column 125, but a short array at its closing bracket.
    // When several required keys are absent, the first in field order is named: the last case
    // lacks both passage and levels and reports passage.
    for (const Case& c : std::vector<Case>{
             {"{" + kSession + "," + kLevels + "}", out},
             {R"(["s","t","bar",[0,10],5,false,"",["a","b","c","d"]])", out},
             {R"(["s","t","bar",[0,10],5,false,""])",
              "invalid length 7, expected struct PassSessionRequest with 11 elements at line 1 column 33"},
             {"{" + kSession + R"(,"levels":["a","b","c"]})",
              "invalid length 3, expected an array of length 4 at line 1 column 120"},
             {"{" + kSession + R"(,"levels":["a","b","c","d","e"]})", "trailing characters at line 1 column 125"},
             {"{" + kSession + R"(,"levels":["","","",""],"segments":[]})",
              R"({"studio":"s","track":"t","snapping":"bar","passage":[0,10],"latency_frames":5,)"
              R"("calibrated":false,"engine":"","levels":["","","",""],"utc_offset_s":0,)"
              R"("segments":[],"loop_recording":false})"},
             {"{" + kSession + "," + kLevels + R"(,"segments":[[1,2],[3]]})",
              "invalid length 1, expected an array of length 2 at line 1 column 146"},
             {R"({"track":"t"})", "missing field `studio` at line 1 column 13"},
             {R"({"studio":"s","track":"t","snapping":"bar","latency_frames":5,"calibrated":false})",
              "missing field `passage` at line 1 column 81"},
         }) {
        EXPECT_EQ(from_text<control::PassSessionRequest>(c.text), c.expected) << c.text;
    }
}

TEST(PassRecords, SongBatchAndPassageBatch) {
    // Nine elements without the closing bracket, so that a case can end the array or add to it.
    // The tenth, latency_frames, is nullable but must be present in an array, so ending here fails
    // and adding null succeeds.
    const std::string nine = R"(["s",1,3,0,["a"],["1"],"f",1,false)";
    // With only three elements the message says length 4: index 3, count_in_bars, falls back to
    // its default and index 4, tracks, is the first one that cannot.
    for (const Case& c : std::vector<Case>{
             {nine + "]", "invalid length 9, expected struct SongBatchRequest with 15 elements at line 1 column 35"},
             {nine + ",null]",
              R"({"studio":"s","from_bar":1.0,"to_bar":3.0,"count_in_bars":0.0,"tracks":["a"],"outputs":["1"],)"
              R"("folder":"f","takes":1,"metronome":false,"latency_frames":null,"loop_laps":false,)"
              R"("silent_count_in":false,"until_stop":false,"write":null,"snapping":"free"})"},
             {R"(["s",1,3])", "invalid length 4, expected struct SongBatchRequest with 15 elements at line 1 column 9"},
             {R"({"studio":"s","from_bar":1,"to_bar":2,"tracks":[],"outputs":[],"folder":"f","takes":1,"snapping":null})",
              "invalid type: null, expected a string at line 1 column 101"},
         }) {
        EXPECT_EQ(from_text<control::SongBatchRequest>(c.text), c.expected) << c.text;
    }
    // The word that appears above when snapping is absent must be the one this function returns.
    // An explicit null is refused, since the default covers absence only.
    EXPECT_EQ(control::default_snapping(), "free");
    // Stops right after latency_frames; loop_laps and silent_count_in then take their defaults.
    // Dropping the final null, as the next check does, fails at index 7.
    const std::string eight = R"([0,10,2,"f",["1"],1,true,null])";
    EXPECT_EQ(from_text<control::RecordPassageBatchRequest>(eight),
              R"({"start_frame":0,"end_frame":10,"record_start_frame":2,"folder":"f","outputs":["1"],"takes":1,)"
              R"("metronome":true,"latency_frames":null,"loop_laps":false,"silent_count_in":false})");
    EXPECT_EQ(from_text<control::RecordPassageBatchRequest>(R"([0,10,2,"f",["1"],1,true])"),
              "invalid length 7, expected struct RecordPassageBatchRequest with 10 elements at line 1 column 25");
    // Unlike latency_frames, metronome has no fallback in an object either, so its absence is
    // reported at the closing brace.
    EXPECT_EQ(from_text<control::RecordPassageBatchRequest>(
                  R"({"start_frame":0,"end_frame":10,"record_start_frame":2,"folder":"f","outputs":[],"takes":1})"),
              "missing field `metronome` at line 1 column 91");
}

TEST(PassRecords, SongPassArmedPartPassageMidi) {
    EXPECT_EQ(from_text<control::SongPassRequest>(R"({"studio":"s","from_bar":1})"),
              R"({"studio":"s","from_bar":1.0,"to_bar":null,"count_in_bars":0.0,"metronome":false,"loop":false,"armed":null})");
    // An empty object is not the same as null: it starts an armed part, whose own track is then
    // missing. The message names the inner field without saying which record it belongs to.
    EXPECT_EQ(from_text<control::SongPassRequest>(R"({"studio":"s","from_bar":1,"armed":{}})"),
              "missing field `track` at line 1 column 37");
    EXPECT_EQ(from_text<control::SongPassRequest>(R"({"studio":"s","from_bar":1,"count_in_bars":null})"),
              "invalid type: null, expected f64 at line 1 column 47");
    // Unknown keys are skipped without an error, so punch_in has no effect and punch_at_start
    // stays false.
    EXPECT_EQ(from_text<control::ArmedPart>(R"({"track":"v","punch_in":true})"),
              R"({"track":"v","hear_previous":false,"punch_at_start":false,"take":false,"capture":null})");
    // Keys may come in any order, but they are written back in field order.
    EXPECT_EQ(from_text<control::PassageRequest>(R"({"to_bar":8,"from_bar":2})"),
              R"({"from_bar":2.0,"to_bar":8.0,"count_in_bars":0.0})");
    EXPECT_EQ(from_text<control::BarsRequest>(R"({"frames":null})"),
              "invalid type: null, expected a sequence at line 1 column 14");
    EXPECT_EQ(from_text<control::MidiPartRequest>(R"([[],0,1,1,2])"),
              "invalid length 5, expected struct MidiPartRequest with 6 elements at line 1 column 12");
    // Same length as the check above with one element fewer: index 4, takes, defaults to 1, so
    // both arrays first fail at index 5, snapping.
    EXPECT_EQ(from_text<control::MidiPartRequest>(R"([[],0,1,1])"),
              "invalid length 5, expected struct MidiPartRequest with 6 elements at line 1 column 10");
    // Array and object forms can be mixed by level: the track is an array inside an object and is
    // written back with its keys.
    EXPECT_EQ(from_text<control::MidiTakesRequest>(
                  R"({"studio":"s","midi":{"tracks":[[1,"Keys"]],"start":0,"end":1,"stop":1,"snapping":"free"}})"),
              R"({"studio":"s","midi":{"tracks":[{"id":1,"name":"Keys"}],"start":0,"end":1,"stop":1,"takes":1,)"
              R"("snapping":"free"}})");
}

TEST(PassRecords, SessionTakesArmAndSmallBodies) {
    const std::string session = "{" + kSession + "," + kLevels + "}";
    EXPECT_EQ(from_text<control::SessionTakesRequest>(R"({"session":null,"files":[]})"),
              "invalid type: null, expected struct PassSessionRequest at line 1 column 15");
    // Wraps a complete session so that the files and laps arrays after it are reached. A lap is
    // given as lap, position, start and duration.
    const auto laps = from_text<control::SessionTakesRequest>(R"({"session":)" + session +
                                                             R"(,"files":[["t","f.wav",0]],"laps":[[1,0.5,0,2]]})");
    // Only the tail is searched, because the session part is already pinned by its own test. A
    // reader's message would not contain this text, so a failed read fails here too.
    EXPECT_NE(laps.find(R"("files":[{"track":"t","file":"f.wav","first_session_frame":0}],)"
                        R"("laps":[{"lap":1,"position_s":0.5,"start_s":0.0,"duration_s":2.0}],"midi":null})"),
              std::string::npos)
        << laps;
    // capture has a default in the array form as well, so [true] is enough, unlike the nullable
    // elements that a play request insists on.
    for (std::string_view text : {R"({"armed":true})", R"({"armed":true,"capture":null})", "[true]", "[true,null]"})
        EXPECT_EQ(from_text<control::ArmRequest>(text), R"({"armed":true,"capture":null})") << text;
    EXPECT_EQ(from_text<control::ChannelsRequest>(R"(["stereo"])"), R"({"channels":"stereo","from":null})");
    // Column 29 is the end of the second key, so the repeat is refused before its value is read.
    EXPECT_EQ(from_text<control::ListenRequest>(R"({"listening":true,"listening":false})"),
              "duplicate field `listening` at line 1 column 29");
    EXPECT_EQ(from_text<control::FrameRequest>("{}"), "missing field `frame` at line 1 column 2");
    EXPECT_EQ(from_text<control::FrameRequest>(R"({"frame":48000,"song":"x"})"), R"({"frame":48000})");
    EXPECT_EQ(from_text<control::FolderRequest>("[]"),
              "invalid length 0, expected struct FolderRequest with 1 element at line 1 column 2");
    // Pins the three defaults that a bare pitch receives.
    EXPECT_EQ(from_text<control::NotePreviewRequest>("[64]"),
              R"({"pitch":64,"velocity":100,"channel":0,"duration_ms":600})");
    // The limit comes from the u8 type, so 255 is the largest pitch that can be read.
    EXPECT_EQ(from_text<control::NotePreviewRequest>(R"({"pitch":300})"),
              "invalid value: integer `300`, expected u8 at line 1 column 12");
    EXPECT_EQ(from_text<control::CalibrationRequest>(R"({"input":[]})"), R"({"input":[]})");
    // Negative latency is accepted and kept with its sign.
    EXPECT_EQ(from_text<control::LatencyRequest>(R"({"frames":-5})"), R"({"frames":-5})");
    EXPECT_EQ(from_text<control::AuditionRequest>(R"({"path":"a.wav"})"), R"({"path":"a.wav","play_loop":false})");
    for (std::string_view text : {"{}", "[]", R"({"stages":null,"trace":null})"})
        EXPECT_EQ(from_text<control::MetricsRequest>(text), R"({"stages":null,"trace":null})") << text;
    // Words are not turned into booleans; column 14 is the end of the string.
    EXPECT_EQ(from_text<control::MetricsRequest>(R"({"stages":"on"})"),
              "invalid type: string \"on\", expected a boolean at line 1 column 14");
}

}  // namespace
