// Insert edits through the plevik tool, on small songs in temp folders.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "bin/plevik/tests/tool_harness.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace fs = std::filesystem;

namespace {

using tool_harness::jstr;
using tool_harness::parsed;
using tool_harness::slurp;
using tool_harness::spit;
using tool_harness::ToolRun;

// Four tracks, none with an id or inserts of its own. The last one, "Gel", is frozen, which the
// refusal cases rely on. Key track ids expected further down follow the order here, counted from
// one: Bass is 2, Kick is 3, Gel is 4. Reordering or adding tracks changes those numbers and the
// track list quoted in the "session.track_unknown" answers.
constexpr std::string_view kSong =
    R"({"name":"Essai","bpm":120,"sr":48000,"tracks":[{"name":"Voix","kind":"audio"},{"name":"Bass","kind":"audio"},)"
    R"({"name":"Kick","kind":"audio"},{"name":"Gel","kind":"audio","frozen":true,"freeze_file":"gel.wav"}]})";

// Expected answer line of a refusal under "session". The params are raw JSON text, so their key
// order and number format must match the tool's output exactly.
std::string refusal(std::string_view key, std::string_view params) {
    return tool_harness::refused("session", key, params);
}

// Held as a std::string so that it compares directly with the answer lines, which are strings as
// well.
const std::string kApplied(tool_harness::kChanged);

// Fixture that drives the tool on a song folder and then reads session.json back from disk. Checks
// therefore look at what was stored, and not merely at what the tool answered.
class InsertsTool : public tool_harness::ToolTest {
protected:
    // The base set-up runs first because the studio path is built from the inherited root_.
    void SetUp() override {
        ToolTest::SetUp();
        studio_ = root_ / "song" / "studio";
        song(kSong);
    }

    // Replaces the whole song. Removing the folder also drops the history journal, so a test that
    // calls this midway starts again without earlier edits or undo history.
    void song(std::string_view text) {
        fs::remove_all(studio_);
        spit(studio_ / "session.json", text);
    }

    // The edit object from its fields, with or without the closing brace.
    static std::string edit_of(std::string_view fields) {
        // Decides whether the caller already closed the object. Fields ending in
        // "inserts":[{"id":"c"}]} hold one opening and two closing braces, so nothing is added;
        // plain fields hold none of either and get the final brace. Braces inside string values
        // are counted too, so such values must keep them balanced.
        const auto opened = std::count(fields.begin(), fields.end(), '{');
        const auto closed = std::count(fields.begin(), fields.end(), '}');
        return R"({"family":"inserts",)" + std::string(fields) + (closed > opened ? "" : "}");
    }

    // One insert edit in one-shot mode; its answer line.
    std::string edit(std::string_view fields) { return answer(studio_, edit_of(fields)); }

    // Adds an insert and answers its new id.
    std::string add(std::string_view name, std::string_view kind, std::string_view more = "") {
        // The extra fields must bring their own leading comma, and edit() supplies the closing
        // brace when they leave it out.
        const std::string a = edit(R"("op":"add","name":)" + jstr(name) + R"(,"kind":)" + jstr(kind) + std::string(more));
        json::Value v = parsed(a);
        const json::Value* detail = v.get("detail");
        const json::Value* id = detail ? detail->get("id") : nullptr;
        // A non-fatal check, since the fatal ASSERT forms cannot be used in a function that
        // returns a value. On failure the answer is printed and the caller goes on with an empty
        // id.
        EXPECT_TRUE(id && id->is_string()) << a;
        return id && id->is_string() ? id->as_string() : "";
    }

    // Builds the request by hand because edit_of() would put it in the "inserts" family. The
    // result is the detail as compact JSON, or a fixed text that the damaged-song test compares
    // against.
    std::string read(std::string_view what) {
        json::Value v = parsed(answer(studio_, R"({"family":"read","what":")" + std::string(what) + "\"}"));
        const json::Value* d = v.get("detail");
        return d ? json::to_compact(*d) : "no detail";
    }
    // Parses the compact text again so that the caller owns the whole value. Keep the result in a
    // variable before taking references to anything inside it.
    json::Value read_value(std::string_view what) { return parsed(read(what)); }

    json::Value session() const { return parsed(slurp(studio_ / "session.json")); }
    std::string bytes() const { return slurp(studio_ / "session.json"); }
    // A missing journal reads as "none", so a refused edit that merely creates the file is noticed
    // as well.
    std::string journal() const {
        return fs::exists(studio_ / "historique.journal") ? slurp(studio_ / "historique.journal") : "none";
    }

    // The reference points into the given document, so that document must outlive it, and the
    // position must exist.
    json::Value& track(json::Value& doc, std::size_t i) { return doc.as_object()["tracks"].as_array()[i]; }

