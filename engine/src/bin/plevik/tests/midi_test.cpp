// MIDI edits and bar-range blocks through the plevik tool, on the "Midi"
// fixture song (120 BPM, 4/4), checked in the written session.json.

#include <string>
#include <vector>

#include "bin/plevik/tests/tool_harness.hpp"

namespace {

using namespace tool_harness;

// A note in canonical form; numbers given in their written form.
std::string note(std::string_view start, std::string_view duration, int pitch, int velocity = 100, int channel = 0) {
    // Start and duration come as text because the tests compare bytes: "1.0" and "1" are different
    // answers. The default velocity 100 and channel 0 are what the clip check fills in when a note
    // lacks them. The key order is part of the expected form too.
    return R"({"start_beat":)" + std::string(start) + R"(,"duration_beats":)" + std::string(duration) +
           R"(,"pitch":)" + std::to_string(pitch) + R"(,"velocity":)" + std::to_string(velocity) + R"(,"channel":)" +
           std::to_string(channel) + "}";
}

// Clip A stores this event ahead of the one at beat 0, so the clip check has something to sort.
const std::string kCc6 = R"({"start_beat":6,"kind":"cc","value":10,"number":7,"channel":0})";
const std::string kPb0 = R"({"start_beat":0,"kind":"pitch_bend","value":0.5,"number":0,"channel":0})";
// Clips A and B of "Keys" as stored, and as the clip check writes them.
const std::string kRawA =
    R"({"color":"blue","position_bar":2,"length_bars":2,"name":"A","notes":[)"
    R"({"start_beat":5,"duration_beats":1,"pitch":60,"velocity":90,"channel":0},{"start_beat":1,"duration_beats":0.5,"pitch":64}],)"
    R"("played":[{"start_beat":4.9,"duration_beats":1,"pitch":60}],"controllers":[)" + kCc6 + "," + kPb0 + "]}";
const std::string kRawB =
    R"({"position_bar":6,"length_bars":1,"name":"B","notes":[{"start_beat":0,"duration_beats":1,"pitch":67,"velocity":100,"channel":0}]})";
// Against kRawA, the notes are sorted by start (1.0 before 5.0), numbers gain their decimal form,
// and missing velocity and channel are filled in, in "played" as well. Controllers are sorted but
// keep their stored text, so "start_beat":6 stays 6. The unknown key "color" and the key order
// survive.
std::string checked_a(std::string_view position = "2.0", std::string_view name = "A") {
    return R"({"color":"blue","position_bar":)" + std::string(position) + R"(,"length_bars":2.0,"name":")" +
           std::string(name) + R"(","notes":[)" + note("1.0", "0.5", 64) + "," + note("5.0", "1.0", 60, 90) +
           R"(],"played":[)" + note("4.9", "1.0", 60) + R"(],"controllers":[)" + kPb0 + "," + kCc6 + "]}";
}
// B is stored without "played" and "controllers"; the check appends them as empty lists after the
// keys already there.
std::string checked_b(std::string_view position = "6.0") {
    return R"({"position_bar":)" + std::string(position) + R"(,"length_bars":1.0,"name":"B","notes":[)" +
           note("0.0", "1.0", 67) + R"(],"played":[],"controllers":[]})";
}
// Joins clips into the compact array form. A length above 1 means something follows the opening
// bracket, so the comma is left out before the first item; that holds as long as the first item is
// not empty text.
std::string list(std::initializer_list<std::string> items) {
    std::string out = "[";
    for (const std::string& c : items) out += (out.size() > 1 ? "," : "") + c;
    return out + "]";
}

// Requests go through edit or block, and results are read back from the session.json on disk
// rather than from the answer. original_ keeps the fixture's exact bytes, both to put the song
// back and to prove that a refusal wrote nothing.
class MidiTool : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        copy_fixture("Midi");
        studio_ = root_ / "Midi" / "studio";
        original_ = slurp(studio_ / "session.json");
    }
    // Takes the request's fields without braces or a leading comma; the family is put in front and
    // the object closed here.
    std::string edit(std::string_view fields) { return answer(studio_, R"({"family":"midi",)" + std::string(fields) + "}"); }
    std::string block(std::string_view fields) {
        return answer(studio_, R"({"family":"project","op":"block",)" + std::string(fields) + "}");
    }
    // Parses the file anew on each call, so a value fetched before an edit does not show that
    // edit. The result owns its tree: pointers taken from it last no longer than it does.
    json::Value doc() { return parsed(slurp(studio_ / "session.json")); }
    // The pointer leads into d, so the caller must keep d in a variable while using it. An unknown
    // name gives null.
    const json::Value* track(const json::Value& d, std::string_view name) {
        for (const json::Value& t : d.get("tracks")->as_array())
            if (t.get("name")->as_string() == name) return &t;
        return nullptr;
    }
    std::string key_of(std::string_view name, std::string_view key) {
        json::Value d = doc();
        const json::Value* t = track(d, name);
        const json::Value* v = t ? t->get(key) : nullptr;
        // Bare none is not JSON, so a missing key cannot be confused with a stored string or null.
        return v ? json::to_compact(*v) : "none";
    }
    std::string clips(std::string_view name) { return key_of(name, "midi_clips"); }
    // Puts back session.json alone; whatever else earlier edits left in the studio folder, such as
    // undo history, stays. Checks after a restore should therefore look at the document and not at
    // history counts.
    void restore() { spit(studio_ / "session.json", original_); }
    void expect_untouched() { EXPECT_EQ(slurp(studio_ / "session.json"), original_); }

    fs::path studio_;
    std::string original_;
};

