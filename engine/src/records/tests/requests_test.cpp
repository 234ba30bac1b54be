// Render, device, meter, mix, click, sync, track order and mute requests.

#include <gtest/gtest.h>

#include "records/requests.hpp"
#include "records/tests/record_support.hpp"

namespace {

using namespace records_test;

// Runs request texts through from_text and compares the record written back, or the reader's
// message, with a fixed string. Tables are used where several spellings or mistakes concern one
// record, and single checks elsewhere. Together they pin which fields may be left out, which
// accept null, and how that differs between object and array form. The checks hold no state in
// common.
TEST(Requests, Render) {
    const std::string plain = R"({"from":0,"to":48000,"file":null,"project":null,"track":null,"insert_id":null})";
    // Project may be null or a full project. A partial one fails with its own missing field at the
    // inner closing brace, column 44. Track is unsigned, so -1 is refused as out of range and does
    // not come to mean no track.
    for (const Case& c : std::vector<Case>{
             {R"({"from":0,"to":48000})", plain},
             {"[0,48000]", plain},
             {R"({"from":0,"to":48000,"project":null})", plain},
             {"[0]", "invalid length 1, expected struct RenderRequest with 6 elements at line 1 column 3"},
             {R"({"from":0})", "missing field `to` at line 1 column 10"},
             {R"({"from":0,"to":1,"project":{"sample_rate":1}})", "missing field `bpm` at line 1 column 44"},
             {R"({"from":0,"to":1,"track":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
         }) {
        EXPECT_EQ(from_text<control::RenderRequest>(c.text), c.expected) << c.text;
    }
    // start and end are second names for from and to. Both names fill one field, so giving both
    // counts as a duplicate even when the values agree, and messages and written records use from
    // and to. In the second case column 17 is the end of the key start.
    for (const Case& c : std::vector<Case>{
             {R"({"start":0,"end":48000,"file":"o.wav","track":2})",
              R"({"from":0,"to":48000,"file":"o.wav","track":2,"centre_pan":false,"project":null})"},
             {R"({"from":0,"start":0})", "duplicate field `from` at line 1 column 17"},
             {R"({"to":0,"end":0})", "duplicate field `to` at line 1 column 13"},
             {R"({"start":0,"file":"o","track":1})", "missing field `to` at line 1 column 32"},
         }) {
        EXPECT_EQ(from_text<control::RenderTrackRequest>(c.text), c.expected) << c.text;
    }
    // The file alone is enough, because the two later elements have defaults.
    EXPECT_EQ(from_text<control::RenderOutputRequest>(R"(["o.wav"])"),
              R"({"file":"o.wav","stem_track":null,"centre_pan":false})");
    EXPECT_EQ(from_text<control::RenderOutputRequest>("[]"),
              "invalid length 0, expected struct RenderOutputRequest with 3 elements at line 1 column 2");
    EXPECT_EQ(from_text<control::RenderOutputRequest>(R"({"file":"o","centre_pan":null})"),
              "invalid type: null, expected a boolean at line 1 column 29");
    EXPECT_EQ(from_text<control::RenderBatchRequest>(R"({"from":0,"to":1})"),
              "missing field `outputs` at line 1 column 17");
    // The first output is complete and the second lacks its file. Nothing but the column, the end
    // of the second object, tells which entry was wrong.
    EXPECT_EQ(from_text<control::RenderBatchRequest>(R"({"from":0,"to":1,"outputs":[{"file":"a"},{"stem_track":1}]})"),
              "missing field `file` at line 1 column 57");
}

TEST(Requests, DevicesMetersMixClick) {
    // input may be left off the array, while the next check shows that name may not.
    EXPECT_EQ(from_text<control::DeviceRequest>(R"(["WASAPI","Speakers"])"),
              R"({"host":"WASAPI","name":"Speakers","input":null})");
    EXPECT_EQ(from_text<control::DeviceRequest>(R"(["WASAPI"])"),
              "invalid length 1, expected struct DeviceRequest with 3 elements at line 1 column 10");
    // Must be given explicitly in an array, in contrast to the reset request below, for which an
    // empty array is enough.
    EXPECT_EQ(from_text<control::InputMeterRequest>("[]"),
              "invalid length 0, expected struct InputMeterRequest with 1 element at line 1 column 2");
    for (std::string_view text : {"{}", "[]", R"({"track":null})"})
        EXPECT_EQ(from_text<control::ResetClipRequest>(text), R"({"track":null})") << text;
    EXPECT_EQ(from_text<control::ResetClipRequest>("[3]"), R"({"track":3})");
    // A null leaves a place for a value that is not given, so later elements can be reached: here
    // only mute is set.
    EXPECT_EQ(from_text<control::TrackUpdate>("[null,null,true,null]"),
              R"({"gain_db":null,"pan":null,"mute":true,"solo":null})");
    EXPECT_EQ(from_text<control::TrackUpdate>("{}"), R"({"gain_db":null,"pan":null,"mute":null,"solo":null})");
    // The other three elements are nullable but still have to be present in an array, so a lone
    // gain stops at index 1. The object form above may omit them all.
    EXPECT_EQ(from_text<control::TrackUpdate>("[-6.0]"),
              "invalid length 1, expected struct TrackUpdate with 4 elements at line 1 column 6");
    EXPECT_EQ(from_text<control::MasterGainRequest>(R"({"gain_db":6})"), R"({"gain_db":6.0})");
    EXPECT_EQ(from_text<control::MasterGainRequest>("{}"), "missing field `gain_db` at line 1 column 2");
    EXPECT_EQ(from_text<control::ClickRequest>(R"({"mode":"on"})"), R"({"mode":"on","frame":null})");
    // frame follows the same rule: optional as a key, required as an array element, where null
    // will do.
    EXPECT_EQ(from_text<control::ClickRequest>(R"(["on"])"),
              "invalid length 1, expected struct ClickRequest with 2 elements at line 1 column 6");
    EXPECT_EQ(from_text<control::ClickRequest>(R"(["on",null])"), R"({"mode":"on","frame":null})");
}

TEST(Requests, SyncOrderMute) {
    // reload is true unless stated otherwise and dry_run is false. Null does not select either
    // default; it is refused as a wrong type.
    for (const Case& c : std::vector<Case>{
             {R"({"studio":"s"})", R"({"studio":"s","dry_run":false,"reload":true})"},
             {R"(["s"])", R"({"studio":"s","dry_run":false,"reload":true})"},
             {R"({"studio":"s","reload":null})", "invalid type: null, expected a boolean at line 1 column 27"},
             {"[]", "invalid length 0, expected struct ProjectSyncRequest with 3 elements at line 1 column 2"},
         }) {
        EXPECT_EQ(from_text<control::ProjectSyncRequest>(c.text), c.expected) << c.text;
    }
    // Entries of one list may use different forms, and the order of the tracks is kept. Neighbours
    // that are not named become null.
    EXPECT_EQ(from_text<control::TrackOrderMoveRequestDto>(R"({"tracks":[["a",""],{"id":"b","folder":"f"}],"member_ids":["b"]})"),
              R"({"tracks":[{"id":"a","folder":""},{"id":"b","folder":"f"}],"member_ids":["b"],"before_id":null,"after_id":null})");
    EXPECT_EQ(from_text<control::TrackOrderMoveRequestDto>(R"([[],["a"],"b",null])"),
              R"({"tracks":[],"member_ids":["a"],"before_id":"b","after_id":null})");
    // Index 3, after_id, has to be written even when it is null, as the check above does.
    EXPECT_EQ(from_text<control::TrackOrderMoveRequestDto>(R"([[],["a"],"b"])"),
              "invalid length 3, expected struct TrackOrderMoveRequestDto with 4 elements at line 1 column 14");
    EXPECT_EQ(from_text<control::TrackOrderEntryDto>(R"({"id":"a"})"), "missing field `folder` at line 1 column 10");
    // An absent key, a null key and a null element all mean no override, but an empty array,
    // checked last, is an error.
    for (std::string_view text : {"{}", R"({"muted":null})", "[null]"})
        EXPECT_EQ(from_text<control::MuteOverrideRequest>(text), R"({"muted":null})") << text;
    EXPECT_EQ(from_text<control::MuteOverrideRequest>("[true]"), R"({"muted":true})");
    EXPECT_EQ(from_text<control::MuteOverrideRequest>("[]"),
              "invalid length 0, expected struct MuteOverrideRequest with 1 element at line 1 column 2");
}

}  // namespace