    // The stored chain of a track (by position) or of "@master" (npos).
    json::Array chain(std::size_t t = 0) {
        // Reads the file anew on each call, so the result reflects the latest edit. The array is
        // returned as a copy because the document it comes from ends with this function. A missing
        // or wrongly typed chain comes back empty, the same as a chain with no inserts.
        json::Value doc = session();
        const json::Value* c = t == std::string::npos ? doc.get("master_inserts") : track(doc, t).get("inserts");
        return c && c->is_array() ? c->as_array() : json::Array{};
    }
    // A missing or non-text id gives an empty string, which ids() still counts as an entry.
    static std::string id_of(const json::Value& insert) {
        const json::Value* id = insert.get("id");
        return id && id->is_string() ? id->as_string() : "";
    }
    std::string ids(std::size_t t = 0) {
        std::string out;
        // A flag is used instead of testing whether the output is empty, because the first id may
        // itself be empty. Each insert then still leaves its separator: "d", "e" and an insert
        // without an id give "d e " with a trailing space.
        bool first = true;
        for (const json::Value& i : chain(t)) {
            out += (first ? "" : " ") + id_of(i);
            first = false;
        }
        return out;
    }
    // The value stored for a parameter of the first insert with that id.
    std::string param(std::string_view id, std::string_view name, std::size_t t = 0, bool slot_b = false) {
        // The value comes back as compact JSON text, so the expected strings carry the number
        // format too: "5.0" and not "5". Three different texts tell apart a missing insert, an
        // unusable parameter list and a name that is not in the list.
        for (const json::Value& i : chain(t)) {
            if (id_of(i) != id) continue;
            // Slot A lives in the insert's own fields, while slot B is a nested object with its
            // own parameter list.
            const json::Value* slot = slot_b ? i.get("slot_b") : &i;
            const json::Value* params = slot ? slot->get("params") : nullptr;
            if (!params || !params->is_array()) return "no list";
            for (const json::Value& p : params->as_array()) {
                const json::Value* n = p.get("param");
                // The first row with this name wins, and that row must have a value since the
                // pointer is used unchecked.
                if (n && n->is_string() && n->as_string() == name) return json::to_compact(*p.get("value"));
            }
            return "absent";
        }
        return "no insert";
    }

    // Each edit is refused with this answer and leaves the song and its history as they were.
    void expect_refused(std::string_view fields, std::string_view key, std::string_view params) {
        // Both files are captured before the edit runs; the comparison after it covers the exact
        // bytes, so even a rewrite with the same meaning but another layout would fail.
        const std::string before = bytes(), history = journal();
        EXPECT_EQ(edit(fields), refusal(key, params)) << fields;
        EXPECT_EQ(bytes(), before) << fields;
        EXPECT_EQ(journal(), history) << fields;
    }

    // Folder of the song under test; the edits, reads and file checks all start from it.
    fs::path studio_;
};

TEST_F(InsertsTool, AddGivesEachKindItsShapeDefaultsAndAFreshId) {
    // The digit 3 is allowed in the prefix for the sake of "vst3".
    const std::regex id_form("^[a-z3]+-[0-9a-f]{8}$");
    std::vector<std::string> seen;
    // Parameter rows a new insert stores. The 49 of the eq are 8 bands (0 to 7) with 6 fields
    // each, namely type, enabled, freq, gain, q and slope, plus band_count: 8 * 6 + 1. A plugin
    // starts with none because the tool has no table for its parameters.
    const std::map<std::string, std::size_t> rows{{"eq", 49},    {"compressor", 11}, {"limiter", 3}, {"delay", 3},
                                                  {"reverb", 6}, {"convolver", 5},   {"vst3", 0}};
    for (const char* kind : {"eq", "compressor", "limiter", "delay", "reverb", "convolver", "vst3"}) {
        // A fresh song for each kind keeps the new insert at position 0.
        song(kSong);
        const std::string id = add("Voix", kind, std::string(kind) == "vst3" ? R"(,"path":"C:\\VST3\\Synth.vst3")" : "");
        EXPECT_TRUE(std::regex_match(id, id_form)) << id;
        EXPECT_TRUE(id.starts_with(std::string(kind) + "-")) << id;
        // Just the eight hex digits are kept, so that ids of different kinds can be compared
        // without their prefixes.
        seen.push_back(id.substr(id.size() - 8));
        const json::Array c = chain();
        // Fatal, because the lines below index the first element.
        ASSERT_EQ(c.size(), 1u);
        std::string keys;
        for (const auto& [k, v] : c[0].as_object()) keys += k + " ";
        // The order of the stored keys is part of the expectation, not just their presence.
        EXPECT_EQ(keys, "id kind path bypass params key_track key_track_id slot_b active_slot ");
        EXPECT_EQ(c[0].get("params")->as_array().size(), rows.at(kind)) << kind;
        json::Value rest = c[0];
        // The id differs from run to run and the parameters are covered elsewhere. Each removal
        // moves the last key into the gap: dropping "id" brings active_slot to the front, then
        // dropping "params" puts slot_b after bypass. The text expected below depends on that
        // order, so swapping these two lines would break it.
        rest.as_object().remove("id");
        rest.as_object().remove("params");
        // A convolver added without a path gets the built-in room, a plugin keeps the path it was
        // given, and the other kinds store an empty one.
        const std::string path = std::string(kind) == "convolver" ? "builtin:room"
                                 : std::string(kind) == "vst3"    ? "C:\\VST3\\Synth.vst3"
                                                                  : "";
        EXPECT_EQ(json::to_compact(rest), R"({"active_slot":"a","kind":")" + std::string(kind) + R"(","path":)" +
                                              jstr(path) + R"(,"bypass":false,"slot_b":null,"key_track":"","key_track_id":0})")
            << kind;
    }
    // The song was reset between the two adds, so differing digits show that the suffix does not
    // simply follow from the state of the song.
    EXPECT_NE(seen[0], seen[1]);
    // Defaults, in table order.
    song(kSong);
    add("Voix", "delay");
    EXPECT_EQ(json::to_compact(*chain()[0].get("params")),
              R"([{"param":"time_ms","value":250.0},{"param":"feedback","value":0.35},{"param":"mix","value":0.35}])");
    const std::string eq = add("Voix", "eq");
    EXPECT_EQ(chain()[1].get("params")->as_array().size(), 49u);
    // Four values joined without separators: 5.0, 2.0, 12000.0 and 12.0. A new eq counts five
    // bands in use although rows for all eight are stored.
    EXPECT_EQ(param(eq, "band_count") + param(eq, "band_1_type") + param(eq, "band_4_freq") + param(eq, "band_7_slope"),
              "5.02.012000.012.0");
    const std::string comp = add("Voix", "compressor");
    EXPECT_EQ(param(comp, "threshold") + " " + param(comp, "detector_ms"), "-18.0 50.0");
    EXPECT_EQ(chain()[2].get("params")->as_array().size(), 11u);
}