TEST_F(MidiTool, CreateStoresTheCheckedClip) {
    EXPECT_EQ(edit(R"("op":"create","track":"Pads","position_bar":1.5,"length_bars":2,"name":"  new   clip ",)"
                   R"("notes":[{"pitch":60,"duration_beats":1},)"
                   R"({"start_beat":0.03125,"duration_beats":0.09375,"pitch":62,"velocity":64.5,"channel":2.0,"x":1}],)"
                   R"("controllers":[{"start_beat":2,"kind":"cc"},{"start_beat":1}])"),
              kChanged);
    // The first note had no start and gets 0.0. Times are rounded to four decimals with ties to
    // even: 0.03125 becomes 0.0312 and 0.09375 becomes 0.0938. Velocity 64.5 and channel 2.0 are
    // not written as integers, so the defaults 100 and 0 replace them, and the unknown note key
    // "x" is dropped. Runs of spaces in the name collapse.
    EXPECT_EQ(clips("Pads"), R"([{"position_bar":1.5,"length_bars":2.0,"name":"new clip","notes":[)" +
                                 note("0.0", "1.0", 60) + "," + note("0.0312", "0.0938", 62) +
                                 R"(],"controllers":[{"start_beat":1},{"start_beat":2,"kind":"cc"}],"played":[]}])");
    // 0.01 bar is the shortest length accepted; the refusals below try 0.009.
    EXPECT_EQ(edit(R"("op":"create","track":"Pads","position_bar":0,"length_bars":0.01)"), kChanged);
    // The new clip is appended, so the text from the last "position_bar" object to the end is that
    // clip plus the array's closing bracket.
    EXPECT_EQ(key_of("Pads", "midi_clips").substr(key_of("Pads", "midi_clips").rfind("{\"position_bar\"")),
              R"({"position_bar":0.0,"length_bars":0.01,"name":"","notes":[],"controllers":[],"played":[]}])");
}

