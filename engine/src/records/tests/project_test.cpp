// The project description, its tracks, clips and sends, pitch points and
// notes: object and array forms, presence words, text and value sources.

#include <gtest/gtest.h>

#include "records/line_requests.hpp"
#include "records/project.hpp"
#include "records/tests/record_support.hpp"

namespace {

using namespace records_test;
using control::ProjectRequest;
using control::TrackRequest;

// Checks that project records read alike from JSON text and from an already parsed value, by
// writing the result back and comparing strings. The two routes share their messages, but only the
// text route appends a line and column, so tables used for both hold the message without a
// position. Other tables run through the text reader alone and pin the column too. The constant
// here is a track given only its required fields, with its defaults filled in.
const std::string kTrackOut =
    R"({"id":1,"name":"","gain_db":0.0,"pan":0.0,"mute":false,"solo":false,"clips":[],"inserts":[],)"
    R"("midi_clips":[],"instrument":null,"pitch":[],"bus":false,"output":null,"sends":[],"automation":[],)"
    R"("session_clips":false})";

TEST(ProjectRequest, TracksFromTextAndValue) {
    // The array [7] reports length 2, not 1: name at index 1 has a default, and gain_db at index 2
    // does not. Likewise six elements stop at index 6, clips. An unknown key is skipped together
    // with whatever nests inside it. 4294967296 is 2 to the power 32, one more than a u32 can
    // hold.
    for (const Case& c : std::vector<Case>{
             {R"({"id":1,"gain_db":0,"pan":0,"mute":false,"solo":false,"clips":[]})", kTrackOut},
             {R"({"id":1,"gain_db":0,"pan":0,"mute":false,"solo":false,"clips":[],"output":null,"x":[1,{}]})",
              kTrackOut},
             {R"([1,"",0,0,false,false,[]])", kTrackOut},
             {R"([7])", "invalid length 2, expected struct TrackRequest with 16 elements"},
             {R"([])", "invalid length 0, expected struct TrackRequest with 16 elements"},
             {R"([1,"",0,0,false,false])", "invalid length 6, expected struct TrackRequest with 16 elements"},
             {R"({})", "missing field `id`"},
             {R"({"id":1})", "missing field `gain_db`"},
             {R"({"id":1,"gain_db":0,"pan":0,"mute":false,"solo":false,"clips":[],"name":null})",
              "invalid type: null, expected a string"},
             {R"({"id":1,"gain_db":0,"pan":0,"mute":false,"solo":false,"clips":[],"inserts":null})",
              "invalid type: null, expected a sequence"},
             {R"({"id":4294967296,"gain_db":0,"pan":0,"mute":false,"solo":false,"clips":[]})",
              "invalid value: integer `4294967296`, expected u32"},
         }) {
        // Holds the written record or the error message, whichever the read produced.
        const std::string text_error_free = from_text<TrackRequest>(c.text);
        // A prefix match, because the text reader puts its position after the message. The full
        // outcome is shown on failure for that reason.
        EXPECT_TRUE(text_error_free.starts_with(c.expected)) << c.text << "\n" << text_error_free;
        // The value reader has no position to add, so here the match is exact.
        EXPECT_EQ(from_value<TrackRequest>(c.text), c.expected) << c.text;
    }
    // Outside the table so that the position can be checked as well: column 12 is the end of the
    // second key.
    EXPECT_EQ(from_text<TrackRequest>(R"({"id":1,"id":2})"), "duplicate field `id` at line 1 column 12");
}

TEST(ProjectRequest, ProjectPresenceAndPositions) {
    // The outcome for a project with nothing but its required fields. Unknown keys such as
    // tempo_mpa leave no trace in it, and the whole bpm gains a fraction because it is a float,
    // while sample_rate does not.
    const std::string empty_out =
        R"({"sample_rate":48000,"bpm":120.0,"beats_per_bar":null,"tempo_map":null,"master_gain_db":null,)"
        R"("master_inserts":[],"tracks":[],"song_dir":null})";
    // [48000,120] reports length 6: indexes 2 to 5 have fallbacks and tracks at index 6 is
    // required, whereas [48000] already fails at bpm. 2147483648 is one above the largest i32.
    // Text after the closing brace is refused at its first character, and so is a ninth array
    // element, at column 38.
    for (const Case& c : std::vector<Case>{
             {R"({"sample_rate":48000,"bpm":120,"tracks":[]})", empty_out},
             {R"({"sample_rate":48000,"bpm":120,"tracks":[],"tempo_map":null,"tempo_mpa":{"x":1}})", empty_out},
             {R"({"sample_rate":48000,"bpm":120,"tracks":[],"natural_end":132300,"source_bytes":0})", empty_out},
             {R"([48000,120,null,null,null,[],[]])", empty_out},
             {R"({"sample_rate":48000,"bpm":120})", "missing field `tracks` at line 1 column 31"},
             {R"({"tracks":[]})", "missing field `sample_rate` at line 1 column 13"},
             {R"([48000,120])", "invalid length 6, expected struct ProjectRequest with 8 elements at line 1 column 11"},
             {R"([48000])", "invalid length 1, expected struct ProjectRequest with 8 elements at line 1 column 7"},
             {R"([])", "invalid length 0, expected struct ProjectRequest with 8 elements at line 1 column 2"},
             {R"("p")", "invalid type: string \"p\", expected struct ProjectRequest at line 1 column 3"},
             {R"({"sample_rate":48000,"bpm":120,"tracks":[],"beats_per_bar":2147483648})",
              "invalid value: integer `2147483648`, expected i32 at line 1 column 69"},
             {R"({"sample_rate":48000,"bpm":120,"tracks":[]} x)", "trailing characters at line 1 column 45"},
             {R"([48000,120,null,null,null,[],[],null,1])", "trailing characters at line 1 column 38"},
             {"", "EOF while parsing a value at line 1 column 0"},
             {R"({"sample_rate":48000,"bpm":120,"tracks":[],"tempo_map":{"tempos":null}})",
              "invalid type: null, expected a sequence at line 1 column 69"},
         }) {
        EXPECT_EQ(from_text<ProjectRequest>(c.text), c.expected) << c.text;
    }
    // Optional projects and tempo maps: the literal null gives none.
    EXPECT_EQ(from_text<std::optional<ProjectRequest>>(" null "), "null");
    // The value route must treat null as none too, rather than fail on a missing struct.
    EXPECT_EQ(from_value<std::optional<tempo::TempoMapSpec>>("null"), "null");
    // An empty array is a tempo map with two empty lists, which differs from having no map.
    EXPECT_EQ(from_text<std::optional<tempo::TempoMapSpec>>("[]"), R"({"tempos":[],"signatures":[]})");
    // A value names surplus elements its own way, and carries no position.
    EXPECT_EQ(from_value<ProjectRequest>(R"([48000,120,null,null,null,[],[],null,1])"),
              "invalid length 9, expected fewer elements in array");
    // The same input as in the table above, now without the line and column.
    EXPECT_EQ(from_value<ProjectRequest>(R"({"sample_rate":48000,"bpm":120})"), "missing field `tracks`");
    EXPECT_EQ(from_value<ProjectRequest>("1.5"), "invalid type: floating point `1.5`, expected struct ProjectRequest");
}

TEST(ProjectRequest, AWholeProjectReadsTheSameFromTextAndValue) {
    // Mixes array and object forms at several depths. The track is an array with all 16 elements,
    // so a change in field order shows up here. The line breaks and indentation belong to the raw
    // string and test that whitespace between tokens is skipped.
    const std::string text = R"({"sample_rate":44100,"bpm":100.5,"beats_per_bar":3,
        "tempo_map":{"tempos":[[1,100,true],{"bar":5,"bpm":120}],"signatures":[[1,3]]},
        "master_gain_db":0.1,"master_inserts":[{"id":"lim","kind":{"limiter":null}}],
        "tracks":[[1,"Bass",-2,0.25,false,true,[{"file":"a.wav","position":-10}],
                   [["eq1","eq",null,true,[["gain",1]]]],
                   [{"position":0,"length":96000,"notes":[[0,1,60,100,0]],"controllers":[[0.5,"cc",7,64]]}],
                   {},[{"frame":-10,"semitones":30}],false,2,[[2,-6]],
                   [["volume",null,null,[[48000,1]]]],true]],
        "song_dir":"/s"})";
    // Shows what reading fills in or changes: the signature [1,3] gets denominator 4, the kind
    // {"limiter":null} becomes the plain word, and an empty instrument object stays an object with
    // its fields defaulted instead of turning into null. The master gain 0.1 is held in 32 bits,
    // so it is written back as 0.10000000149011612, while bpm 100.5 is exact.
    const std::string out =
        R"({"sample_rate":44100,"bpm":100.5,"beats_per_bar":3,"tempo_map":{"tempos":[{"bar":1.0,"bpm":100.0,)"
        R"("ramp":true},{"bar":5.0,"bpm":120.0,"ramp":false}],"signatures":[{"bar":1,"numerator":3,)"
        R"("denominator":4}]},"master_gain_db":0.10000000149011612,"master_inserts":[{"id":"lim",)"
        R"("kind":"limiter","path":null,"bypass":false,"params":[],"key_track":null,"key_track_id":null}],)"
        R"("tracks":[{"id":1,"name":"Bass","gain_db":-2.0,"pan":0.25,"mute":false,"solo":true,)"
        R"("clips":[{"file":"a.wav","position":-10}],"inserts":[{"id":"eq1","kind":"eq","path":null,)"
        R"("bypass":true,"params":[{"param":"gain","value":1.0}],"key_track":null,"key_track_id":null}],)"
        R"("midi_clips":[{"position":0,"length":96000,"notes":[{"start":0.0,"duration":1.0,"pitch":60,)"
        R"("velocity":100,"channel":0}],"controllers":[{"start":0.5,"kind":"cc","number":7,"value":64.0,)"
        R"("channel":0}]}],"instrument":{"kind":"","path":"","params":[],"preset":""},)"
        R"("pitch":[{"frame":-10,"semitones":30.0}],"bus":false,"output":2,"sends":[{"target":2,)"
        R"("level_db":-6.0,"pre_fader":false}],"automation":[{"target":"volume","insert_id":null,)"
        R"("param":null,"points":[{"frame":48000,"value":1.0}]}],"session_clips":true}],"song_dir":"/s"})";
    // One expected string serves both routes, so a difference between the two readers fails one of
    // these checks.
    EXPECT_EQ(from_text<ProjectRequest>(text), out);
    EXPECT_EQ(from_value<ProjectRequest>(text), out);
}