TEST_F(InsertsTool, ValuesAreClampedAndSnappedUnknownNamesRefusedPlainOrWithHint) {
    // Feedback 1 stops at 0.95 and a time of -10 at 0.0. The name "mix" is given twice and the
    // later value, 0.7, is the one kept.
    const std::string d = add("Voix", "delay", R"(,"params":[["feedback",1],["time_ms",-10],["mix",0.5],["mix",0.7]])");
    EXPECT_EQ(param(d, "feedback") + " " + param(d, "time_ms") + " " + param(d, "mix"), "0.95 0.0 0.7");
    // One row per name, in table order and not in the order the edit gave them.
    EXPECT_EQ(json::to_compact(*chain()[0].get("params")),
              R"([{"param":"time_ms","value":0.0},{"param":"feedback","value":0.95},{"param":"mix","value":0.7}])");
    const std::string eq = add("Voix", "eq");
    // Slopes snap to 12 or 24 with the change at 18, so 17.9 gives 12 and 18 gives 24. The type
    // 2.7 loses its fraction and becomes 2, and an enabled value of 0.6 becomes 1. The names
    // bell_q and hp_hz are older spellings that land in the fields of band 2 and band 0.
    EXPECT_EQ(edit(R"("op":"configure","name":"Voix","id":")" + eq +
                   R"(","params":[["band_3_slope",17.9],["band_2_slope",18],["band_1_type",2.7],["bell_q",2],)"
                   R"(["band_0_enabled",0.6],["hp_hz",100]])"),
              kApplied);
    // The older name is translated and not stored beside the new one, hence "absent".
    EXPECT_EQ(param(eq, "band_3_slope") + " " + param(eq, "band_2_slope") + " " + param(eq, "band_1_type") + " " +
                  param(eq, "band_2_q") + " " + param(eq, "bell_q"),
              "12.0 24.0 2.0 2.0 absent");
    EXPECT_EQ(param(eq, "band_0_enabled") + " " + param(eq, "band_0_freq") + " " + param(eq, "band_0_slope"),
              "1.0 100.0 24.0");
    const std::string rev = add("Voix", "reverb");
    // A plugin's parameter names are taken as given, since there is no table to check them
    // against.
    const std::string vst = add("Voix", "vst3", R"(,"path":"/plug/x.vst3","params":[["Cutoff",0.25]])");
    EXPECT_EQ(param(vst, "Cutoff"), "0.25");

    // A single edit names just the unknown parameter; the batch that follows answers the same
    // mistake with the kind and its valid names.
    expect_refused(R"("op":"configure","name":"Voix","id":")" + rev + R"(","params":[["gain",1]])",
                   "inserts.unknown_parameter", R"({"param":"gain"})");
    // The first entry of this batch is valid, yet its mix of 0.1 must not reach the disk: one bad
    // entry refuses the whole batch.
    expect_refused(R"("op":"batch","edits":[{"name":"Voix","id":")" + d + R"(","params":[["mix",0.1]]},)"
                   R"({"name":"Voix","id":")" + rev + R"(","params":[["gain",1]]}])",
                   "inserts.parameter_hint",
                   R"({"param":"gain","kind":"reverb","valid":"size, damping, pre_delay_ms, width, mix, low_cut_hz"})");
    // Plugin values must lie within 0 to 1. Outside that range they are refused, where the
    // built-in kinds clamp.
    expect_refused(R"("op":"configure","name":"Voix","id":")" + vst + R"(","params":[["Cutoff",1.5]])",
                   "inserts.normalized_value", "{}");
    // Band 7 is the last one, so band_8_freq is the first name past the table.
    expect_refused(R"("op":"add","name":"Voix","kind":"eq","params":[["band_8_freq",100]])",
                   "inserts.unknown_parameter", R"({"param":"band_8_freq"})");
    expect_refused(R"("op":"configure","name":"Voix","id":"nope"})", "inserts.unknown", R"({"id":"nope"})");
    expect_refused(R"("op":"add","name":"Voix","kind":"EQ"})", "inserts.unknown_kind", R"({"kind":"EQ"})");
    expect_refused(R"("op":"add","name":"Voix","kind":"vst3"})", "inserts.path_required", "{}");
    expect_refused(R"("op":"add","name":"Nobody","kind":"eq"})", "session.track_unknown",
                   R"({"track":"Nobody","tracks":"Voix, Bass, Kick, Gel"})");
    expect_refused(R"("op":"add","name":"Gel","kind":"eq"})", "track.frozen", R"({"track":"Gel"})");
    // Even an empty chain on a track that has no inserts is refused while the track is frozen.
    expect_refused(R"("op":"chain","name":"Gel","inserts":[]})", "track.frozen", R"({"track":"Gel"})");

    // Both entries address the same insert and apply in order. The second mix, 0.2, replaces 0.1,
    // while the bypass of the first entry stays because the second does not mention it.
    EXPECT_EQ(edit(R"("op":"batch","edits":[{"name":"Voix","id":")" + d + R"(","params":[["mix",0.1]],"bypass":true},)"
                   R"({"name":"Voix","id":")" + d + R"(","params":[["mix",0.2]]}])"),
              kApplied);
    EXPECT_EQ(param(d, "mix") + " " + json::to_compact(*chain()[0].get("bypass")), "0.2 true");
    EXPECT_EQ(edit(R"("op":"batch","edits":[]})"), tool_harness::kUnchanged);
}