TEST_F(MidiTool, RefusalsWriteNothing) {
    // One request and the refusal it must get. Kind, key and params are compared as a whole, so a
    // change in the reported numbers fails the case just as a wrong key does.
    struct Case {
        std::string fields;
        std::string kind, key, params;
    };
    // The fixture's tracks in stored order, as an unknown name is answered with them. The order
    // also gives the indexes used further down: Keys is 1, Q is 5, Drums is 6.
    const std::string tracks = R"("tracks":"Voix, Keys, Pads, Mixte, Casse, Q, Drums, Gel")";
    // One character past the limit of 60.
    const std::string a61(61, 'a');
    // Clips are numbered from 1, so clip 0 is unknown. Several requests break two rules at once,
    // and the expected key fixes which check comes first: a bad grid is reported before the
    // unknown track "Nope", an unknown clip before a missing cut position, and step -1 before a
    // grid with no steps. A pitch written 60.0 is not an integer and is reported as -1.
    for (const Case& c : std::vector<Case>{
             // create and the clip check
             {R"("op":"create","track":"Voix","position_bar":0,"length_bars":1)", "session", "midi.track_not_instrument",
              R"({"track":"Voix"})"},
             {R"("op":"create","track":"Nope","position_bar":0,"length_bars":1)", "session", "session.track_unknown",
              R"({"track":"Nope",)" + tracks + "}"},
             {R"("op":"create","track":"Pads","position_bar":0,"length_bars":0.009)", "clip", "midi.clip_range",
              R"({"position":0.0,"length":0.009})"},
             {R"("op":"create","track":"Pads","position_bar":-1,"length_bars":2)", "clip", "midi.clip_range",
              R"({"position":-1.0,"length":2.0})"},
             {R"("op":"create","track":"Pads","position_bar":0,"length_bars":1,"name":")" + a61 + "\"", "clip",
              "clip.name_too_long", R"({"length":61,"max":60})"},
             {R"("op":"create","track":"Pads","position_bar":0,"length_bars":1,"notes":[{"pitch":60.0,"duration_beats":1}])",
              "clip", "midi.note_range", R"({"pitch":-1,"velocity":100,"channel":0})"},
             {R"("op":"create","track":"Pads","position_bar":0,"length_bars":1,"notes":[{"pitch":60,"start_beat":-0.5,"duration_beats":1}])",
              "clip", "midi.note_position", "{}"},
             // content, instrument, lay, move
             {R"("op":"content","track":"Keys","clip":0,"length_bars":1)", "clip", "clip.unknown", R"({"index":0,"count":2})"},
             {R"("op":"content","track":"Keys","clip":3,"length_bars":1)", "clip", "clip.unknown", R"({"index":3,"count":2})"},
             {R"("op":"content","track":"Casse","clip":2,"notes":[])", "clip", "midi.clip_range",
              R"({"position":0.0,"length":0.0})"},
             {R"("op":"content","track":"Keys","clip":1,"length_bars":0)", "clip", "midi.clip_range",
              R"({"position":2.0,"length":0.0})"},
             {R"("op":"instrument","track":"Keys","instrument":"sampler:../kits")", "session",
              "session.instrument_invalid", R"({"instrument":"sampler:../kits"})"},
             {R"("op":"instrument","track":"Keys","instrument":"")", "session", "session.instrument_invalid",
              R"({"instrument":""})"},
             {R"("op":"lay","track":"Keys","create":true,"clips":[])", "session", "session.track_exists", R"({"track":"Keys"})"},
             {R"("op":"lay","track":"Lead","clips":[])", "session", "session.track_unknown",
              R"({"track":"Lead",)" + tracks + "}"},
             {R"("op":"lay","track":"Keys","clips":[{"length_bars":1},{"length_bars":1,"notes":[{"pitch":1,"duration_beats":1,"velocity":0}]}])",
              "clip", "midi.note_range", R"({"pitch":1,"velocity":0,"channel":0})"},
             {R"("op":"lay","track":"Nouveau","create":true,"clips":[{"length_bars":0}])", "clip", "midi.clip_range",
              R"({"position":0.0,"length":0.0})"},
             {R"("op":"move","clips":[["Gel",1],["Keys",5]],"delta_bars":1)", "clip", "clip.unknown", R"({"index":5,"count":2})"},
             // clip actions; the check covers every clip of the track
             {R"("op":"clip","track":"Keys","clip":1,"action":"cut","position_bar":2.01)", "clip", "midi.cut_point_outside",
              R"({"bar":2.01,"index":1})"},
             {R"("op":"clip","track":"Keys","clip":1,"action":"cut","position_bar":3.99)", "clip", "midi.cut_point_outside",
              R"({"bar":3.99,"index":1})"},
             {R"("op":"clip","track":"Keys","clip":1,"action":"cut")", "session", "session.position_required", R"({"action":"cut"})"},
             {R"("op":"clip","track":"Keys","clip":1,"action":"move","target_track":"Pads")", "session",
              "session.position_required", R"({"action":"move"})"},
             {R"("op":"clip","track":"Keys","clip":3,"action":"cut")", "clip", "clip.unknown", R"({"index":3,"count":2})"},
             {R"("op":"clip","track":"Keys","clip":2,"action":"join")", "session", "edit.no_clip_right",
              R"({"clip":2,"track":"Keys"})"},
             {R"("op":"clip","track":"Keys","clip":1,"action":"repeat","times":0)", "clip", "clip.repeat_range", "{}"},
             {R"("op":"clip","track":"Keys","clip":1,"action":"repeat","times":257)", "clip", "clip.repeat_range", "{}"},
             {R"("op":"clip","track":"Keys","clip":1,"action":"rename")", "session", "session.clip_name_required", "{}"},
             {R"("op":"clip","track":"Keys","clip":1,"action":"rename","name":")" + a61 + "\"", "clip", "clip.name_too_long",
              R"({"length":61,"max":60})"},
             {R"("op":"clip","track":"Keys","clip":1,"action":"split")", "session", "session.midi_action_invalid",
              R"({"action":"split"})"},
             {R"("op":"clip","track":"Keys","clip":1,"action":"move","position_bar":1,"target_track":"Voix")", "session",
              "midi.track_not_instrument", R"({"track":"Voix"})"},
             {R"("op":"clip","track":"Mixte","clip":1,"action":"rename","name":"x")", "clip", "midi.note_range",
              R"({"pitch":200,"velocity":100,"channel":0})"},
             {R"("op":"clip","track":"Casse","clip":1,"action":"delete")", "clip", "midi.clip_range",
              R"({"position":0.0,"length":0.0})"},
             // quantize
             {R"("op":"quantize","clips":[["Nope",1]],"grid":"Beat","strength":50)", "session", "midi.quantize_grid",
              R"({"grid":"Beat","grids":"free, beat, bar, 1/8, 1/16, 1/8T, 1/16T"})"},
             {R"("op":"quantize","clips":[["Nope",1]],"grid":"beat","strength":101)", "session", "midi.quantize_strength",
              R"({"strength":101})"},
             {R"("op":"quantize","clips":[["Q",1]],"grid":"beat","strength":-1)", "session", "midi.quantize_strength",
              R"({"strength":-1})"},
             {R"("op":"quantize","clips":[["Q",1],["Voix",1]],"grid":"beat","strength":100)", "session",
              "midi.track_not_instrument", R"({"track":"Voix"})"},
             // lanes
             {R"("op":"lane","track":"Keys","clip":1,"kind":"pitch_bend","points":[[0,1.5]])", "clip",
              "midi.controller_range", R"({"kind":"pitch_bend","value":1.5})"},
             {R"("op":"lane","track":"Keys","clip":1,"kind":"cc","number":128,"points":[[0,1]])", "clip",
              "midi.controller_range", R"({"kind":"cc","value":1.0})"},
             {R"("op":"lane","track":"Keys","clip":1,"kind":"wheel","points":[[0,1]])", "clip", "midi.controller_kind",
              R"({"kind":"wheel"})"},
             {R"("op":"lane","track":"Mixte","clip":2,"kind":"cc","points":[])", "clip", "midi.note_range",
              R"({"pitch":200,"velocity":100,"channel":0})"},
             // drum cells
             {R"("op":"drum_cell","track":"Drums","clip":1,"sound":"kick","step":32,"velocity":100)", "session",
              "midi.drum_step", R"({"step":32,"steps":32})"},
             {R"("op":"drum_cell","track":"Drums","clip":1,"sound":"cowbell","step":31,"velocity":100)", "clip",
              "midi.drum_sound",
              R"({"sound":"cowbell","known":"crash, ride, open_hat, pedal_hat, closed_hat, high_tom, mid_tom, low_tom, floor_tom, clap, rimshot, snare, kick"})"},
             {R"("op":"drum_cell","track":"Drums","clip":1,"sound":"kick","step":-1,"velocity":100)", "clip",
              "midi.drum_cell", R"({"step":-1,"velocity":100})"},
             {R"("op":"drum_cell","track":"Drums","clip":1,"sound":"kick","step":1,"velocity":128)", "clip",
              "midi.drum_cell", R"({"step":1,"velocity":128})"},
             {R"("op":"drum_cell","track":"Drums","clip":1,"sound":"kick","step":0,"velocity":100,"steps_per_beat":0)",
              "session", "midi.drum_step", R"({"step":0,"steps":0})"},
             {R"("op":"drum_cell","track":"Drums","clip":1,"sound":"kick","step":-1,"velocity":100,"steps_per_beat":0)",
              "clip", "midi.drum_cell", R"({"step":-1,"velocity":100})"},
             {R"("op":"drum_cell","track":"Casse","clip":2,"sound":"kick","step":0,"velocity":100)", "session",
              "midi.drum_step", R"({"step":0,"steps":0})"},
             {R"("op":"drum_cell","track":"Casse","clip":2,"sound":"kick","step":-1,"velocity":100)", "clip",
              "midi.drum_cell", R"({"step":-1,"velocity":100})"},
         }) {
        EXPECT_EQ(edit(c.fields), refused(c.kind, c.key, c.params)) << c.fields;
        // Checked inside the loop, so the first request that writes something is the one that
        // fails, and later cases still start from the fixture.
        expect_untouched();
    }
    // 10001 notes are refused whatever they hold.
    std::string many = R"("op":"content","track":"Keys","clip":1,"notes":[)";
    // The items are plain zeros and not notes: an answer about the count shows that it is checked
    // before any item is looked at.
    for (int i = 0; i < 10001; ++i) many += i ? ",0" : "0";
    EXPECT_EQ(edit(many + "]"), refused("clip", "midi.too_many_notes", R"({"count":10001,"max":10000})"));
    std::string points = R"("op":"lane","track":"Keys","clip":1,"kind":"cc","number":1,"points":[)";
    // The lane is controller 1, while clip A holds a controller 7 event and a pitch bend. Both
    // stay, so 19999 new points plus 2 make 20001, one past the limit.
    for (int i = 0; i < 19999; ++i) points += i ? ",[0,1]" : "[0,1]";
    EXPECT_EQ(edit(points + "]"), refused("clip", "midi.too_many_controllers", R"({"count":20001,"max":20000})"));
    expect_untouched();
}

