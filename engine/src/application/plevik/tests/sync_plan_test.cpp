/*
 * Checks how a song document turns into a sync plan: the fingerprint of its structural content,
 * the reload decision that rests on it and on the track names, and the list of live changes
 * between two project descriptions. Inputs are written as JSON text and results are compared as
 * compact JSON, so key order and the difference between 1 and 1.0 are part of what is checked. The
 * two small helpers convert at either end. The preset test is the one that touches the disk: it
 * writes a file in the temporary directory and removes it at its end.
 */
#include "application/plevik/songs/sync_plan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik::sync_plan {
namespace {

namespace fs = std::filesystem;

// A parse error is recorded as a non-fatal failure and a default value is returned, so the calling
// test goes on and its later expectations may fail as well. Look at the first reported failure,
// which prints the text.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// Writes the whole list as one JSON array, so a single string comparison covers the number of
// changes, their order and each of their fields.
std::string changes_text(const std::vector<LiveChange>& changes) {
    json::Array a;
    for (const LiveChange& c : changes) a.push_back(live_change_json(c));
    return json::to_compact(json::Value(std::move(a)));
}

// Mixes good and malformed entries on purpose: a take without a file, a take that is a number, and
// a track that is a plain string. The source expected below has an entry for each of them, so
// positions in the lists stay aligned with the document.
constexpr std::string_view kDoc = R"({"version":2,"name":"Demo","bpm":120.0,"sr":48000,"markers":[{"name":"A","bar":1.0}],
 "tracks":[
  {"name":"Guitar","kind":"audio","gain_db":-6.0,"pan":0.25,"mute":false,
   "takes":[{"file":"takes/g.wav","date":"x"},{"date":"y"},7],
   "clips":[{"take":0,"position_s":1.5,"name":"a","pitch":{"x":1},"gain_db":0.0}],
   "sends":[{"target":"Rev","level_db":-3.0,"pre":true}],
   "inserts":[{"id":"eq","kind":"eq"}],"instrument_preset":"","frozen":false},
  {"name":"Keys","kind":"instrument","instrument_preset":"/nonexistent/keys.preset","midi_clips":[{"position_bar":1}],"automation":[]},
  "odd"],
 "time_signature":"4/4","key":"Am","master_gain_db":0.0,"master_inserts":[],"auto_fade_in_ms":10.0,"tempo_changes":[]})";

// Source texts and hashes worked out once by a separate implementation of the
// fingerprint's definition.
TEST(SyncFingerprint, FixedVectors) {
    // The three takes become "takes/g.wav", null and null. Presets get one entry per track: the
    // empty name gives null, a path with no file behind it gives the path itself, and the string
    // track gives null. Gain, pan and mute of the track, send levels, pitch, MIDI clips and
    // inserts are left out of the source, while a clip's own gain stays in.
    const json::Value doc = parsed(kDoc);
    EXPECT_EQ(json::to_compact(fingerprint_source("/songs/Demo/studio", doc)),
              R"({"studio":"/songs/Demo/studio","song":{"bpm":120.0,"sr":48000,"time_signature":"4/4",)"
              R"("auto_fade_in_ms":10.0,"tempo_changes":[]},"tracks":[{"kind":"audio","takes":["takes/g.wav",null,null],)"
              R"("clips":[{"take":0,"position_s":1.5,"gain_db":0.0}],"sends":[{"target":"Rev","pre":true}],)"
              R"("instrument_preset":"","frozen":false},{"kind":"instrument","instrument_preset":"/nonexistent/keys.preset"},)"
              R"("odd"],"presets":[null,"/nonexistent/keys.preset",null]})");

    // The studio path is an input of its own: the same document under another path has to give
    // another fingerprint.
    struct Case {
        std::string studio;
        std::function<void(json::Value&)> change;
        std::string fingerprint;
    };
    // Returns a reference into the document passed in, so it must be used before that document is
    // changed in shape or destroyed.
    auto track0 = [](json::Value& d) -> json::Object& { return d.as_object()["tracks"].as_array()[0].as_object(); };
    for (const Case& c : std::vector<Case>{
             {"/songs/Demo/studio", [](json::Value&) {}, "f9457cc773db1996"},
             // Live values and clip names do not count.
             {"/songs/Demo/studio",
              [&](json::Value& d) {
                  // The clip name and the track gain are both changed here, and the expected hash
                  // is still the one of the untouched document.
                  track0(d)["clips"].as_array()[0].as_object().set("name", json::Value("renamed"));
                  track0(d).set("gain_db", json::Value(3.0));
              },
              "f9457cc773db1996"},
             {"/songs/Demo/studio", [](json::Value& d) { d.as_object().set("bpm", json::Value(121.0)); },
              "8c542108aac3062b"},
             {"/songs/Other/studio", [](json::Value&) {}, "d04dc9aeb26f11b4"},
             {"/s", [](json::Value& d) { d = json::Value(json::Object{}); }, "e624b8a5f17803ee"},
             {"/s", [](json::Value& d) { d = json::Value(json::Array{}); }, "e624b8a5f17803ee"},
         }) {
        // Each case edits its own copy, since a change left in the shared document would shift the
        // hashes of the cases after it.
        json::Value d = doc;
        c.change(d);
        // The last two cases expect one hash for an empty object and an empty array: a document
        // that is not an object counts like one with no fields.
        EXPECT_EQ(track_fingerprint(c.studio, d), c.fingerprint) << c.studio;
    }
}