TEST_F(InsertsTool, PositionsMovesAndRemovals) {
    const std::string a = add("Voix", "eq"), b = add("Voix", "delay");
    const std::string c = add("Voix", "reverb", R"(,"position":0)");
    EXPECT_EQ(ids(), c + " " + a + " " + b);
    // Three inserts are present, so position 3 equals the length and appends.
    const std::string e = add("Voix", "limiter", R"(,"position":3)");
    EXPECT_EQ(ids(), c + " " + a + " " + b + " " + e);
    // With four inserts the valid positions for an add run from 0 to 4, which makes 5 the first
    // one refused.
    expect_refused(R"("op":"add","name":"Voix","kind":"eq","position":5})", "inserts.position", R"({"position":5})");
    expect_refused(R"("op":"add","name":"Voix","kind":"eq","position":-1})", "inserts.position", R"({"position":-1})");
    // The target counts positions after the insert has been taken out: from c a b e, moving c to 3
    // leaves a b e c.
    EXPECT_EQ(edit(R"("op":"move","name":"Voix","id":")" + c + R"(","to":3})"), kApplied);
    EXPECT_EQ(ids(), a + " " + b + " " + e + " " + c);
    EXPECT_EQ(edit(R"("op":"move","name":"Voix","id":")" + c + R"(","to":3})"), tool_harness::kUnchanged);
    // A move has one position fewer than an add, because the chain does not grow: with four
    // inserts, 3 is the last. The refusal reports the value as "position" although the edit calls
    // it "to".
    expect_refused(R"("op":"move","name":"Voix","id":")" + c + R"(","to":4})", "inserts.position", R"({"position":4})");
    // The smallest 64-bit integer has to come back unchanged in the answer, without wrapping or
    // turning into a floating-point number.
    expect_refused(R"("op":"move","name":"Voix","id":")" + c + R"(","to":-9223372036854775808})", "inserts.position",
                   R"({"position":-9223372036854775808})");
    EXPECT_EQ(edit(R"("op":"remove","name":"Voix","id":")" + b + R"("})"), kApplied);
    EXPECT_EQ(ids(), a + " " + e + " " + c);
    // The id was removed just above, so a second removal is refused and is not treated as an edit
    // without effect.
    expect_refused(R"("op":"remove","name":"Voix","id":")" + b + R"("})", "inserts.unknown", R"({"id":")" + b + R"("})");
}

TEST_F(InsertsTool, ANinthInsertIsRefusedAndNothingIsWritten) {
    // Eight inserts fill the chain; add() itself checks that each of them was accepted.
    for (int i = 0; i < 8; ++i) add("@master", i % 2 ? "delay" : "eq");
    EXPECT_EQ(chain(std::string::npos).size(), 8u);
    const std::string before = bytes();
    const std::string history = journal();
    // The count in the answer is the limit and not the size asked for; a chain of 3000 inserts
    // further down gets the same 8.
    EXPECT_EQ(edit(R"("op":"add","name":"@master","kind":"reverb"})"), refusal("inserts.too_many", R"({"count":8})"));
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(journal(), history);
}

TEST_F(InsertsTool, ImpulsesBuiltinFileAndConfinedPaths) {
    // Surrounding spaces are trimmed before the built-in name is looked up.
    const std::string conv = add("Voix", "convolver", R"(,"path":"  builtin:hall ")");
    EXPECT_EQ(json::to_compact(*chain()[0].get("path")), R"("builtin:hall")");
    const std::string eq = add("Voix", "eq");
    expect_refused(R"("op":"impulse","name":"Voix","id":")" + eq + R"(","path":"builtin:room"})", "inserts.impulse_kind",
                   "{}");
    // Built-in names are case-sensitive, and the refusal lists the known ones.
    expect_refused(R"("op":"impulse","name":"Voix","id":")" + conv + R"(","path":"builtin:Room"})",
                   "inserts.impulse_unknown",
                   R"({"path":"builtin:Room","known":"builtin:room, builtin:plate, builtin:hall"})");
    // A relative path may contain ".." as long as it stays inside the studio folder, and absolute
    // paths, with a leading slash or a drive letter, are accepted as they are. Each path is sent
    // with a trailing space to be trimmed. The empty one comes last because the check after the
    // loop expects it to fall back to the built-in room.
    for (const char* ok : {"irs/Grand Hall.wav", "irs/../hall.wav", "/home/me/irs/../big.wav", "C:\\\\IR\\\\big.wav", ""}) {
        EXPECT_EQ(edit(R"("op":"impulse","name":"Voix","id":")" + conv + R"(","path":")" + ok + R"( "})"), kApplied) << ok;
    }
    EXPECT_EQ(json::to_compact(*chain()[0].get("path")), R"("builtin:room")");
    // Relative paths are read from the studio folder and may not climb above it.
    expect_refused(R"("op":"impulse","name":"Voix","id":")" + conv + R"(","path":" ../../../etc/x.wav"})",
                   "inserts.impulse_path_invalid", R"({"path":"../../../etc/x.wav"})");
    // The JSON escape decodes to a control character, which is refused even though the path stays
    // inside the folder.
    expect_refused(R"("op":"impulse","name":"Voix","id":")" + conv + R"(","path":"irs/a\u0007.wav"})",
                   "inserts.impulse_path_invalid", R"({"path":"irs/a\u0007.wav"})");
    // Backslashes separate folders too: one step into irs, then two steps up, ends above the
    // studio folder.
    expect_refused(R"("op":"add","name":"Voix","kind":"convolver","path":"irs\\..\\..\\x.wav"})",
                   "inserts.impulse_path_invalid", R"({"path":"irs\\..\\..\\x.wav"})");
    expect_refused(R"("op":"chain","name":"Voix","inserts":[{"id":"c","kind":"convolver","path":"../x.wav"}]})",
                   "inserts.impulse_path_invalid", R"({"path":"../x.wav"})");
    // "chain" gets only that check: no trim, no built-in name rule.
    EXPECT_EQ(edit(R"("op":"chain","name":"Voix","inserts":[{"id":"c","kind":"convolver","path":" builtin:cave "}]})"),
              kApplied);
    EXPECT_EQ(json::to_compact(*chain()[0].get("path")), R"(" builtin:cave ")");
}