TEST_F(MidiTool, ContentInstrumentLayAndMove) {
    // Changing the length alone still sends the whole clip through the check, while its neighbour
    // B keeps its stored bytes.
    EXPECT_EQ(edit(R"("op":"content","track":"Keys","clip":1,"length_bars":3)"), kChanged);
    // Both calls to checked_a build the same text, so an offset found in one fits the other. 17 is
    // the length of "length_bars":2.0 with its quotes.
    EXPECT_EQ(clips("Keys"), "[" + checked_a().replace(checked_a().find("\"length_bars\":2.0"), 17, "\"length_bars\":3.0") +
                                 "," + kRawB + "]");
    EXPECT_EQ(edit(R"("op":"content","track":"Keys","clip":2,"notes":[{"pitch":1,"duration_beats":2}],"controllers":[{"start_beat":1}])"),
              kChanged);
    // Notes and controllers are replaced and not merged: B's old note at pitch 67 is gone. A
    // controller is stored as given, without filling in the keys it lacks.
    EXPECT_EQ(json::to_compact(doc().get("tracks")->as_array()[1].get("midi_clips")->as_array()[1]),
              R"({"position_bar":6.0,"length_bars":1.0,"name":"B","notes":[)" + note("0.0", "2.0", 1) +
                  R"(],"played":[],"controllers":[{"start_beat":1}]})");

    // Setting the instrument the track already has is no change; a different one also resets the
    // parameters and the preset, since they belonged to the old instrument.
    EXPECT_EQ(edit(R"("op":"instrument","track":"Keys","instrument":"builtin:piano")"), kUnchanged);
    EXPECT_EQ(edit(R"("op":"instrument","track":"Keys","instrument":"sampler:kits/piano")"), kChanged);
    // Three values run together: the empty object of parameters, the empty preset string, then the
    // quoted instrument name.
    EXPECT_EQ(key_of("Keys", "instrument_params") + key_of("Keys", "instrument_preset") + key_of("Keys", "instrument"),
              R"({}"""sampler:kits/piano")");
    EXPECT_EQ(edit(R"("op":"instrument","track":"Pads","instrument":"vst3:Dexed")"), kChanged);
    json::Value d = doc();
    std::string keys;
    for (const auto& [k, v] : track(d, "Pads")->as_object()) keys += k + " ";
    // Pads had none of the three instrument keys, so they are appended after the stored ones, with
    // "instrument" last.
    EXPECT_EQ(keys, "name kind midi_clips instrument_params instrument_preset instrument ");

    // With "create" the track must not exist yet, and without it the track must; the refusals
    // above cover both mistakes.
    EXPECT_EQ(edit(R"("op":"lay","track":"Lead","create":true,"clips":[{"length_bars":1,"position_bar":3,"k":1},{"length_bars":2}])"),
              kChanged);
    EXPECT_EQ(key_of("Lead", "kind"), R"("instrument")");
    // Given keys keep their place, the unknown "k" included, and missing ones are added behind
    // them. That is why "position_bar" comes second in the first clip but near the end of the
    // second, where it defaults to 0.0.
    EXPECT_EQ(clips("Lead"), R"([{"length_bars":1.0,"position_bar":3.0,"k":1,"notes":[],"played":[],"controllers":[],"name":""},)"
                             R"({"length_bars":2.0,"notes":[],"played":[],"controllers":[],"position_bar":0.0,"name":""}])");
    EXPECT_EQ(edit(R"("op":"lay","track":"Lead","clips":[{"length_bars":4}])"), kChanged);
    // The new track was added at the end of the list, so back() is Lead. Laying without "create"
    // adds to its two clips instead of replacing them.
    EXPECT_EQ(doc().get("tracks")->as_array().back().get("midi_clips")->as_array().size(), 3u);

    restore();
    // Positions stop at bar 0: B would land on 6 - 10 = -4 and is held at 0.0, and Gel's clip goes
    // from 10 to 0. A clip listed twice is accepted. Gel can be moved this way although a block
    // refuses the same track as frozen.
    EXPECT_EQ(edit(R"("op":"move","clips":[["Keys",2],["Gel",1],["Keys",2]],"delta_bars":-10)"), kChanged);
    // A move rewrites the position and nothing else: "length_bars":1 keeps its stored form, so the
    // clip check has not run over it.
    EXPECT_EQ(clips("Keys"), "[" + kRawA + "," + R"({"position_bar":0.0,"length_bars":1,"name":"B","notes":[{"start_beat":0,"duration_beats":1,"pitch":67,"velocity":100,"channel":0}]})" + "]");
    EXPECT_EQ(clips("Gel"), R"([{"position_bar":0.0,"length_bars":1,"notes":[]}])");
    EXPECT_EQ(edit(R"("op":"move","clips":[["Keys",1]],"delta_bars":0.12345)"), kChanged);
    EXPECT_EQ(json::to_compact(*doc().get("tracks")->as_array()[1].get("midi_clips")->as_array()[0].get("position_bar")),
              "2.1234");  // ties to even
}