TEST(SyncFingerprint, PresetFilesAreStamped) {
    // The process id in the name keeps test processes running at the same time from writing to
    // each other's file.
    const fs::path preset = fs::temp_directory_path() / ("preset-" + std::to_string(::getpid()) + ".vstpreset");
    { std::ofstream(preset) << "abc"; }
    // The path goes through the JSON writer, which adds the quotes and escapes what a path may
    // contain.
    const json::Value doc = parsed(R"({"tracks":[{"instrument_preset":)" + json::to_compact(json::Value(preset.string())) + "}]}");
    // The stamp is held by value because the source it is taken from is a temporary that ends with
    // this statement.
    const json::Value stamp = fingerprint_source("/s", doc).get("presets")->as_array()[0];
    ASSERT_TRUE(stamp.is_array());
    // For a preset that exists, the entry is a pair, modification time and size in bytes, instead
    // of the bare path. The size is asserted first because the lines below index into it.
    ASSERT_EQ(stamp.as_array().size(), 2u);
    EXPECT_TRUE(stamp.as_array()[0].is_u64());
    EXPECT_GT(stamp.as_array()[0].number().u, 1'600'000'000'000'000'000ULL);  // nanoseconds, after 2020
    EXPECT_EQ(json::to_compact(stamp.as_array()[1]), "3");
    // The second write grows the file from 3 to 6 bytes, so the stamp differs even if both writes
    // fall within one tick of the file system's clock.
    const std::string before = track_fingerprint("/s", doc);
    { std::ofstream(preset) << "abcdef"; }
    EXPECT_NE(track_fingerprint("/s", doc), before);
    // Once the file is gone, the entry falls back from the pair to the path string, as for the
    // missing preset in the fixed document.
    fs::remove(preset);
    EXPECT_EQ(json::to_compact(fingerprint_source("/s", doc).get("presets")->as_array()[0]),
              json::to_compact(json::Value(preset.string())));
}

TEST(SyncPlanReload, FingerprintAndTrackNames) {
    const json::Value doc = parsed(R"({"bpm":120,"tracks":[]})");
    const std::string fp = track_fingerprint("/s", doc);
    // Makes one track per letter, all with the same id and gain, so two projects differ in nothing
    // but the number, names and order of their tracks. "AB" gives two tracks, A then B.
    auto project = [](std::string_view names) {
        json::Array tracks;
        for (char n : names) tracks.push_back(parsed(std::string(R"({"id":1,"name":")") + n + R"(","gain_db":-6})"));
        json::Object o;
        o.push_unique("tracks", json::Value(std::move(tracks)));
        return json::Value(std::move(o));
    };
    // No held value stands for a receiver that has nothing loaded yet, which forces a reload.
    struct Case {
        std::optional<Held> held;
        std::string now;
        bool reload;
    };
    // With equal fingerprints the names decide. "AB" to "BA" holds the same names at other
    // positions and reloads; "AB" to "AC" brings in a new name at the same position and does not;
    // "ABC" changes the count and reloads. A held project that is not an object reads as having no
    // tracks, so it matches an empty list.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "AB", true},
             {Held{"0000000000000000", project("AB")}, "AB", true},
             {Held{fp, project("AB")}, "AB", false},
             {Held{fp, project("AB")}, "BA", true},   // the same tracks reordered
             {Held{fp, project("AB")}, "AC", false},  // a renamed track
             {Held{fp, project("AB")}, "ABC", true},
             {Held{fp, json::Value("junk")}, "", false},
         }) {
        SyncPlan plan = plan_described("/s", doc, c.held, project(c.now));
        EXPECT_EQ(plan.reload, c.reload) << c.now;
        EXPECT_EQ(plan.fingerprint, fp);
        // Gains are equal throughout, so no case may produce a live change, whether it reloads or
        // not.
        EXPECT_TRUE(plan.changes.empty()) << c.now << changes_text(plan.changes);
        EXPECT_EQ(json::to_compact(plan.project), json::to_compact(project(c.now)));
    }
    SyncPlan plan = plan_described("/s", doc, Held{fp, project("AB")}, project("AB"));
    EXPECT_EQ(json::to_compact(sync_plan_value(plan)),
              R"({"fingerprint":")" + fp + R"(","project":)" + json::to_compact(project("AB")) +
                  R"(,"reload":false,"changes":[]})");
    // The outer entry point builds the project itself and can fail, so success is asserted before
    // the plan is read. Its fingerprint must equal the one computed directly.
    auto fresh = plan_sync("/s", doc, std::nullopt);
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_TRUE(fresh->reload);
    EXPECT_EQ(fresh->fingerprint, fp);
}