TEST_F(InsertsTool, SlotsAndKeyTracks) {
    const std::string c = add("Voix", "compressor", R"(,"params":[["ratio",2]],"key_track":"Kick")");
    // Kick is the third track, so its id is 3. Name and id are stored together and have to change
    // together.
    EXPECT_EQ(json::to_compact(*chain()[0].get("key_track")) + json::to_compact(*chain()[0].get("key_track_id")),
              R"("Kick"3)");
    // Addressing slot B for the first time fills it with a copy of A, including the key track.
    EXPECT_EQ(edit(R"("op":"slot","name":"Voix","id":")" + c + R"(","slot":"b"})"), kApplied);
    EXPECT_EQ(json::to_compact(*chain()[0].get("slot_b")),
              R"({"params":)" + json::to_compact(*chain()[0].get("params")) + R"(,"key_track":"Kick","key_track_id":3})");
    EXPECT_EQ(edit(R"("op":"configure","name":"Voix","id":")" + c + R"(","params":[["ratio",8]],"key_track":"Bass"})"),
              kApplied);
    // Configure writes to the addressed slot: B now has ratio 8 while A keeps 2.
    EXPECT_EQ(param(c, "ratio") + " " + param(c, "ratio", 0, true), "2.0 8.0");
    // Two ids printed side by side: 3 for Kick in slot A, then 2 for Bass in slot B.
    EXPECT_EQ(json::to_compact(*chain()[0].get("key_track_id")) + json::to_compact(*chain()[0].get("slot_b")->get("key_track_id")),
              "32");
    // The described session shows the addressed slot under the insert's own id.
    json::Value project = read_value("project");
    const json::Value& described = project.get("tracks")->as_array()[0].get("inserts")->as_array()[0];
    EXPECT_EQ(json::to_compact(*described.get("id")) + json::to_compact(*described.get("key_track_id")),
              jstr(c) + "2");
    EXPECT_EQ(edit(R"("op":"slot","name":"Voix","id":")" + c + R"(","slot":"a"})"), kApplied);
    // Going back to A leaves B as it was; the copy is made when B does not exist yet, not on every
    // switch.
    EXPECT_EQ(param(c, "ratio", 0, true), "8.0");
    // With A addressed, "copy" overwrites B with A's values, so B's ratio falls from 8 to 2.
    EXPECT_EQ(edit(R"("op":"slot","name":"Voix","id":")" + c + R"(","slot":"copy"})"), kApplied);
    EXPECT_EQ(param(c, "ratio", 0, true), "2.0");
    expect_refused(R"("op":"slot","name":"Voix","id":")" + c + R"(","slot":"B"})", "edit.unknown_action",
                   R"({"action":"B"})");
    expect_refused(R"("op":"configure","name":"Voix","id":")" + c + R"(","key_track":"Voix"})", "inserts.key_is_host",
                   R"({"track":"Voix"})");
    // The track "Nobody" does not exist either, but the answer is about the key. That pins the
    // order: the key is compared with the host before the track is looked up.
    expect_refused(R"("op":"add","name":"Nobody","kind":"eq","key_track":"Nobody"})", "inserts.key_is_host",
                   R"({"track":"Nobody"})");
    expect_refused(R"("op":"configure","name":"Voix","id":")" + c + R"(","key_track":"Ghost"})", "inserts.key_unknown",
                   R"({"track":"Ghost"})");
    // An empty name clears the key track and resets its id to 0 as well.
    EXPECT_EQ(edit(R"("op":"configure","name":"Voix","id":")" + c + R"(","key_track":""})"), kApplied);
    EXPECT_EQ(json::to_compact(*chain()[0].get("key_track")) + json::to_compact(*chain()[0].get("key_track_id")), R"(""0)");
    // A frozen track cannot take inserts but may still serve as a key for another chain.
    const std::string m = add("@master", "compressor", R"(,"key_track":"Gel")");
    EXPECT_EQ(json::to_compact(*chain(std::string::npos)[0].get("key_track_id")), "4");
    (void)m;
}