TEST_F(MidiTool, ClipActions) {
    struct Case {
        std::string fields;
        std::string keys;  // "Keys" midi_clips after the action
    };
    // Clip A covers positions 2 to 4 and is cut at 3, which is beat 4 inside the clip. The left
    // half keeps the note at beat 1 and the bend at beat 0. The played notes are dropped from both
    // halves.
    const std::string a_first = R"({"color":"blue","position_bar":2.0,"length_bars":1.0,"name":"A","notes":[)" +
                                note("1.0", "0.5", 64) + R"(],"played":[],"controllers":[)" +
                                R"({"start_beat":0.0,"kind":"pitch_bend","value":0.5,"number":0,"channel":0}]})";
    // Times in the right half count from its own start, so 4 beats come off: the note moves from 5
    // to 1 and the controller from 6 to 2.
    const std::string a_second = R"({"color":"blue","position_bar":3.0,"length_bars":1.0,"name":"A","notes":[)" +
                                 note("1.0", "1.0", 60, 90) + R"(],"played":[],"controllers":[)" +
                                 R"({"start_beat":2.0,"kind":"cc","value":10,"number":7,"channel":0}]})";
    // Moving the left edge from 2 to 1 adds a bar in front while the music stays where it sounds,
    // so all times inside the clip grow by 4 beats: 1 becomes 5, 5 becomes 9, 0 becomes 4 and 6
    // becomes 10.
    const std::string trimmed = R"({"color":"blue","position_bar":1.0,"length_bars":3.0,"name":"A","notes":[)" +
                                note("5.0", "0.5", 64) + "," + note("9.0", "1.0", 60, 90) + R"(],"played":[],"controllers":[)" +
                                R"({"start_beat":4.0,"kind":"pitch_bend","value":0.5,"number":0,"channel":0},)" +
                                R"({"start_beat":10.0,"kind":"cc","value":10,"number":7,"channel":0}]})";
    // The joined clip runs from A's start at 2 to B's end at 7, gap included, hence a length of 5.
    // B began 4 bars after A, so its note at beat 0 lands on beat 16.
    const std::string joined = R"({"color":"blue","position_bar":2.0,"length_bars":5.0,"name":"A","notes":[)" +
                               note("1.0", "0.5", 64) + "," + note("5.0", "1.0", 60, 90) + "," + note("16.0", "1.0", 67) +
                               R"(],"played":[],"controllers":[)" +
                               R"({"start_beat":0.0,"kind":"pitch_bend","value":0.5,"number":0,"channel":0},)" +
                               R"({"start_beat":6.0,"kind":"cc","value":10,"number":7,"channel":0}]})";
    // B appears in its checked form throughout, even where the action concerns A alone, because
    // these actions check the whole track. A left edge at 10 lies past A's end at 4 and is held at
    // 3.99, leaving the shortest length of 0.01. Copies follow A's end, at 4.0 and then 6.0, and
    // are appended after B even where they overlap it.
    for (const Case& c : std::vector<Case>{
             {R"("action":"cut","position_bar":3)", list({a_first, a_second, checked_b()})},
             {R"("action":"move","position_bar":-3)", list({checked_a("0.0"), checked_b()})},
             {R"("action":"move","position_bar":4.00005,"target_track":"Keys")", list({checked_a("4.0"), checked_b()})},
             {R"("action":"trim","left_bar":1)", list({trimmed, checked_b()})},
             {R"("action":"trim","left_bar":10)",
              list({R"({"color":"blue","position_bar":3.99,"length_bars":0.01,"name":"A","notes":[],"played":[],"controllers":[]})",
                    checked_b()})},
             {R"("action":"join")", list({joined})},
             {R"("action":"delete")", list({checked_b()})},
             {R"("action":"repeat","times":2)", list({checked_a(), checked_b(), checked_a("4.0"), checked_a("6.0")})},
             {R"("action":"rename","name":"  Nouveau   nom ")", list({checked_a("2.0", "Nouveau nom"), checked_b()})},
             {R"("action":"duplicate")", list({checked_a(), checked_b(), checked_a("4.0")})},
         }) {
        // Every case expects the fixture's clips, so the result of the previous action has to go
        // first.
        restore();
        EXPECT_EQ(edit(R"("op":"clip","track":"Keys","clip":1,)" + c.fields), kChanged) << c.fields;
        EXPECT_EQ(clips("Keys"), c.keys) << c.fields;
    }
    // To another instrument track: appended there, nothing checked.
    restore();
    EXPECT_EQ(edit(R"("op":"clip","track":"Keys","clip":1,"action":"move","position_bar":1.23456,"target_track":"Gel")"),
              kChanged);
    // B is still in its stored bytes here, unlike after the actions above, and the moved clip
    // changes in its position alone.
    EXPECT_EQ(clips("Keys"), "[" + kRawB + "]");
    std::string moved = kRawA;
    // 16 is the length of "position_bar":2 with its quotes; the requested 1.23456 is stored with
    // four decimals.
    moved.replace(moved.find("\"position_bar\":2"), 16, "\"position_bar\":1.2346");
    EXPECT_EQ(clips("Gel"), R"([{"position_bar":10,"length_bars":1,"notes":[]},)" + moved + "]");
}

