// MIDI clips, notes, controllers, automation lanes and points, and the live
// MIDI, voice and send requests.

#include <gtest/gtest.h>

#include "records/midi_automation.hpp"
#include "records/tests/record_support.hpp"

namespace {

using namespace records_test;

// Both sources give the same record or the same message (text adds the position).
template <class T>
void both_sources(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // A tree has no positions, so its result must match the expected text exactly, for records
        // and messages alike.
        EXPECT_EQ(from_value<T>(c.text), c.expected) << c.text;
        const std::string t = from_text<T>(c.text);
        EXPECT_TRUE(t == c.expected || t.starts_with(c.expected + " at line 1 column ")) << c.text << "\n" << t;
    }
}

TEST(MidiRecords, ClipsNotesControllers) {
    // notes and controllers may be left out and become empty lists, but null is not a list.
    // Position and length are required, so [0] stops at index 1. Notes can be arrays inside an
    // object clip; they need five elements, channel included, and a value of 256 does not fit the
    // u8 in third place.
    both_sources<control::MidiClipRequest>({
        {R"({"position":0,"length":96000,"name":"x"})", R"({"position":0,"length":96000,"notes":[],"controllers":[]})"},
        {R"({"position":0,"length":96000,"notes":null})", "invalid type: null, expected a sequence"},
        {R"([0])", "invalid length 1, expected struct MidiClipRequest with 4 elements"},
        {R"({"length":1})", "missing field `position`"},
        {R"({"position":0,"length":1,"notes":[{"start":0,"duration":1,"pitch":60,"velocity":1}]})",
         "missing field `channel`"},
        {R"({"position":0,"length":1,"notes":[[0,1,256,1,0]]})", "invalid value: integer `256`, expected u8"},
        {R"({"position":0,"length":1,"notes":[[0,1,60]]})", "invalid length 3, expected struct MidiNoteRequest with 5 elements"},
    });
    // number and channel default to 0 here, unlike the channel of a note, which is required. In
    // [0.5,"cc"] the number at index 2 is filled in and the value at index 3 is missing, so the
    // message says length 3 for two elements. Adding 7 and 100 completes the record.
    both_sources<control::MidiControllerRequest>({
        {R"({"start":0.5,"kind":"cc","value":64})", R"({"start":0.5,"kind":"cc","number":0,"value":64.0,"channel":0})"},
        {R"([0.5,"cc"])", "invalid length 3, expected struct MidiControllerRequest with 5 elements"},
        {R"([0.5,"cc",7,100])", R"({"start":0.5,"kind":"cc","number":7,"value":100.0,"channel":0})"},
        {R"({"start":0.5,"kind":"cc","value":64,"number":null})", "invalid type: null, expected u8"},
    });
}

TEST(MidiRecords, AutomationLanesAndPoints) {
    // insert_id and param may be absent, so ["volume"] gets as far as points at index 3 and
    // reports length 3. Reading does not link fields to one another: a target of insert passes
    // with a null insert_id. Frames are whole numbers, so 1.5 is refused, while a point's value of
    // 1 becomes 1.0.
    both_sources<control::AutomationLaneRequest>({
        {R"(["volume"])", "invalid length 3, expected struct AutomationLaneRequest with 4 elements"},
        {R"(["volume",null,null,[]])", R"({"target":"volume","insert_id":null,"param":null,"points":[]})"},
        {R"({"target":"insert","points":[]})", R"({"target":"insert","insert_id":null,"param":null,"points":[]})"},
        {R"({"target":"volume","points":[{"frame":48000,"value":1}]})",
         R"({"target":"volume","insert_id":null,"param":null,"points":[{"frame":48000,"value":1.0}]})"},
        {R"({"target":"volume","points":[{"frame":1.5,"value":1}]})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"target":"volume","points":null})", "invalid type: null, expected a sequence"},
    });
    // lanes may be left out and reads as an empty list, but null or a second lanes field is an
    // error. The clips list below has no such default and must be present, even if empty.
    EXPECT_EQ(from_text<control::AutomationRequest>("{}"), R"({"lanes":[]})");
    EXPECT_EQ(from_text<control::AutomationRequest>("[]"), R"({"lanes":[]})");
    EXPECT_EQ(from_text<control::AutomationRequest>(R"({"lanes":null})"),
              "invalid type: null, expected a sequence at line 1 column 13");
    EXPECT_EQ(from_text<control::AutomationRequest>(R"({"lanes":[],"lanes":[]})"),
              "duplicate field `lanes` at line 1 column 19");
    EXPECT_EQ(from_text<control::MidiClipsRequest>("{}"), "missing field `clips` at line 1 column 2");
    EXPECT_EQ(from_text<control::MidiClipsRequest>(R"({"clips":[]})"), R"({"clips":[]})");
}

TEST(MidiRecords, LiveVoiceAndSends) {
    // velocity defaults to 100 and channel to 0, which helps only the object form. In an array the
    // required on comes last, so the two before it must be written out: [60,90,2] fails at index
    // 3.
    for (const Case& c : std::vector<Case>{
             {R"({"pitch":60,"on":true})", R"({"pitch":60,"velocity":100,"channel":0,"on":true})"},
             {R"([60,90,2,false])", R"({"pitch":60,"velocity":90,"channel":2,"on":false})"},
             {R"([60,90,2])", "invalid length 3, expected struct LiveNoteEvent with 4 elements at line 1 column 9"},
             {R"({"pitch":60,"on":true,"on":false})", "duplicate field `on` at line 1 column 26"},
         }) {
        EXPECT_EQ(from_text<control::LiveNoteEvent>(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(from_text<control::LiveNotesRequest>("{}"), R"({"events":[],"max_ms":4000})");
    EXPECT_EQ(from_text<control::LiveNotesRequest>(R"({"max_ms":null})"),
              "invalid type: null, expected u32 at line 1 column 14");
    // Compares two inputs with each other instead of with a fixed text: an empty tracks list must
    // mean the same as none given.
    EXPECT_EQ(from_text<control::MidiCaptureRequest>(R"({"tracks":[]})"), from_text<control::MidiCaptureRequest>("{}"));
    // Only track is required, and the object and array forms agree. input defaults to 1, not 0,
    // while the three tuning values stay null when they are not given.
    EXPECT_EQ(from_text<control::VoiceMidiRequest>(R"({"track":3})"),
              R"({"track":3,"input":1,"fmin_hz":null,"fmax_hz":null,"threshold_db":null})");
    EXPECT_EQ(from_text<control::VoiceMidiRequest>("[3]"),
              R"({"track":3,"input":1,"fmin_hz":null,"fmax_hz":null,"threshold_db":null})");
    EXPECT_EQ(from_text<control::VoiceMidiRequest>(R"({"input":0})"), "missing field `track` at line 1 column 11");
    // The send is an unsigned index, so -1 is refused at its last digit, column 10, and cannot
    // stand for "none".
    EXPECT_EQ(from_text<control::SendLevelRequest>(R"({"send":-1,"level_db":0})"),
              "invalid value: integer `-1`, expected u64 at line 1 column 10");
}

}  // namespace