TEST_F(InsertsTool, BandEdits) {
    const std::string eq = add("Voix", "eq"), comp = add("Voix", "compressor");
    // Frequency 5 rises to 20 and gain 30 drops to 18. The type "bell" is stored as 4, and a
    // bell's slope is stored as 12 although 24 was asked for.
    EXPECT_EQ(edit(R"("op":"band","name":"Voix","id":")" + eq +
                   R"(","band":0,"band_type":"bell","enabled":true,"freq_hz":5,"gain_db":30,"q":2,"slope_db":24})"),
              kApplied);
    EXPECT_EQ(param(eq, "band_0_type") + " " + param(eq, "band_0_enabled") + " " + param(eq, "band_0_freq") + " " +
                  param(eq, "band_0_gain") + " " + param(eq, "band_0_q") + " " + param(eq, "band_0_slope"),
              "4.0 1.0 20.0 18.0 2.0 12.0");
    // A cut filter does keep the steeper slope, unlike the bell above.
    EXPECT_EQ(edit(R"("op":"band","name":"Voix","id":")" + eq + R"(","band":4,"band_type":"high_cut","slope_db":24})"),
              kApplied);
    EXPECT_EQ(param(eq, "band_4_slope"), "24.0");
    // Fields left out of a band edit keep their values: the frequency still reads 400 after the
    // band is switched off.
    EXPECT_EQ(edit(R"("op":"band","name":"Voix","id":")" + eq + R"(","band":2,"enabled":false})"), kApplied);
    EXPECT_EQ(param(eq, "band_2_enabled") + " " + param(eq, "band_2_freq"), "0.0 400.0");
    expect_refused(R"("op":"band","name":"Voix","id":")" + eq + R"(","band":8})", "inserts.band_unknown", R"({"band":8})");
    expect_refused(R"("op":"band","name":"Voix","id":")" + eq + R"(","band":-9223372036854775808})",
                   "inserts.band_unknown", R"({"band":-9223372036854775808})");
    // Both the band and its type are invalid here; the answer names the band, so that check comes
    // first.
    expect_refused(R"("op":"band","name":"Voix","id":")" + eq + R"(","band":9,"band_type":"peak"})",
                   "inserts.band_unknown", R"({"band":9})");
    expect_refused(R"("op":"band","name":"Voix","id":")" + eq + R"(","band":1,"band_type":"Bell"})",
                   "inserts.band_type_hint", R"({"kind":"Bell"})");
    // Band operations look for an eq with this id, so the id of a compressor is answered as
    // unknown even though that insert exists.
    for (const std::string& op : {std::string(R"("op":"band","band":1)"), std::string(R"("op":"bands_add")"),
                                  std::string(R"("op":"bands_remove","band":1)")})
        expect_refused(op + R"(,"name":"Voix","id":")" + comp + R"("})", "inserts.unknown", R"({"id":")" + comp + R"("})");
    // A new eq has five bands, 0 to 4, so the added one is band 5 and it starts enabled.
    EXPECT_EQ(edit(R"("op":"bands_add","name":"Voix","id":")" + eq + R"("})"), kApplied);
    EXPECT_EQ(param(eq, "band_count") + " " + param(eq, "band_5_enabled"), "6.0 1.0");
    EXPECT_EQ(edit(R"("op":"bands_remove","name":"Voix","id":")" + eq + R"(","band":1})"), kApplied);
    EXPECT_EQ(param(eq, "band_count") + " " + param(eq, "band_1_enabled"), "5.0 0.0");
    // Removing a band that is not there counts as no change, whereas the "band" operation refuses
    // such a number.
    EXPECT_EQ(edit(R"("op":"bands_remove","name":"Voix","id":")" + eq + R"(","band":9223372036854775807})"),
              tool_harness::kUnchanged);
    // Slot B is the one changed while it is addressed.
    EXPECT_EQ(edit(R"("op":"slot","name":"Voix","id":")" + eq + R"(","slot":"b"})"), kApplied);
    EXPECT_EQ(edit(R"("op":"bands_add","name":"Voix","id":")" + eq + R"("})"), kApplied);
    // B was copied with five bands and then got a sixth; A stays at five.
    EXPECT_EQ(param(eq, "band_count") + " " + param(eq, "band_count", 0, true), "5.0 6.0");
}

TEST_F(InsertsTool, LegacyFieldsBecomeInsertsOnTheNextEdit) {
    // Older songs keep a few effect settings directly on the track. Here they cover a high-pass,
    // one eq bell and a compressor threshold, next to a delay whose parameter list is empty.
    song(R"({"tracks":[{"name":"Voix","highpass_hz":80,"eq_hz":1000,"eq_gain_db":-3,"comp_threshold_db":-20,)"
         R"("inserts":[{"id":"d1","kind":"delay","params":[]}]}]})");
    // The views show the same chain before any edit.
    json::Value info = read_value("info");
    std::string before;
    for (const json::Value& i : info.get("tracks")->as_array()[0].get("inserts")->as_array())
        before += i.get("id")->as_string() + " ";
    EXPECT_EQ(before, "legacy-eq legacy-compressor d1 ");
    // A refused edit converts nothing on disk.
    expect_refused(R"("op":"configure","name":"Voix","id":"d1","params":[["wet",1]]})", "inserts.unknown_parameter",
                   R"({"param":"wet"})");
    EXPECT_EQ(edit(R"("op":"configure","name":"Voix","id":"d1","params":[["mix",1]]})"), kApplied);
    // The converted inserts come before the stored ones and use fixed ids, the same ones the view
    // showed before the edit.
    EXPECT_EQ(ids(), "legacy-eq legacy-compressor d1");
    const json::Value stored = chain()[0];
    std::string keys;
    for (const auto& [k, v] : stored.as_object()) keys += k + " ";
    // Converted inserts are written with the same keys in the same order as added ones.
    EXPECT_EQ(keys, "id kind path bypass params key_track key_track_id slot_b active_slot ");
    // The high-pass at 80 Hz becomes band 0, switched on with a slope of 24.
    EXPECT_EQ(param("legacy-eq", "band_0_enabled") + param("legacy-eq", "band_0_freq") + param("legacy-eq", "band_0_slope"),
              "1.080.024.0");
    // The single old bell goes to band 2 with a q of 1.
    EXPECT_EQ(param("legacy-eq", "band_2_freq") + " " + param("legacy-eq", "band_2_gain") + " " +
                  param("legacy-eq", "band_2_q"),
              "1000.0 -3.0 1.0");
    // Just the threshold comes from the song; ratio, attack and release are values the conversion
    // supplies.
    EXPECT_EQ(param("legacy-compressor", "threshold") + " " + param("legacy-compressor", "ratio") + " " +
                  param("legacy-compressor", "attack") + " " + param("legacy-compressor", "release"),
              "-20.0 3.0 50.0 50.0");
    json::Value doc = session();
    const json::Value& t = track(doc, 0);
    // The old fields are set to zero and not deleted. Were they left at their values, the next
    // read or edit would convert them again and put a second pair in front.
    EXPECT_EQ(json::to_compact(*t.get("highpass_hz")) + json::to_compact(*t.get("eq_hz")) +
                  json::to_compact(*t.get("eq_gain_db")) + json::to_compact(*t.get("comp_threshold_db")),
              "0.00.00.00.0");
    // Views and edits now agree, with no second conversion.
    json::Value project = read_value("project");
    std::string described;
    for (const json::Value& i : project.get("tracks")->as_array()[0].get("inserts")->as_array())
        described += i.get("id")->as_string() + " ";
    EXPECT_EQ(described, "legacy-eq legacy-compressor d1 ");
}