TEST_F(MidiTool, QuantizeFromThePlayedNotes) {
    auto q1 = [&] { return json::to_compact(doc().get("tracks")->as_array()[5].get("midi_clips")->as_array()[0]); };
    const std::string played = R"([{"start_beat":0.4,"duration_beats":0.25,"pitch":60},{"start_beat":0.5,"duration_beats":0.25,"pitch":61},)"
                               R"({"start_beat":0.6,"duration_beats":0.25,"pitch":62},{"start_beat":1.5,"duration_beats":0.25,"pitch":63}])";
    // Builds the whole expected clip from four start times. Durations, pitches and the "played"
    // list are fixed, so a quantise that altered the played notes would fail as well.
    auto with = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
        return R"({"position_bar":0,"length_bars":1,"notes":[{"start_beat":)" + std::string(a) +
               R"(,"duration_beats":0.25,"pitch":60},{"start_beat":)" + std::string(b) +
               R"(,"duration_beats":0.25,"pitch":61},{"start_beat":)" + std::string(c) +
               R"(,"duration_beats":0.25,"pitch":62},{"start_beat":)" + std::string(d) +
               R"(,"duration_beats":0.25,"pitch":63}],"played":)" + played + "}";
    };
    EXPECT_EQ(edit(R"("op":"quantize","clips":[["Q",1],["Q",1]],"grid":"beat","strength":100)"), kChanged);
    // Halves go to the even beat: 0.5 falls to 0 while 1.5 rises to 2. 0.4 and 0.6 simply go to
    // the nearest beat. Listing the clip twice gives the same result as once.
    EXPECT_EQ(q1(), with("0.0", "0.0", "1.0", "2.0"));
    EXPECT_EQ(edit(R"("op":"quantize","clips":[["Q",1]],"grid":"beat","strength":50)"), kChanged);
    // Strength 50 goes half of the way from the played time to the grid: 0.4 to 0.2, 0.5 to 0.25,
    // 0.6 to 0.8 and 1.5 to 1.75. Starting from the notes already quantised would have left them
    // on the beats.
    EXPECT_EQ(q1(), with("0.2", "0.25", "0.8", "1.75"));
    // Each quantise starts again from the played notes.
    EXPECT_EQ(edit(R"("op":"quantize","clips":[["Q",1]],"grid":"1/16","strength":100)"), kChanged);
    // A sixteenth is 0.25 beat: 0.4 is 1.6 steps and 0.6 is 2.4 steps, so both round to 2 steps,
    // which is 0.5.
    EXPECT_EQ(q1(), with("0.5", "0.5", "0.5", "1.5"));
    EXPECT_EQ(edit(R"("op":"quantize","clips":[["Q",1]],"grid":"beat","strength":100)"), kChanged);
    EXPECT_EQ(q1(), with("0.0", "0.0", "1.0", "2.0"));
    EXPECT_EQ(edit(R"("op":"quantize","clips":[["Q",1]],"grid":"free","strength":100)"), kChanged);
    // The free grid puts the played notes back as they were, down to their number form, and
    // empties "played".
    EXPECT_EQ(q1(), R"({"position_bar":0,"length_bars":1,"notes":)" + played + R"(,"played":[]})");
    // The grid belongs to the song and not to the clip. The clip starts at 1.5 bars, beat 6, so
    // its note at 1 sounds at beat 7; the nearest bar line is beat 8, which is 2.0 inside the
    // clip.
    EXPECT_EQ(edit(R"("op":"quantize","clips":[["Q",2]],"grid":"bar","strength":100)"), kChanged);
    EXPECT_EQ(json::to_compact(doc().get("tracks")->as_array()[5].get("midi_clips")->as_array()[1]),
              R"({"position_bar":1.5,"length_bars":1,"notes":[{"start_beat":2.0,"duration_beats":0.5,"pitch":70}],)"
              R"("played":[{"start_beat":1,"duration_beats":0.5,"pitch":70}]})");
    // Strength 0 moves nothing, and the result is the same as with the free grid: the played note
    // returns and "played" is emptied.
    EXPECT_EQ(edit(R"("op":"quantize","clips":[["Q",2]],"grid":"bar","strength":0)"), kChanged);
    EXPECT_EQ(json::to_compact(doc().get("tracks")->as_array()[5].get("midi_clips")->as_array()[1]),
              R"({"position_bar":1.5,"length_bars":1,"notes":[{"start_beat":1,"duration_beats":0.5,"pitch":70}],"played":[]})");
}