TEST(PitchPointsAndNotes, Forms) {
    // Frames are signed, so -10 is valid, but they must be whole: 1.5 is refused, not rounded.
    // Semitones accept a whole number and write it back as a float.
    for (const Case& c : std::vector<Case>{
             {R"({"frame":-10,"semitones":30})", R"({"frame":-10,"semitones":30.0})"},
             {R"([5,0.5])", R"({"frame":5,"semitones":0.5})"},
             {R"({"frame":1.5,"semitones":0})", "invalid type: floating point `1.5`, expected i64"},
             {R"([5])", "invalid length 1, expected struct PitchPoint with 2 elements"},
             {R"({"semitones":1})", "missing field `frame`"},
         }) {
        EXPECT_EQ(from_value<control::PitchPoint>(c.text), c.expected) << c.text;
        // Prefix match again, to allow for the position after a message.
        EXPECT_TRUE(from_text<control::PitchPoint>(c.text).starts_with(c.expected)) << c.text;
    }
    // Read from text only, so the columns are exact. Velocity 0 is a valid value and distinct from
    // an absent one, which is an error. Pitch 256 is the first number beyond u8.
    for (const Case& c : std::vector<Case>{
             {R"({"start_s":0,"end_s":1,"pitch":60,"velocity":0})",
              R"({"start_s":0.0,"end_s":1.0,"pitch":60,"velocity":0})"},
             {R"([0,1,60,90])", R"({"start_s":0.0,"end_s":1.0,"pitch":60,"velocity":90})"},
             {R"({"start_s":0,"end_s":1,"pitch":60})", "missing field `velocity` at line 1 column 34"},
             {R"({"start_s":0,"end_s":1,"pitch":256,"velocity":1})",
              "invalid value: integer `256`, expected u8 at line 1 column 34"},
             {R"([0,1,60])", "invalid length 3, expected struct Note with 4 elements at line 1 column 8"},
         }) {
        EXPECT_EQ(from_text<control::Note>(c.text), c.expected) << c.text;
    }
    // A pitch change whose points are an object stops with the list reader's text.
    EXPECT_EQ(from_value<std::vector<control::PitchPoint>>(R"({"frame":1})"),
              "invalid type: map, expected a sequence");
}

}  // namespace