TEST_F(InsertsTool, OldEqNamesAreStoredAsBands) {
    song(R"({"tracks":[{"name":"Voix","inserts":[{"id":"e","kind":"eq","params":[{"param":"lp_hz","value":9000}]}]}]})");
    // The edit touches only the bypass, yet the whole insert is stored in the current form: all 49
    // rows, with lp_hz turned into the frequency of band 4 and that band switched on.
    EXPECT_EQ(edit(R"("op":"configure","name":"Voix","id":"e","bypass":true})"), kApplied);
    EXPECT_EQ(chain()[0].get("params")->as_array().size(), 49u);
    EXPECT_EQ(param("e", "band_4_freq") + param("e", "band_4_enabled") + param("e", "lp_hz"), "9000.01.0absent");
}

TEST_F(InsertsTool, ChainStoresGivenInsertsWithValuesInRange) {
    // The legacy fields and the "old" insert are there to be replaced by the chain given below.
    song(R"({"tracks":[{"name":"Voix","highpass_hz":80,"comp_threshold_db":-12,"inserts":[{"id":"old","kind":"eq"}]}]})");
    const std::string given =
        R"([{"id":"d","kind":"delay","params":[{"param":"feedback","value":1.4},{"param":"time_ms","value":-20},)"
        R"({"param":"mix","value":"x"},{"param":"echo","value":3}],"extra":1},)"
        R"({"id":"e","kind":"eq","params":[{"param":"hp_hz","value":0},{"param":"band_1_freq","value":0}],)"
        R"("slot_b":{"params":[{"param":"band_2_gain","value":-40}]}},{"kind":"reverb"}])";
    EXPECT_EQ(edit(R"("op":"chain","name":"Voix","inserts":)" + given + "}"), kApplied);
    // Known numeric values are clamped in both slots: feedback 1.4 to 0.95, time -20 to 0,
    // frequency 0 to 20, gain -40 to -18. Everything else stays as given: text values, unknown or
    // older names, extra keys and a missing id. No defaults are filled in.
    EXPECT_EQ(json::to_compact(json::Value(chain())),
              R"([{"id":"d","kind":"delay","params":[{"param":"feedback","value":0.95},{"param":"time_ms","value":0.0},)"
              R"({"param":"mix","value":"x"},{"param":"echo","value":3}],"extra":1},)"
              R"({"id":"e","kind":"eq","params":[{"param":"hp_hz","value":0},{"param":"band_1_freq","value":20.0}],)"
              R"("slot_b":{"params":[{"param":"band_2_gain","value":-18.0}]}},{"kind":"reverb"}])");
    // The given chain replaced the legacy inserts: no read puts them back in front.
    json::Value doc = session();
    EXPECT_EQ(json::to_compact(*track(doc, 0).get("highpass_hz")) + json::to_compact(*track(doc, 0).get("comp_threshold_db")),
              "0.00.0");
    std::string described;
    const json::Value project = read_value("project");
    for (const json::Value& i : project.get("tracks")->as_array()[0].get("inserts")->as_array())
        described += json::to_compact(*i.get("id")) + " ";
    // The read shows an empty id for the reverb, which was given without one.
    EXPECT_EQ(described, R"("d" "e" "" )");
    EXPECT_EQ(edit(R"("op":"configure","name":"Voix","id":"d","bypass":true})"), kApplied);
    // The trailing space is the third insert, whose id is empty.
    EXPECT_EQ(ids(), "d e ");

    // Unlike the built-in kinds, plugin values out of range refuse the whole chain here as well.
    expect_refused(R"("op":"chain","name":"Voix","inserts":[{"id":"v","kind":"vst3","path":"/p.vst3",)"
                   R"("params":[{"param":"cut","value":2}]}]})",
                   "inserts.normalized_value", "{}");
    expect_refused(R"("op":"chain","name":"Voix","inserts":[{"id":"v","kind":"vst3","path":""}]})",
                   "inserts.path_required", "{}");
    expect_refused(R"("op":"chain","name":"Voix","inserts":[{"id":"a","kind":"eq"},{"id":"a","kind":"eq"}]})",
                   "inserts.duplicate_id", "{}");
    std::string many = "[";
    // Each entry also has an unknown kind, but the answer is about the number of inserts, so the
    // length is checked before the entries themselves.
    for (int i = 0; i < 3000; ++i) many += std::string(i ? "," : "") + R"({"kind":"nope"})";
    expect_refused(R"("op":"chain","name":"@master","inserts":)" + many + "]}", "inserts.too_many", R"({"count":8})");
    // Appending keeps what is there, legacy inserts first.
    song(R"({"tracks":[{"name":"Voix","highpass_hz":80,"inserts":[{"id":"old","kind":"eq"}]}]})");
    EXPECT_EQ(edit(R"("op":"chain","name":"Voix","append":true,"inserts":[{"id":"new","kind":"limiter"}]})"), kApplied);
    EXPECT_EQ(ids(), "legacy-eq old new");
}

TEST_F(InsertsTool, InstrumentSettings) {
    // Setting just a preset also leaves an empty parameter object on the track.
    EXPECT_EQ(edit(R"("op":"instrument","name":"Bass","preset":"warm.vstpreset"})"), kApplied);
    json::Value doc = session();
    EXPECT_EQ(json::to_compact(*track(doc, 1).get("instrument_preset")) +
                  json::to_compact(*track(doc, 1).get("instrument_params")),
              R"("warm.vstpreset"{})");
    // A repeated name keeps its last value, so cutoff is 0.7. The value 2 is stored as given; the
    // 0 to 1 range of plugin inserts is not applied here.
    EXPECT_EQ(edit(R"("op":"instrument","name":"Bass","params":[["cutoff",0.5],["res",2],["cutoff",0.7]]})"), kApplied);
    // The document is a snapshot, so it has to be read again after each edit.
    doc = session();
    EXPECT_EQ(json::to_compact(*track(doc, 1).get("instrument_params")), R"({"cutoff":0.7,"res":2.0})");
    // The preset set before the refusal is not kept either.
    expect_refused(R"("op":"instrument","name":"Bass","preset":"cold","params":[["",1]]})",
                   "session.instrument_param_invalid", R"({"param":""})");
    // The master has inserts but no instrument, so here its name is treated as an unknown track.
    expect_refused(R"("op":"instrument","name":"@master"})", "session.track_unknown",
                   R"({"track":"@master","tracks":"Voix, Bass, Kick, Gel"})");
}