TEST_F(MidiTool, LanesReplaceOneLane) {
    // Points are pairs of beat and value in any order. They are rounded to four decimals and
    // sorted, so 1.00004 becomes 1.0 and 63.99996 becomes 64.0.
    EXPECT_EQ(edit(R"("op":"lane","track":"Keys","clip":1,"kind":"cc","number":7,"points":[[1.00004,100],[0,63.99996]])"),
              kChanged);
    const std::string head = R"({"color":"blue","position_bar":2.0,"length_bars":2.0,"name":"A","notes":[)" +
                             note("1.0", "0.5", 64) + "," + note("5.0", "1.0", 60, 90) + R"(],"played":[],"controllers":[)";
    // The stored controller 7 event at beat 6 is gone, since the new points replace the whole
    // lane, while the pitch bend belongs to another lane and keeps its stored text.
    EXPECT_EQ(clips("Keys"), "[" + head + kPb0 + R"(,{"start_beat":0.0,"kind":"cc","value":64.0,"number":7,"channel":0},)" +
                                 R"({"start_beat":1.0,"kind":"cc","value":100.0,"number":7,"channel":0}]},)" +
                                 kRawB + "]");  // only the clip edited is checked
    // No points empty the lane whatever the kind; aftertouch ignores the number.
    EXPECT_EQ(edit(R"("op":"lane","track":"Keys","clip":1,"kind":"cc","number":7)"), kChanged);
    EXPECT_EQ(edit(R"("op":"lane","track":"Keys","clip":1,"kind":"aftertouch","number":5,"channel":2,"points":[[0.5,3]])"),
              kChanged);
    EXPECT_EQ(clips("Keys"), "[" + head + kPb0 + R"(,{"start_beat":0.5,"kind":"aftertouch","value":3.0,"number":0,"channel":2}]},)" +
                                 kRawB + "]");
    // Both ends of the pitch bend range are allowed; 1.5 is refused above.
    EXPECT_EQ(edit(R"("op":"lane","track":"Keys","clip":1,"kind":"pitch_bend","points":[[0,-1],[1,1]])"), kChanged);
}

TEST_F(MidiTool, DrumCellsAreListedByTheRead) {
    auto drums = [&] { return json::to_compact(doc().get("tracks")->as_array()[6].get("midi_clips")->as_array()[0]); };
    auto grid = [&](int spb) {
        return answer(studio_, R"({"family":"read","what":"drum_grid","track":"Drums","clip":1,"steps_per_beat":)" +
                                   std::to_string(spb) + "}");
    };
    // The fixture's own kick shares pitch and start with step 4 but is on channel 0. Drum cells
    // live on channel 9, so the edits below must neither change nor remove it.
    const std::string kick0 = note("1.0", "0.25", 36, 80);
    const std::string head = R"({"position_bar":0.0,"length_bars":2.0,"name":"beat","notes":[)";
    // With no rate given there are 4 steps to a beat, so step 4 starts at beat 1.0, exactly on the
    // channel 0 kick.
    EXPECT_EQ(edit(R"("op":"drum_cell","track":"Drums","clip":1,"sound":"kick","step":4,"velocity":100)"), kChanged);
    EXPECT_EQ(drums(), head + kick0 + "," + note("1.0", "0.125", 36, 100, 9) + R"(],"played":[],"controllers":[]})");
    // Writing a filled cell again replaces its velocity and adds no second note.
    EXPECT_EQ(edit(R"("op":"drum_cell","track":"Drums","clip":1,"sound":"kick","step":4,"velocity":90)"), kChanged);
    EXPECT_EQ(drums(), head + kick0 + "," + note("1.0", "0.125", 36, 90, 9) + R"(],"played":[],"controllers":[]})");
    // Velocity 0 clears the cell; the clip then holds the channel 0 kick alone.
    EXPECT_EQ(edit(R"("op":"drum_cell","track":"Drums","clip":1,"sound":"kick","step":4,"velocity":0)"), kChanged);
    EXPECT_EQ(drums(), head + kick0 + R"(],"played":[],"controllers":[]})");
    // The last cell of the clip: 2 bars of 4 beats at 4 steps make 32 steps, numbered 0 to 31.
    EXPECT_EQ(edit(R"("op":"drum_cell","track":"Drums","clip":1,"sound":"kick","step":31,"velocity":5)"), kChanged);
    // The read skips the channel 0 kick, as the edit does.
    EXPECT_NE(grid(4).find(R"("cells":[{"sound":"kick","step":31,"velocity":5}])"),
              std::string::npos)
        << grid(4);
    // Velocity 0 on an empty cell still writes the canonical clip without "played".
    restore();
    EXPECT_EQ(edit(R"("op":"drum_cell","track":"Drums","clip":1,"sound":"snare","step":2,"velocity":0)"), kChanged);
    EXPECT_EQ(drums(), head + kick0 + R"(],"played":[],"controllers":[]})");

    // At every rate the cell written is the cell read, also when a step is no
    // whole number of 0.0001 beats.
    for (int spb : {1, 2, 3, 4, 6, 7, 12, 16, 32}) {
        restore();
        const int step = 2 * spb + 1;
        EXPECT_EQ(edit(R"("op":"drum_cell","track":"Drums","clip":1,"sound":"clap","step":)" + std::to_string(step) +
                       R"(,"velocity":70,"steps_per_beat":)" + std::to_string(spb)),
                  kChanged);
        // The brackets are part of the search, so the cell must be the sole one listed for its
        // sound.
        EXPECT_NE(grid(spb).find(R"("cells":[{"sound":"clap","step":)" + std::to_string(step) + R"(,"velocity":70}])"),
                  std::string::npos)
            << spb << " " << grid(spb);
    }
}