TEST(SyncDiff, LiveChanges) {
    // Fields that did not move are written as null. A field missing from one side is read as its
    // default: dropping mute true and pan 0.5 sends false and 0.0, and dropping a master gain of
    // -2 sends 0.0.
    struct Case {
        std::string old_project;
        std::string new_project;
        std::string changes;
    };
    // Cases without this fragment choose their own ids to show how these are narrowed: -1 is
    // written as 0, while 4294967297, which is 2^32 + 1, is written as 1.
    const std::string base = R"("id":3,"name":"A")";
    // In the send case, position 0 is equal, position 1 goes from -1 to a missing level read as
    // 0.0 and is reported, and position 2 exists only in the new list and is passed over.
    for (const Case& c : std::vector<Case>{
             {R"({"tracks":[{)" + base + R"(,"gain_db":-6}]})", R"({"tracks":[{)" + base + R"(,"gain_db":-3}]})",
              R"([{"kind":"track","id":3,"gain_db":-3.0,"pan":null,"mute":null,"solo":null}])"},
             {R"({"tracks":[{)" + base + R"(,"mute":true,"pan":0.5}]})", R"({"tracks":[{)" + base + R"(}]})",
              R"([{"kind":"track","id":3,"gain_db":null,"pan":0.0,"mute":false,"solo":null}])"},
             {R"({"tracks":[{)" + base + R"(,"solo":false}]})", R"({"tracks":[{)" + base + R"(,"solo":true,"pan":0.1}]})",
              R"([{"kind":"track","id":3,"gain_db":null,"pan":0.10000000149011612,"mute":null,"solo":true}])"},
             {R"({"tracks":[{)" + base + R"(,"mute":true}]})", R"({"tracks":[{)" + base + R"(,"mute":true}]})", "[]"},
             {R"({"tracks":[{"id":-1}]})", R"({"tracks":[{"id":-1,"mute":true}]})",
              R"([{"kind":"track","id":0,"gain_db":null,"pan":null,"mute":true,"solo":null}])"},
             {R"({"tracks":[{"id":4294967297}]})", R"({"tracks":[{"id":4294967297,"solo":true}]})",
              R"([{"kind":"track","id":1,"gain_db":null,"pan":null,"mute":null,"solo":true}])"},
             {R"({"master_gain_db":-2})", R"({})", R"([{"kind":"master_gain","gain_db":0.0}])"},
             {R"({})", R"({"master_gain_db":-2.5})", R"([{"kind":"master_gain","gain_db":-2.5}])"},
             {R"({"master_gain_db":-2.5})", R"({"master_gain_db":-2.5})", "[]"},
             // Sends by position up to the shorter list.
             {R"({"tracks":[{"id":2,"sends":[{"level_db":-6},{"level_db":-1}]}]})",
              R"({"tracks":[{"id":2,"sends":[{"level_db":-6},{}, {"level_db":0}]}]})",
              R"([{"kind":"send","id":2,"send":1,"level_db":0.0}])"},
             // Inserts: the same chain changes parameters and bypass; another chain is sent whole.
             {R"({"tracks":[{"id":2,"inserts":[{"id":"eq","kind":"eq","params":[{"param":"gain","value":1.0}]}]}]})",
              R"({"tracks":[{"id":2,"inserts":[{"id":"eq","kind":"eq","params":[{"param":"gain","value":1.0000000005}]}]}]})",
              "[]"},
             {R"({"tracks":[{"id":2,"inserts":[{"id":"eq","kind":"eq","params":[{"param":"gain","value":1.0}]}]}]})",
              R"({"tracks":[{"id":2,"inserts":[{"id":"eq","kind":"eq","bypass":true,"params":[{"param":"gain","value":1.000001},{"param":"q"}]}]}]})",
              R"([{"kind":"bypass","track":2,"insert":"eq","bypass":true},)"
              R"({"kind":"param","track":2,"insert":"eq","param":"gain","value":1.000001},)"
              R"({"kind":"param","track":2,"insert":"eq","param":"q","value":0.0}])"},
             {R"({"tracks":[{"id":2,"inserts":[{"id":"eq","kind":"eq","bypass":true}]}]})",
              R"({"tracks":[{"id":2,"inserts":[{"id":"eq","kind":"eq"}]}]})",
              R"([{"kind":"bypass","track":2,"insert":"eq","bypass":false}])"},
             {R"({"tracks":[{"id":2,"inserts":[]}]})", R"({"tracks":[{"id":2,"inserts":[{"id":"eq","kind":"eq"}]}]})",
              R"([{"kind":"inserts","track":2,"inserts":[{"id":"eq","kind":"eq"}]}])"},
             {R"({"master_inserts":[{"id":"lim","kind":"limiter","path":null}]})",
              R"({"master_inserts":[{"id":"lim","kind":"limiter"}]})", "[]"},
             {R"({"master_inserts":[{"id":"lim","kind":"limiter"}]})", R"({"master_inserts":"x"})",
              R"([{"kind":"inserts","track":0,"inserts":[]}])"},
             // Lanes, pitch and MIDI are sent whole when they differ (1 and 1.0 differ).
             {R"({"tracks":[{"id":5,"automation":[1],"pitch":{"a":1,"b":2},"midi_clips":[]}]})",
              R"({"tracks":[{"id":5,"automation":[1.0],"pitch":{"b":2,"a":1}}]})",
              R"([{"kind":"automation","id":5,"lanes":[1.0]},{"kind":"midi","id":5,"clips":null}])"},
             // Instrument parameters: new or moved ones only.
             {R"({"tracks":[{"id":5,"instrument":{"params":[{"param":"cut","value":0.5},{"param":"res","value":"x"}]}}]})",
              R"({"tracks":[{"id":5,"instrument":{"params":[{"param":"cut","value":0.5},{"param":"res","value":0.2},{"param":"new","value":1}]}}]})",
              R"([{"kind":"instrument_param","id":5,"param":"res","value":0.2},)"
              R"({"kind":"instrument_param","id":5,"param":"new","value":1.0}])"},
         }) {
        // Insert parameters have a tolerance: 1.0 to 1.0000000005 is no change, 1.000001 is. A
        // parameter new to the chain is sent even without a value, as 0.0. A null path equals a
        // missing one, a chain that is not an array counts as empty, and master inserts are sent
        // as track 0. For MIDI, an empty list and a missing one do differ, and the missing one is
        // sent as null.
        EXPECT_EQ(changes_text(diff_projects(parsed(c.old_project), parsed(c.new_project))), c.changes)
            << c.old_project << " -> " << c.new_project;
    }
}

TEST(SyncDiff, ValueChangedAndSinglePrecision) {
    struct Case {
        std::string a, b;
        bool changed;
    };
    // A key that is absent on one side and null on the other counts as changed. Object key order
    // is ignored, array order is not, and 1 differs from 1.0.
    for (const Case& c : std::vector<Case>{
             {"{}", "{}", false}, {R"({"k":1})", "{}", true}, {"{}", R"({"k":null})", true},
             {R"({"k":1})", R"({"k":1.0})", true}, {R"({"k":{"x":1,"y":2}})", R"({"k":{"y":2,"x":1}})", false},
             {R"({"k":[1,2]})", R"({"k":[2,1]})", true}, {R"({"k":"a"})", R"({"k":"a"})", false},
         }) {
        EXPECT_EQ(value_changed(parsed(c.a), parsed(c.b), "k"), c.changed) << c.a << " " << c.b;
    }
    // Single-precision values are written widened exactly.
    EXPECT_EQ(json::to_compact(live_change_json(SendChange{7, 2, 0.1f})),
              R"({"kind":"send","id":7,"send":2,"level_db":0.10000000149011612})");
}

}  // namespace
}  // namespace plevik::sync_plan