TEST_F(InsertsTool, DamagedChainsReadWithDefaults) {
    // Wrong types in many places: text or an object where a list belongs, entries that are not
    // objects, a text for slot B while B is marked active, and band counts that are text or far
    // out of range.
    song(R"({"tracks":[{"name":"Voix","inserts":"junk","eq_hz":"x"},{"name":"Bass","inserts":[7,null,)"
         R"({"id":"e","kind":"eq","params":{"a":1},"slot_b":"b","active_slot":"b"},)"
         R"({"id":"f","kind":"eq","params":[5,{"param":"band_count","value":"lots"},{"param":"band_count","value":1e300}]},)"
         R"({"id":"g","kind":"eq","params":[{"param":"band_count","value":-1e300}],"slot_b":{"params":9}}]}],)"
         R"("master_inserts":{"x":1}})");
    // Only the presence of a detail matters here; the damaged values must not stop the reads.
    EXPECT_NE(read("info"), "no detail");
    EXPECT_NE(read("project"), "no detail");
    EXPECT_EQ(edit(R"("op":"bands_add","name":"Bass","id":"e"})"), kApplied);
    // The unusable parameter object is replaced by defaults, so five bands become six. Slot B is
    // marked active but is not an object, so the edit lands in slot A.
    EXPECT_EQ(param("e", "band_count", 1), "6.0");
    EXPECT_EQ(edit(R"("op":"bands_add","name":"Bass","id":"f"})"), kApplied);  // a text count reads as 5
    EXPECT_EQ(param("f", "band_count", 1), "6.0");
    EXPECT_EQ(edit(R"("op":"slot","name":"Bass","id":"g","slot":"b"})"), kApplied);
    EXPECT_EQ(edit(R"("op":"bands_remove","name":"Bass","id":"g","band":0})"), kApplied);
    // Slot B's unusable list reads as defaults, so removing a band takes its count from 5 to 4.
    // Slot A was not addressed and keeps its odd value untouched.
    EXPECT_EQ(param("g", "band_count", 1, true) + " " + param("g", "band_count", 1), "4.0 -1e300");
    // The answer contains a generated id, so just its first 13 characters, up to the start of
    // "true", are compared.
    EXPECT_EQ(edit(R"("op":"add","name":"Voix","kind":"eq"})").substr(0, 13), R"({"changed":tr)");
    // The text in place of a chain gives way to a proper list holding the new insert alone; the
    // text in eq_hz produces no legacy insert.
    EXPECT_EQ(chain().size(), 1u);
    EXPECT_EQ(edit(R"("op":"remove","name":"@master","id":"x"})"), refusal("inserts.unknown", R"({"id":"x"})"));
}

TEST_F(InsertsTool, EditsTypedToServeShowInSessionAndReads) {
    // Four requests, one per line, go to a single process: two edits, then two reads that have to
    // see them.
    const std::string input = request(studio_, edit_of(R"("op":"add","name":"Voix","kind":"delay","params":[["mix",3]]})")) +
                              "\n" + request(studio_, edit_of(R"("op":"add","name":"@master","kind":"limiter"})")) +
                              "\n" + request(studio_, R"({"family":"read","what":"info"})") + "\n" +
                              request(studio_, R"({"family":"read","what":"project"})") + "\n";
    ToolRun r = run(input, "--serve");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<json::Value> answers;
    std::size_t at = 0;
    while (at < r.out.size()) {
        const std::size_t nl = r.out.find('\n', at);
        json::Value line = parsed(r.out.substr(at, nl - at));
        const json::Value* ok = line.get("ok");
        EXPECT_TRUE(ok) << r.out.substr(at, nl - at);
        // An empty object stands in for a failed answer so that the positions still line up; the
        // detail check below then stops the test before anything is dereferenced.
        answers.push_back(ok ? *ok : json::Value(json::Object{}));
        at = nl + 1;
    }
    ASSERT_EQ(answers.size(), 4u) << r.out;
    for (const json::Value& a : answers) ASSERT_TRUE(a.get("detail")) << r.out;
    const std::string delay = answers[0].get("detail")->get("id")->as_string();
    // Read from disk after the process has ended, with the mix of 3 clamped to 1.
    EXPECT_EQ(param(delay, "mix"), "1.0");
    const json::Value& info = *answers[2].get("detail");
    EXPECT_EQ(json::to_compact(*info.get("tracks")->as_array()[0].get("inserts")->as_array()[0].get("id")), jstr(delay));
    EXPECT_EQ(json::to_compact(*info.get("master_inserts")->as_array()[0].get("kind")), R"("limiter")");
    const json::Value& project = *answers[3].get("detail");
    const json::Value& d = project.get("tracks")->as_array()[0].get("inserts")->as_array()[0];
    // The edit gave just the mix; the read shows the full list with the other defaults.
    EXPECT_EQ(json::to_compact(*d.get("params")),
              R"([{"param":"time_ms","value":250.0},{"param":"feedback","value":0.35},{"param":"mix","value":1.0}])");
    EXPECT_EQ(project.get("master_inserts")->as_array().size(), 1u);
}

}  // namespace