// Block bars count from 1 while clip positions count from 0: bar 3 is position 2.0. The end bar is
// not part of the range, so bars 3 to 5 cover positions 2 to 4.
TEST_F(MidiTool, BlocksMoveAndDuplicateBars) {
    EXPECT_EQ(block(R"("action":"copy","from_bar":3,"to_bar":5,"destination_bar":9)"),
              refused("session", "session.unknown_action", R"({"action":"copy"})"));
    // In turn: an empty range, a start before bar 1 and a destination before bar 1.
    for (const char* range : {R"("from_bar":5,"to_bar":5,"destination_bar":1)", R"("from_bar":0.5,"to_bar":5,"destination_bar":1)",
                              R"("from_bar":2,"to_bar":5,"destination_bar":0.5)"}) {
        // The range is parsed again to get its numbers as doubles, since the refusal writes 5 as
        // 5.0.
        auto v = parsed(std::string("{") + range + "}");
        EXPECT_EQ(block(std::string(R"("action":"move",)") + range),
                  refused("session", "session.block_range",
                          R"({"from":)" + json::to_compact(json::Value(v.get("from_bar")->number().as_double())) +
                              R"(,"to":)" + json::to_compact(json::Value(v.get("to_bar")->number().as_double())) +
                              R"(,"destination":)" +
                              json::to_compact(json::Value(v.get("destination_bar")->number().as_double())) + "}"));
    }
    EXPECT_EQ(block(R"("action":"move","from_bar":3,"to_bar":5,"destination_bar":3)"), kUnchanged);
    // An empty list selects no track, unlike a missing list, which selects all of them. A name
    // that matches nothing is passed over without an error.
    EXPECT_EQ(block(R"("action":"move","from_bar":3,"to_bar":5,"destination_bar":9,"tracks":[])"), kUnchanged);
    EXPECT_EQ(block(R"("action":"move","from_bar":3,"to_bar":5,"destination_bar":9,"tracks":["Nobody"])"), kUnchanged);
    // Bars 11..12 hold the frozen track's clip.
    EXPECT_EQ(block(R"("action":"move","from_bar":11,"to_bar":12,"destination_bar":1)"),
              refused("session", "track.frozen", R"({"track":"Gel"})"));
    expect_untouched();

    // Bars 3..5 to 9: the audio clip of bars 2..6 is cut and its middle moved;
    // clip A (bars 3..5) moves whole; the frozen track is not touched.
    EXPECT_EQ(block(R"("action":"move","from_bar":3,"to_bar":5,"destination_bar":9)"), kChanged);
    // Destination bar 9 is position 8.0. A lies wholly inside the range, so it moves without being
    // cut and its other keys keep their stored form; it is placed after B in the list.
    std::string a_at_8 = kRawA;
    a_at_8.replace(a_at_8.find("\"position_bar\":2"), 16, "\"position_bar\":8.0");
    EXPECT_EQ(clips("Keys"), "[" + kRawB + "," + a_at_8 + "]");
    json::Value d = doc();
    std::string audio;
    for (const json::Value& c : track(d, "Voix")->get("clips")->as_array())
        audio += json::to_compact(*c.get("position_s")) + "/" + json::to_compact(*c.get("start_s")) + "/" +
                 json::to_compact(*c.get("duration_s")) + " ";
    // Position, start within the take and duration, in seconds. A bar lasts 2 s at 120 BPM, so the
    // range is 4 s to 8 s and the clip 2 s to 10 s. The head keeps 2 s, the tail starts 6 s into
    // the take, and the 4 s in the middle go to bar 9, at 16 s.
    EXPECT_EQ(audio, "2.0/0.0/2.0 8.0/6.0/2.0 16.0/2.0/4.0 ");
    // Clip 2 of Q (bars 2.5..3.5) keeps its head and sends its tail.
    EXPECT_EQ(clips("Q").substr(clips("Q").find("},{\"position_bar\":1.5") + 2),
              R"({"position_bar":1.5,"length_bars":0.5,"notes":[{"start_beat":1.0,"duration_beats":0.5,"pitch":70}],)"
              R"("controllers":[],"played":[]},{"position_bar":8.0,"length_bars":0.5,"notes":[],"controllers":[],"played":[]}])");
    // Gel's clip is at bars 11 to 12, outside the range, so the frozen track does not block this
    // move.
    EXPECT_EQ(clips("Gel"), R"([{"position_bar":10,"length_bars":1,"notes":[]}])");

    restore();
    // The range covers just the first half of A. The copy is cut to that bar and placed at 9.0,
    // while the original stays whole and in its stored form.
    EXPECT_EQ(block(R"("action":"duplicate","from_bar":3,"to_bar":4,"destination_bar":10,"tracks":["Keys","Gel"])"), kChanged);
    EXPECT_EQ(clips("Keys"), "[" + kRawA + "," + kRawB +
                                 R"(,{"color":"blue","position_bar":9.0,"length_bars":1.0,"name":"A","notes":[)"
                                 R"({"start_beat":1.0,"duration_beats":0.5,"pitch":64}],"played":[],"controllers":[)"
                                 R"({"start_beat":0.0,"kind":"pitch_bend","value":0.5,"number":0,"channel":0}]}])");
    EXPECT_EQ(key_of("Voix", "clips").find("16.0"), std::string::npos);  // not selected

    // An audio clip 1 ms before the range is not cut there.
    restore();
    d = doc();
    // A reference into d, so the clip is changed in place and d can be written back as the new
    // session. Voix is the first track.
    json::Value& voix = d.as_object().find("tracks")->as_array()[0];
    voix.as_object().find("clips")->as_array()[0] = parsed(R"({"take":0,"position_s":3.999,"start_s":0,"duration_s":2.001})");
    spit(studio_ / "session.json", json::to_compact(d));
    EXPECT_EQ(block(R"("action":"move","from_bar":3,"to_bar":4,"destination_bar":9,"tracks":["Voix"])"), kChanged);
    d = doc();
    audio.clear();
    for (const json::Value& c : track(d, "Voix")->get("clips")->as_array())
        audio += json::to_compact(*c.get("position_s")) + "/" + json::to_compact(*c.get("duration_s")) + " ";
    // The clip runs from 3.999 s to 6 s against a range of 4 s to 6 s. The 1 ms in front is too
    // short to become a piece of its own, so the whole clip moves 6 bars, which is 12 s, and keeps
    // its duration.
    EXPECT_EQ(audio, "15.999/2.001 ");
}

}  // namespace
