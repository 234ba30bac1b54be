// Track edits through the plevik tool, on fixture songs in temp folders.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bin/plevik/tests/tool_harness.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace fs = std::filesystem;

namespace {

using tool_harness::parsed;
using tool_harness::slurp;
using tool_harness::spit;
using tool_harness::ToolRun;

// These fixtures are read from the source tree and copied as text into the temp folder, so no edit
// touches the originals.
const fs::path kFixtures = fs::path(__FILE__).parent_path() / "fixtures" / "tracks";

json::Value fixture(std::string_view name) { return parsed(slurp(kFixtures / name)); }

// The reference points into doc, so doc must outlive it. Expected documents are built this way:
// load a fixture, change its tracks in place, then hand it to expect_session().
json::Array& tracks_of(json::Value& doc) { return doc.as_object()["tracks"].as_array(); }

// A mono 16-bit WAV file of the given length.
void write_wav(const fs::path& p, std::uint32_t frames, std::uint32_t rate) {
    // Appends the low bytes of v, lowest first, as WAV headers need: 16 as two bytes gives 10 00
    // in hex.
    auto le = [](std::string& s, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // One channel of 16 bits is 2 bytes a frame, so 96000 frames make 192000 bytes of data.
    const std::uint32_t data = frames * 2;
    std::string w = "RIFF";
    // The RIFF size counts what follows its own 8 bytes: 4 for "WAVE", 24 for the format chunk and
    // 8 for the data header make 36, plus the samples.
    le(w, 36 + data, 4);
    w += "WAVEfmt ";
    le(w, 16, 4);
    le(w, 1, 2);  // PCM
    le(w, 1, 2);  // mono
    le(w, rate, 4);
    // Bytes per second, then bytes per frame, then bits per sample; all three must agree with the
    // 2 bytes a frame used for the data size.
    le(w, rate * 2, 4);
    le(w, 2, 2);
    le(w, 16, 2);
    w += "data";
    le(w, data, 4);
    // The samples are silence; a reader that wants the length needs just the header and the right
    // amount of data.
    w.append(data, '\0');
    spit(p, w);
}

// The answer line for a refused edit. The kind is "session" whatever the key starts with, so
// "track.frozen" and "engine.request" go through here too. params is pasted in as JSON text, and
// its key order and spacing must match the tool's output exactly.
std::string refusal(std::string_view key, std::string_view params) {
    return std::string(R"({"changed":false,"refused":{"kind":"session","key":")") + std::string(key) +
           R"(","params":)" + std::string(params) + R"(},"detail":null})" + "\n";
}

// These two end in a newline, unlike the constants of the harness, because edit() returns stdout
// uncut.
const std::string kApplied = "{\"changed\":true,\"refused\":null,\"detail\":null}\n";
const std::string kUnchanged = "{\"changed\":false,\"refused\":null,\"detail\":null}\n";

class TracksTool : public tool_harness::ToolTest {
protected:
    void SetUp() override {
        // The base class sets root_, so it has to run before studio_ is built from it. The studio
        // folder itself comes into being with the first call of song().
        ToolTest::SetUp();
        studio_ = root_ / "song" / "studio";
    }

    // A fresh song holding this text as its session.json, with no history.
    void song(std::string_view text) {
        // Takes away whatever earlier edits or write_wav() left in the folder. Audio files must
        // therefore be written after song(), not before.
        fs::remove_all(studio_);
        spit(studio_ / "session.json", text);
    }
    void song_from(std::string_view fixture_name) { song(slurp(kFixtures / fixture_name)); }

    // Hides the harness function of the same name. op_fields is the inside of the edit object
    // without its braces, such as "op":"add","name":"Bass"; the family is already filled in.
    std::string request(std::string_view op_fields) const {
        std::string s = "{\"studio\":";
        json::append_escaped(s, studio_.string());
        s += ",\"edit\":{\"family\":\"tracks\",";
        s += op_fields;
        s += "}}";
        return s;
    }

    // One track edit in one-shot mode; its answer line.
    std::string edit(std::string_view op_fields) {
        // A refusal is an ordinary answer here: the tool exits with 0 and writes it to stdout. So
        // edit() serves both the applied and the refused cases, and a status other than 0 means
        // the request itself went wrong.
        ToolRun r = run(request(op_fields));
        EXPECT_EQ(r.status, 0) << op_fields << ": " << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    std::string session_bytes() const { return slurp(studio_ / "session.json"); }
    json::Value session() const { return parsed(session_bytes()); }

    // session.json holds exactly this document, as the store writes it.
    void expect_session(const json::Value& want, std::string_view what = "") const {
        // Compares bytes, not values, so the order of the keys counts as well as their content.
        // Many expected documents below exist to pin down that order.
        EXPECT_EQ(session_bytes(), json::to_pretty(want)) << what;
    }

    // The tracks as "A B:F C" (a folder after the colon).
    std::string layout() const {
        std::string out;
        json::Value doc = session();
        // Walks the tracks in file order. Each must have a "name", as the pointer is used
        // unchecked; "folder" may be absent, and then no colon is written.
        for (const json::Value& t : tracks_of(doc)) {
            if (!out.empty()) out += " ";
            out += t.get("name")->as_string();
            if (const json::Value* f = t.get("folder")) out += ":" + f->as_string();
        }
        return out;
    }

    // One track written compact, without its "takes" and "clips".
    std::string brief(std::string_view name) const {
        json::Value doc = session();
        for (const json::Value& t : tracks_of(doc)) {
            // The first track of that name wins.
            if (t.get("name")->as_string() != name) continue;
            json::Object out;
            // Keys are copied in the order of the track, so the text also shows where a new key
            // was put. "takes" and "clips" are left out to keep the expected texts short, which
            // means that brief() cannot see a change in them.
            for (const auto& [key, value] : t.as_object())
                if (key != "takes" && key != "clips") out.push_unique(key, value);
            return json::to_compact(json::Value(std::move(out)));
        }
        // Returned as text rather than as a failure, so that a probe can run before the track
        // exists. A case that adds "Bass" starts from "no track Bass".
        return "no track " + std::string(name);
    }

    // fields goes to edit(); key and params go to refusal(), params as JSON text.
    struct Refused {
        std::string fields;
        std::string key;
        std::string params;
    };
    // Each edit, on a fresh copy of the fixture, is refused and writes nothing.
    void expect_refused(std::string_view fixture_name, const std::vector<Refused>& cases) {
        for (const Refused& c : cases) {
            // The song is written anew for each case, so the cases do not depend on their order.
            song_from(fixture_name);
            const std::string before = session_bytes();
            EXPECT_EQ(edit(c.fields), refusal(c.key, c.params)) << c.fields;
            // Equal bytes show that the refusal came before the file was written, also where an
            // earlier field of the same edit was acceptable.
            EXPECT_EQ(session_bytes(), before) << c.fields;
        }
    }

    // An empty probe compares the order and folders of all tracks; a name compares the settings of
    // that one track.
    struct Applied {
        std::string fields;
        std::string probe;     // a track for brief(), or "" for layout()
        std::string expected;  // what the probe shows after the edit
    };
    // Each edit, on a fresh copy of the fixture, is applied and changes the
    // document; an expected text equal to the probe before means no change.
    void expect_applied(std::string_view fixture_name, const std::vector<Applied>& cases) {
        for (const Applied& c : cases) {
            song_from(fixture_name);
            const std::string before_bytes = session_bytes();
            // The probe is read before the edit as well, since the expected answer is worked out
            // from it.
            const std::string before = c.probe.empty() ? layout() : brief(c.probe);
            // A case does not say whether it changes the document. With the layout "X A:F B:F Y"
            // before and expected, the answer must be kUnchanged; with any other expected text it
            // must be kApplied. An edit whose effect the probe cannot show, such as one on
            // "clips", would be judged wrongly and needs expect_session() instead.
            const bool changes = before != c.expected;
            EXPECT_EQ(edit(c.fields), changes ? kApplied : kUnchanged) << c.fields;
            EXPECT_EQ(c.probe.empty() ? layout() : brief(c.probe), c.expected) << c.fields;
            // An edit without effect must leave the file as it was, down to the formatting.
            if (!changes) {
                EXPECT_EQ(session_bytes(), before_bytes) << c.fields;
            }
        }
    }

    fs::path studio_;
};


// --- master gain -----------------------------------------------------------

TEST_F(TracksTool, MasterGainIsClampedAndStoredAtTheEnd) {
    // The gain is held between -60 and 12 dB: 20 becomes 12.0 and -100 becomes -60.0. A whole
    // number such as 5 is stored as 5.0.
    for (const auto& [given, stored] : std::vector<std::pair<std::string, std::string>>{
             {"20", "12.0"}, {"-100", "-60.0"}, {"-3.5", "-3.5"}, {"5", "5.0"}, {"12", "12.0"}}) {
        song_from("routing.json");
        EXPECT_EQ(edit(R"("op":"master_gain","gain_db":)" + given), kApplied) << given;
        json::Value want = fixture("routing.json");
        // The fixture has no such key yet, so set() puts it at the end, where the tool must put it
        // too.
        want.as_object().set("master_gain_db", parsed(stored));
        expect_session(want, given);
    }
    // When the key exists it keeps its place, here in front of "bpm".
    song(R"({"master_gain_db":0.0,"bpm":120,"tracks":[]})");
    EXPECT_EQ(edit(R"("op":"master_gain","gain_db":-6)"), kApplied);
    expect_session(parsed(R"({"master_gain_db":-6.0,"bpm":120,"tracks":[]})"));
    // The edit before wrote -6 as -6.0, so giving -6.0 finds the same value and changes nothing.
    EXPECT_EQ(edit(R"("op":"master_gain","gain_db":-6.0)"), kUnchanged);
}

// --- add -------------------------------------------------------------------

constexpr std::string_view kNewBass =
    R"({"name":"Bass","mute":false,"solo":false,"gain_db":0.0,"pan":0.0,"highpass_hz":0.0,"lowpass_hz":0.0,)"
    R"("eq_hz":0.0,"eq_gain_db":0.0,"eq_q":1.0,"comp_threshold_db":0.0,"comp_ratio":3.0,"input":1,"channel":0,)"
    R"("takes":[],"clips":[],"color":"","inserts":[],"kind":"audio","channels":1,"instrument":"builtin",)"
    R"("midi_clips":[],"instrument_params":{},"instrument_preset":""})";

TEST_F(TracksTool, AddWritesTheWholeNewTrackInItsKeyOrder) {
    // A song without a "tracks" key is accepted, and the first added track creates the list.
    song(R"({"bpm":120})");
    EXPECT_EQ(edit(R"("op":"add","name":"Bass")"), kApplied);
    expect_session(parsed(std::string(R"({"bpm":120,"tracks":[)") + std::string(kNewBass) + "]}"));

    song_from("routing.json");
    EXPECT_EQ(edit(R"("op":"add","name":"Bass")"), kApplied);
    json::Value want = fixture("routing.json");
    // With tracks present the new one goes to the end, and the others stay as they are.
    tracks_of(want).push_back(parsed(kNewBass));
    expect_session(want);
}

TEST_F(TracksTool, AddLaysOutChannelsAndInputByKind) {
    // Turns kNewBass into the text brief() gives for another input, kind and channel count. Each
    // find() must hit: with no match it returns npos, and erase() or replace() then throws.
    auto layout_of = [](std::string_view input, std::string_view kind, std::string_view channels) {
        std::string s(kNewBass);
        // 22 is the length of the two keys together, 11 characters each. They go because brief()
        // leaves them out.
        s.erase(s.find(R"("takes":[],"clips":[],)"), 22);
        // The counts 9, 14 and 12 are the lengths of the three texts searched for; a change of a
        // default in kNewBass needs a change here as well.
        s.replace(s.find(R"("input":1)"), 9, std::string(R"("input":)") + std::string(input));
        s.replace(s.find(R"("kind":"audio")"), 14, std::string(R"("kind":")") + std::string(kind) + "\"");
        s.replace(s.find(R"("channels":1)"), 12, std::string(R"("channels":)") + std::string(channels));
        return s;
    };
    // A mono audio track takes an input from 1 to 16. Here 17, 0 and -4 all become 1, with no
    // refusal. A stereo track gets input 0 whatever was asked, so 5 is dropped. The kind overrules
    // the given channels: a bus becomes 2 even when asked for 1, and an instrument becomes 1 even
    // when asked for 2, both with input 0.
    expect_applied("routing.json", {
        {R"("op":"add","name":"Bass","channels":1,"input":16)", "Bass", layout_of("16", "audio", "1")},
        {R"("op":"add","name":"Bass","input":17)", "Bass", layout_of("1", "audio", "1")},
        {R"("op":"add","name":"Bass","input":0)", "Bass", layout_of("1", "audio", "1")},
        {R"("op":"add","name":"Bass","input":-4)", "Bass", layout_of("1", "audio", "1")},
        {R"("op":"add","name":"Bass","channels":2,"input":5)", "Bass", layout_of("0", "audio", "2")},
        {R"("op":"add","name":"Bass","kind":"bus","channels":1)", "Bass", layout_of("0", "bus", "2")},
        {R"("op":"add","name":"Bass","kind":"instrument","channels":2,"input":4)", "Bass",
         layout_of("0", "instrument", "1")},
    });
}

TEST_F(TracksTool, AddRefusalsInTheirOrder) {
    // Several cases carry more than one mistake, and the key shows which check comes first: the
    // form of the name, then whether it is taken, then the kind, then the channels. "A" with the
    // kind "Audio" and 3 channels is refused as an existing track. Kinds are matched by exact
    // case. A bus with 3 channels is refused although 1 would have been overruled. The take's file
    // must stay inside the song folder, so both "../" and an absolute path are turned down.
    expect_refused("routing.json", {
        {R"("op":"add","name":"")", "session.invalid_name", R"({"what":"track","name":""})"},
        {R"("op":"add","name":" Bass","kind":"Audio")", "session.invalid_name", R"({"what":"track","name":" Bass"})"},
        {R"("op":"add","name":"A","kind":"Audio","channels":3)", "session.track_exists", R"({"track":"A"})"},
        {R"("op":"add","name":"Bass","kind":"Audio","channels":3)", "session.track_kind_invalid",
         R"({"kind":"Audio","known":"audio, instrument, bus"})"},
        {R"("op":"add","name":"Bass","kind":"bus","channels":3)", "session.track_channels_invalid",
         R"({"channels":3})"},
        {R"("op":"add","name":"Bass","channels":0)", "session.track_channels_invalid", R"({"channels":0})"},
        {R"("op":"add","name":"Bass","take":{"file":"../autre/x.wav","date":"d","duration_s":1})",
         "track.file_outside_song", R"({"track":"Bass","file":"../autre/x.wav"})"},
        {R"("op":"add","name":"Bass","take":{"file":"/tmp/x.wav","date":"d","duration_s":1})",
         "track.file_outside_song", R"({"track":"Bass","file":"/tmp/x.wav"})"},
    });
}

TEST_F(TracksTool, AddWithAnImportedTake) {
    // take is the request; takes and clips are the two lists the new track must hold afterwards.
    struct TakeCase {
        std::string take;
        std::string takes;
        std::string clips;
    };
    // A bar lasts 2 s here, so start_bar is position_s / 2 + 1. For 1.23456 that is 1.61728,
    // stored as 1.6173, while the clip keeps the position in full. Without a position the take
    // starts at bar 1.0. A take of 0.005 s is recorded but gets no clip. A position of -1 gives
    // bar 0.5 in the take, yet the clip is moved up to 0.0.
    for (const TakeCase& c : std::vector<TakeCase>{
             // bar 3 at 120 BPM in 4/4 starts at 4 s
             {R"({"file":"pistes/Bass/prise_01.wav","date":"2024-05-01","duration_s":2.5,"position_s":4.0,"analysis":{"peak":0.5}})",
              R"([{"file":"pistes/Bass/prise_01.wav","start_bar":3.0,"date":"2024-05-01","latency_samples":0,"analysis":{"peak":0.5},"engine":""}])",
              R"([{"take":0,"position_s":4.0,"start_s":0.0,"duration_s":2.5,"gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0,"name":"","normalization_lufs":null}])"},
             {R"({"file":"b.wav","date":"d","duration_s":1.0,"position_s":1.23456})",
              R"([{"file":"b.wav","start_bar":1.6173,"date":"d","latency_samples":0,"analysis":{},"engine":""}])",
              R"([{"take":0,"position_s":1.23456,"start_s":0.0,"duration_s":1.0,"gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0,"name":"","normalization_lufs":null}])"},
             {R"({"file":"b.wav","date":"d","duration_s":0.005})",
              R"([{"file":"b.wav","start_bar":1.0,"date":"d","latency_samples":0,"analysis":{},"engine":""}])", "[]"},
             {R"({"file":"b.wav","date":"d","duration_s":2,"position_s":-1})",
              R"([{"file":"b.wav","start_bar":0.5,"date":"d","latency_samples":0,"analysis":{},"engine":""}])",
              R"([{"take":0,"position_s":0.0,"start_s":0.0,"duration_s":2.0,"gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0,"name":"","normalization_lufs":null}])"},
         }) {
        // The tempo has to be 120 for the bars above to hold.
        song(R"({"bpm":120,"tracks":[]})");
        EXPECT_EQ(edit(R"("op":"add","name":"Bass","take":)" + c.take), kApplied) << c.take;
        json::Value track = parsed(kNewBass);
        // set() on keys that kNewBass already has keeps their places, so the order of the new
        // track stays the same with or without a take.
        track.as_object().set("takes", parsed(c.takes));
        track.as_object().set("clips", parsed(c.clips));
        json::Value want = parsed(R"({"bpm":120,"tracks":[]})");
        tracks_of(want).push_back(track);
        expect_session(want, c.take);
    }
}

// --- configure -------------------------------------------------------------

constexpr std::string_view kVoix =
    R"({"name":"Voix","mute":false,"gain_db":0.0,"pan":0.0,"input":2,"channel":0,"color":"","kind":"audio",)"
    R"("channels":1,"midi_clips":[],"output":"Bus"})";

// kVoix with each text replaced in turn.
std::string voix(std::initializer_list<std::pair<std::string_view, std::string_view>> changes) {
    // Each search runs on the text as changed so far and replaces its first match. A text that is
    // not found makes replace() throw, so a change of kVoix shows up at once.
    std::string s(kVoix);
    for (const auto& [from, to] : changes) s.replace(s.find(from), from.size(), to);
    return s;
}

TEST_F(TracksTool, ConfigureSettingsAndChannelRules) {
    // Three requests below must end in this same state: input 0, channels 2, and channels 2 with
    // the kind named. Stereo and input 0 go together, whichever of them is given.
    const std::string stereo = voix({{R"("input":2)", R"("input":0)"}, {R"("channels":1)", R"("channels":2)"}});
    // The gain of -3 is stored as -3.0. Gel has no "pan" before the edit, so that key is appended
    // after "color".
    const std::string gel =
        R"({"name":"Gel","kind":"audio","gain_db":-3.0,"mute":true,"channels":1,"input":1,"frozen":true,)"
        R"("freeze_file":"gel.wav","color":"track-2","pan":0.5})";
    // pan is held between -1 and 1, so 3 becomes 1.0 and -2.5 becomes -1.0. An input with another
    // input_right makes an explicit stereo pair, while input_right 0 means no pair and is not
    // stored. Without an input, input_right is ignored. Changing the kind adjusts the channels and
    // input too: Keys as an instrument gets 1 and 0 although 2 channels were asked for. As a bus
    // it keeps the 1 channel given, where "add" would write 2. A bus or an instrument ends with
    // input 0 whatever input is sent.
    expect_applied("studio.json", {
        {R"("op":"configure","name":"Voix","gain_db":6,"mute":true,"solo":true)", "Voix",
         voix({{R"("mute":false,"gain_db":0.0)", R"("mute":true,"gain_db":6.0)"},
               {R"("output":"Bus")", R"("output":"Bus","solo":true)"}})},
        {R"("op":"configure","name":"Voix","pan":3)", "Voix", voix({{R"("pan":0.0)", R"("pan":1.0)"}})},
        {R"("op":"configure","name":"Voix","pan":-2.5)", "Voix", voix({{R"("pan":0.0)", R"("pan":-1.0)"}})},
        {R"("op":"configure","name":"Voix","input":0)", "Voix", stereo},
        {R"("op":"configure","name":"Voix","input":3,"input_right":4)", "Voix",
         voix({{R"("input":2)", R"("input":3)"}, {R"("channels":1)", R"("channels":2)"},
               {R"("output":"Bus")", R"("output":"Bus","input_right":4)"}})},
        {R"("op":"configure","name":"Voix","input":5,"input_right":0)", "Voix", voix({{R"("input":2)", R"("input":5)"}})},
        {R"("op":"configure","name":"Voix","color":"track-8","channel":2)", "Voix",
         voix({{R"("channel":0,"color":"")", R"("channel":2,"color":"track-8")"}})},
        {R"("op":"configure","name":"Voix","channels":2)", "Voix", stereo},
        {R"("op":"configure","name":"Voix","kind":"audio","channels":2)", "Voix", stereo},
        {R"("op":"configure","name":"Voix","input_right":4)", "Voix", std::string(kVoix)},
        {R"("op":"configure","name":"Gtr","kind":"bus")", "Gtr",
         R"({"name":"Gtr","gain_db":0.0,"pan":0.3,"input":0,"channel":0,"channels":2,"kind":"bus","folder":"Cordes","color":"track-3","sends":[{"target":"Bus","level_db":-3.0}]})"},
        {R"("op":"configure","name":"Keys","kind":"instrument","channels":2)", "Keys",
         R"({"name":"Keys","output":"Gtr","folder":"Cordes","color":"track-4","channels":1,"input":0,"kind":"instrument"})"},
        {R"("op":"configure","name":"Keys","kind":"bus","channels":1)", "Keys",
         R"({"name":"Keys","output":"Gtr","folder":"Cordes","color":"track-4","channels":1,"input":0,"kind":"bus"})"},
        {R"("op":"configure","name":"Keys","kind":"audio")", "Keys",
         R"({"name":"Keys","output":"Gtr","folder":"Cordes","color":"track-4","channels":1,"input":3,"kind":"audio"})"},
        {R"("op":"configure","name":"Bus","input":7,"input_right":8)", "Bus",
         R"({"name":"Bus","kind":"bus","channels":2,"input":0,"gain_db":0.0})"},
        {R"("op":"configure","name":"Piano","input":4)", "Piano",
         R"({"name":"Piano","kind":"instrument","channels":1,"input":0,"midi_clips":[{"notes":[]}]})"},
        // a frozen track still takes the mixer settings
        {R"("op":"configure","name":"Gel","gain_db":-3,"mute":true,"pan":0.5,"input_right":2)", "Gel", gel},
    });
}

TEST_F(TracksTool, ConfigureAppendsMissingKeysInStepOrder) {
    song_from("studio.json");
    // The request names the fields in another order than the expected track shows them. Keys that
    // exist, such as "input" and "channels", stay where they are; the new ones follow as mute,
    // solo, gain_db, pan and input_right, whatever the order of the request.
    EXPECT_EQ(edit(R"("op":"configure","name":"Keys","pan":-0.25,"gain_db":1.5,"solo":false,"mute":true,"input":4,"input_right":5)"),
              kApplied);
    json::Value want = fixture("studio.json");
    // Index 2 is Keys; the fixture's order is Voix, Gtr, Keys, Piano, Bus, Gel. The pair 4 and 5
    // turns the track to 2 channels.
    tracks_of(want)[2] = parsed(
        R"({"name":"Keys","output":"Gtr","folder":"Cordes","color":"track-4","channels":2,"input":4,)"
        R"("mute":true,"solo":false,"gain_db":1.5,"pan":-0.25,"input_right":5})");
    expect_session(want);
    // An input alone undoes the explicit pair.
    EXPECT_EQ(edit(R"("op":"configure","name":"Keys","input":6)"), kApplied);
    // The channel count falls back to 1 and "input_right" is removed, not set to 0. It was the
    // last key, so no other key moves.
    EXPECT_EQ(brief("Keys"),
              R"({"name":"Keys","output":"Gtr","folder":"Cordes","color":"track-4","channels":1,"input":6,)"
              R"("mute":true,"solo":false,"gain_db":1.5,"pan":-0.25})");
}

TEST_F(TracksTool, ConfigureRefusesAsAWhole) {
    // One bad field refuses the edit with all its good ones: "mute":true next to a bad kind is not
    // written. On the frozen Gel a colour, a take or a folder is refused, and takes the allowed
    // gain down with it. Unlike "add", which turns input 17 into 1, configure refuses it. Both
    // sides of a pair must differ. Takes count from 1, so with 3 takes 0 and 4 are both unknown.
    // The folder name is trimmed before it is checked, hence "x!" in the answer. Voix cannot
    // become an instrument, nor Piano an audio track.
    expect_refused("studio.json", {
        {R"("op":"configure","name":"Nope","mute":true)", "session.track_unknown",
         R"({"track":"Nope","tracks":"Voix, Gtr, Keys, Piano, Bus, Gel"})"},
        {R"("op":"configure","name":"Gel","gain_db":-3,"color":"")", "track.frozen", R"({"track":"Gel"})"},
        {R"("op":"configure","name":"Gel","take":1)", "track.frozen", R"({"track":"Gel"})"},
        {R"("op":"configure","name":"Gel","folder":"")", "track.frozen", R"({"track":"Gel"})"},
        {R"("op":"configure","name":"Voix","mute":true,"kind":"Audio","color":"bad")", "session.track_kind_invalid",
         R"({"kind":"Audio","known":"audio, instrument, bus"})"},
        {R"("op":"configure","name":"Voix","kind":"instrument")", "session.track_kind_has_takes",
         R"({"track":"Voix","kind":"instrument"})"},
        {R"("op":"configure","name":"Piano","kind":"audio")", "session.track_kind_has_takes",
         R"({"track":"Piano","kind":"audio"})"},
        {R"("op":"configure","name":"Voix","mute":true,"channels":3)", "session.track_channels_invalid",
         R"({"channels":3})"},
        {R"("op":"configure","name":"Gtr","kind":"bus","channels":0)", "session.track_channels_invalid",
         R"({"channels":0})"},
        {R"("op":"configure","name":"Voix","input":17)", "session.input_range", R"({"max":16})"},
        {R"("op":"configure","name":"Voix","input":3,"input_right":17)", "session.input_range", R"({"max":16})"},
        {R"("op":"configure","name":"Voix","input":3,"input_right":3)", "session.input_pair", R"({"input":3})"},
        {R"("op":"configure","name":"Voix","gain_db":6,"color":"track-9")", "session.track_color_invalid",
         R"({"color":"track-9"})"},
        {R"("op":"configure","name":"Voix","folder":" x!")", "session.invalid_name",
         R"({"what":"track folder","name":"x!"})"},
        {R"("op":"configure","name":"Voix","channel":3)", "session.track_channel_invalid", R"({"channel":3})"},
        {R"("op":"configure","name":"Voix","channel":-1)", "session.track_channel_invalid", R"({"channel":-1})"},
        {R"("op":"configure","name":"Voix","pan":0.5,"take":4)", "session.take_unknown",
         R"({"track":"Voix","take":4,"count":3})"},
        {R"("op":"configure","name":"Voix","take":0)", "session.take_unknown", R"({"track":"Voix","take":0,"count":3})"},
        {R"("op":"configure","name":"Bus","take":1)", "session.take_unknown", R"({"track":"Bus","take":1,"count":0})"},
    });
    // A take whose file is missing is a broken session.
    song_from("studio.json");
    // The fixture names this audio file but does not bring it along, and this test does not write
    // it, so the tool fails to read it.
    const std::string before = session_bytes();
    const std::string file = (studio_ / "pistes/Voix/prise_01.wav").string();
    // strerror() supplies the system's own wording, so the test does not fix a text for it. The
    // path is put into the JSON unescaped, which works as long as the temp path holds no quote or
    // backslash.
    EXPECT_EQ(edit(R"("op":"configure","name":"Voix","take":1)"),
              refusal("session.broken", R"({"detail":")" + file + ": " + std::strerror(ENOENT) + "\"}"));
    EXPECT_EQ(session_bytes(), before);
}

// The length of the clip comes from the audio file, as the takes in the request carry just a
// number. That is why real WAV files are needed here.
TEST_F(TracksTool, ConfigureChoosesATakeAsTheOnlyClip) {
    struct TakeCase {
        int take;
        std::string clip;
    };
    // The request counts takes from 1 and the clip counts them from 0, so take 3 is stored as 2.
    // Its file has 22050 frames at 44100 a second, which gives 0.5 s; the different rate shows
    // that the header's own rate is used.
    for (const TakeCase& c : std::vector<TakeCase>{
             // bar 5 starts at 8 s; the file lasts 96000 / 48000 s
             {1, R"([{"take":0,"position_s":8.0,"start_s":0.0,"duration_s":2.0,"gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0,"name":"","normalization_lufs":null}])"},
             // no start_bar: bar 1
             {3, R"([{"take":2,"position_s":0.0,"start_s":0.0,"duration_s":0.5,"gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0,"name":"","normalization_lufs":null}])"},
         }) {
        song_from("studio.json");
        // Both files are written for each case, after song_from() has emptied the folder.
        write_wav(studio_ / "pistes/Voix/prise_01.wav", 96000, 48000);
        write_wav(studio_ / "pistes/Voix/prise_03.wav", 22050, 44100);
        EXPECT_EQ(edit(R"("op":"configure","name":"Voix","take":)" + std::to_string(c.take)), kApplied);
        json::Value want = fixture("studio.json");
        // Track 0 is Voix. Its old list of clips is replaced as a whole, and nothing else in the
        // document may differ, the takes included.
        tracks_of(want)[0].as_object().set("clips", parsed(c.clip));
        expect_session(want, std::to_string(c.take));
    }
}

TEST_F(TracksTool, ConfigureFolderNormalisesAndRegroups) {
    // Spaces at the ends go and runs inside shrink to one, so "  Les   voix  " becomes "Les voix".
    // A name of spaces alone is empty after that and takes the track out of its folder. Joining a
    // folder also moves the track: Bus leaves its place after Piano and lands behind Keys, the
    // last member of Cordes. Setting the folder that Gtr already has changes nothing.
    expect_applied("studio.json", {
        {R"("op":"configure","name":"Voix","folder":"  Les   voix  ")", "Voix",
         voix({{R"("output":"Bus")", R"("output":"Bus","folder":"Les voix")"}})},
        {R"("op":"configure","name":"Bus","folder":"Cordes")", "", "Voix Gtr:Cordes Keys:Cordes Bus:Cordes Piano Gel"},
        {R"("op":"configure","name":"Gtr","folder":"Cordes")", "", "Voix Gtr:Cordes Keys:Cordes Piano Bus Gel"},
        // no folder any more: the last key takes the place of "folder"
        {R"("op":"configure","name":"Gtr","folder":"   ")", "Gtr",
         R"({"name":"Gtr","gain_db":0.0,"pan":0.3,"input":0,"channel":0,"channels":2,"kind":"audio","sends":[{"target":"Bus","level_db":-3.0}],"color":"track-3"})"},
    });
}

// --- actions ---------------------------------------------------------------

TEST_F(TracksTool, ActionsMoveTracksAndKeepFoldersTogether) {
    // The order in the fixture, which is also the expected result of the moves that have no
    // effect.
    const std::string start = "X A:F B:F Y";
    // Inside a folder, up and down swap members: A down gives B:F A:F. At the edge of the folder
    // the whole folder moves, so A up carries B along past X. Positions count from 1 and are held
    // to the ends of the list: 0 and -5 act as 1, and 99 as the last place. A track placed between
    // two members may not split them. X at 2 lands after the folder, and Y at 3 ends where it
    // began. Placing A at 4 takes B with it.
    expect_applied("folders.json", {
        {R"("op":"action","name":"A","action":"up")", "", "A:F B:F X Y"},
        {R"("op":"action","name":"B","action":"down")", "", "X Y A:F B:F"},
        {R"("op":"action","name":"A","action":"down")", "", "X B:F A:F Y"},
        {R"("op":"action","name":"B","action":"up")", "", "X B:F A:F Y"},
        {R"("op":"action","name":"X","action":"up")", "", start},
        {R"("op":"action","name":"Y","action":"down")", "", start},
        {R"("op":"action","name":"Y","action":"place","position":1)", "", "Y X A:F B:F"},
        {R"("op":"action","name":"X","action":"place","position":2)", "", "A:F B:F X Y"},
        {R"("op":"action","name":"X","action":"place","position":99)", "", "A:F B:F Y X"},
        {R"("op":"action","name":"Y","action":"place","position":0)", "", "Y X A:F B:F"},
        {R"("op":"action","name":"Y","action":"place","position":-5)", "", "Y X A:F B:F"},
        {R"("op":"action","name":"A","action":"place","position":4)", "", "X Y A:F B:F"},
        {R"("op":"action","name":"Y","action":"place","position":3)", "", "X A:F B:F Y"},
    });
    // A hand-split folder comes together at its first member on any move.
    song(R"({"tracks":[{"name":"A","folder":"F"},{"name":"E"},{"name":"B","folder":"F"}]})");
    // E is asked to go up, yet it ends last, because the folder closes at the place of A, in front
    // of it.
    EXPECT_EQ(edit(R"("op":"action","name":"E","action":"up")"), kApplied);
    EXPECT_EQ(layout(), "A:F B:F E");
}

TEST_F(TracksTool, ActionRefusals) {
    // What an action needs is checked before the track is looked up: "place" for the unknown Z
    // complains about the position, and "rename" about the new name. With the parameters in order,
    // Z is reported as unknown. An empty new_name counts as absent for "rename" but as an invalid
    // name for "duplicate", which can do without one. Actions are matched by exact case, so "Up"
    // is unknown.
    expect_refused("folders.json", {
        {R"("op":"action","name":"Z","action":"place")", "session.position_required", R"({"action":"place"})"},
        {R"("op":"action","name":"Z","action":"up","position":1)", "session.track_unknown",
         R"({"track":"Z","tracks":"X, A, B, Y"})"},
        {R"("op":"action","name":"X","action":"Up")", "session.unknown_action", R"({"action":"Up"})"},
        {R"("op":"action","name":"Z","action":"clear")", "session.track_unknown", R"({"track":"Z","tracks":"X, A, B, Y"})"},
        {R"("op":"action","name":"Z","action":"rename")", "session.new_name_required", R"({"action":"rename"})"},
        {R"("op":"action","name":"X","action":"rename","new_name":"")", "session.new_name_required",
         R"({"action":"rename"})"},
        {R"("op":"action","name":"X","action":"rename","new_name":"bad!")", "session.invalid_name",
         R"({"what":"track","name":"bad!"})"},
        {R"("op":"action","name":"X","action":"rename","new_name":"A")", "session.track_exists", R"({"track":"A"})"},
        {R"("op":"action","name":"Z","action":"rename","new_name":"Q")", "session.track_unknown",
         R"({"track":"Z","tracks":"X, A, B, Y"})"},
        {R"("op":"action","name":"Z","action":"remove")", "session.track_unknown", R"({"track":"Z","tracks":"X, A, B, Y"})"},
        {R"("op":"action","name":"X","action":"duplicate","new_name":"A")", "session.track_exists", R"({"track":"A"})"},
        {R"("op":"action","name":"X","action":"duplicate","new_name":"")", "session.invalid_name",
         R"({"what":"track","name":""})"},
    });
}

TEST_F(TracksTool, ClearEmptiesClipsAndMidiClipsButKeepsTakes) {
    song_from("studio.json");
    EXPECT_EQ(edit(R"("op":"action","name":"Voix","action":"clear")"), kApplied);
    json::Value want = fixture("studio.json");
    // The key stays in its place with an empty list. The takes must come through untouched, which
    // the comparison of the whole document shows.
    tracks_of(want)[0].as_object().set("clips", json::Value(json::Array{}));
    expect_session(want);
    EXPECT_EQ(edit(R"("op":"action","name":"Bus","action":"clear")"), kApplied);
    // Bus had no "midi_clips" before, so clearing appends an empty list and counts as a change.
    // This text cannot show what became of "clips", as brief() leaves that key out.
    EXPECT_EQ(brief("Bus"), R"({"name":"Bus","kind":"bus","channels":2,"input":0,"gain_db":0.0,"midi_clips":[]})");
}

TEST_F(TracksTool, RenameRewritesOutputsAndSendTargets) {
    song_from("routing.json");
    EXPECT_EQ(edit(R"("op":"action","name":"A","action":"rename","new_name":"D")"), kApplied);
    // B sends its output to A and E has a send to A; both must follow the new name. E's second
    // send, to B, and the output of C stay as they are, and so do the empty "sends" lists.
    expect_session(parsed(
        R"({"bpm":120,"tracks":[{"name":"D","gain_db":0.0,"sends":[]},{"name":"B","output":"D","pan":0.0},)"
        R"({"name":"E","sends":[{"target":"D","level_db":-6.0},{"target":"B","level_db":-3.0}],"mute":false},)"
        R"({"name":"C","sends":[],"solo":false,"output":"B"}]})"));
    // Works on the result of the first rename, so the send to D must survive while the one to B
    // changes.
    EXPECT_EQ(edit(R"("op":"action","name":"B","action":"rename","new_name":"B 2")"), kApplied);
    EXPECT_EQ(brief("C"), R"({"name":"C","sends":[],"solo":false,"output":"B 2"})");
    EXPECT_EQ(brief("E"), R"({"name":"E","sends":[{"target":"D","level_db":-6.0},{"target":"B 2","level_db":-3.0}],"mute":false})");
    const std::string before = session_bytes();
    // A track's own name is not refused as already taken; the edit simply changes nothing.
    // Renaming a folder to its own name is refused instead, as tested further down.
    EXPECT_EQ(edit(R"("op":"action","name":"D","action":"rename","new_name":"D")"), kUnchanged);
    EXPECT_EQ(session_bytes(), before);
}

TEST_F(TracksTool, DuplicateInsertsTheCopyRightAfterItsSource) {
    // Bass_2 is taken already, so the copy of Bass has to count on to Bass_3. It goes right behind
    // Bass, before Bass_2, and takes over the gain and the folder.
    song(R"({"tracks":[{"name":"Bass","gain_db":1.0,"folder":"F"},{"name":"Bass_2","folder":"F"},{"name":"Z"}]})");
    EXPECT_EQ(edit(R"("op":"action","name":"Bass","action":"duplicate")"), kApplied);
    expect_session(parsed(R"({"tracks":[{"name":"Bass","gain_db":1.0,"folder":"F"},{"name":"Bass_3","gain_db":1.0,"folder":"F"},)"
                          R"({"name":"Bass_2","folder":"F"},{"name":"Z"}]})"));
    // A given name is used as it stands, without a number.
    EXPECT_EQ(edit(R"("op":"action","name":"Z","action":"duplicate","new_name":"Zed")"), kApplied);
    EXPECT_EQ(layout(), "Bass:F Bass_3:F Bass_2:F Z Zed");
}

// --- removal ---------------------------------------------------------------

TEST_F(TracksTool, RemovalDropsReferencesAndEmptySends) {
    // A removed key is replaced in its place by the last key of the track. C goes from name,
    // sends, solo, output to name, output, solo. B loses its output to A, and E keeps just the
    // send to B.
    const std::string removed_a =
        R"({"bpm":120,"tracks":[{"name":"B","pan":0.0},{"name":"E","sends":[{"target":"B","level_db":-3.0}],"mute":false},)"
        R"({"name":"C","output":"B","solo":false}]})";
    // Two ways to ask for the same removal, which must give the same file.
    for (const std::string& op : {std::string(R"("op":"remove","name":"A")"),
                                  std::string(R"("op":"action","name":"A","action":"remove")")}) {
        song_from("routing.json");
        EXPECT_EQ(edit(op), kApplied) << op;
        expect_session(parsed(removed_a), op);
    }
    // No send pointed at E, yet every empty "sends" goes.
    song_from("routing.json");
    // The empty lists of A and C were there before the edit, so this removal also changes tracks
    // that had nothing to do with E.
    EXPECT_EQ(edit(R"("op":"remove","name":"E")"), kApplied);
    expect_session(parsed(R"({"bpm":120,"tracks":[{"name":"A","gain_db":0.0},{"name":"B","output":"A","pan":0.0},)"
                          R"({"name":"C","output":"B","solo":false}]})"));
    // The only send targeted the removed track.
    song(R"({"tracks":[{"name":"A"},{"name":"E","sends":[{"target":"A"}],"gain_db":0.0},{"name":"O","output":7,"sends":{}}]})");
    // E's list of sends becomes empty and is dropped, and "gain_db" moves into its place. O holds
    // an output that is a number and "sends" that are an object; such values are passed over and
    // stay in the file.
    EXPECT_EQ(edit(R"("op":"remove","name":"A")"), kApplied);
    expect_session(parsed(R"({"tracks":[{"name":"E","gain_db":0.0},{"name":"O","output":7,"sends":{}}]})"));

    // Names are compared by exact case, so "a" does not find A.
    expect_refused("routing.json", {{R"("op":"remove","name":"a")", "session.track_unknown",
                                     R"({"track":"a","tracks":"A, B, E, C"})"}});
    song(R"({"bpm":120})");
    // With no tracks to list, the answer shows "-" instead of an empty text.
    EXPECT_EQ(edit(R"("op":"remove","name":"A")"), refusal("session.track_unknown", R"({"track":"A","tracks":"-"})"));
}

// --- folders ---------------------------------------------------------------

TEST_F(TracksTool, FolderDissolveAndRename) {
    song_from("folders.json");
    // Every member loses its "folder" key, while the tracks stay and keep their order and colours.
    EXPECT_EQ(edit(R"("op":"folder","action":"dissolve","name":"F")"), kApplied);
    expect_session(parsed(R"({"bpm":120,"tracks":[{"name":"X","color":""},{"name":"A","color":"track-1"},)"
                          R"({"name":"B","color":"track-2"},{"name":"Y","color":""}]})"));
    song_from("folders.json");
    // The new name is tidied like a folder name in configure: the two inner spaces become one.
    EXPECT_EQ(edit(R"("op":"folder","action":"rename","name":"F","new_name":"  Les  G  ")"), kApplied);
    expect_session(parsed(R"({"bpm":120,"tracks":[{"name":"X","color":""},{"name":"A","folder":"Les G","color":"track-1"},)"
                          R"({"name":"B","folder":"Les G","color":"track-2"},{"name":"Y","color":""}]})"));
    // A hand-split folder comes together when renamed.
    song(R"({"tracks":[{"name":"A","folder":"F"},{"name":"E"},{"name":"B","folder":"F"}]})");
    // Both members take the new name, and B moves up past E to join A.
    EXPECT_EQ(edit(R"("op":"folder","action":"rename","name":"F","new_name":"G")"), kApplied);
    EXPECT_EQ(layout(), "A:G B:G E");

    // The new name is judged before the folder is looked up: for the unknown "Nope", an absent
    // name and then a bad one are reported first, and just a good one leads to folder_unknown. A
    // new name of spaces counts as absent. The new name is trimmed, so " F " collides with F, but
    // the name of the folder to change is not, so " F" is unknown. The answer for a lacking name
    // says "rename_folder", not the action that was sent.
    expect_refused("folders.json", {
        {R"("op":"folder","action":"dissolve","name":"G")", "session.folder_unknown", R"({"folder":"G"})"},
        {R"("op":"folder","action":"dissolve","name":" F")", "session.folder_unknown", R"({"folder":" F"})"},
        {R"("op":"folder","action":"rename","name":"F","new_name":"F")", "session.folder_exists", R"({"folder":"F"})"},
        {R"("op":"folder","action":"rename","name":"F","new_name":" F ")", "session.folder_exists", R"({"folder":"F"})"},
        {R"("op":"folder","action":"rename","name":"F","new_name":"   ")", "session.new_name_required",
         R"({"action":"rename_folder"})"},
        {R"("op":"folder","action":"rename","name":"Nope")", "session.new_name_required", R"({"action":"rename_folder"})"},
        {R"("op":"folder","action":"rename","name":"Nope","new_name":"x!")", "session.invalid_name",
         R"({"what":"track folder","name":"x!"})"},
        {R"("op":"folder","action":"rename","name":"Nope","new_name":"G")", "session.folder_unknown",
         R"({"folder":"Nope"})"},
        {R"("op":"folder","action":"merge","name":"F")", "session.unknown_action", R"({"action":"merge"})"},
    });
    song(R"({"tracks":[{"name":"A","folder":"F"},{"name":"Z","folder":"H"}]})");
    // Taking the name of another folder is refused; the two are not merged.
    EXPECT_EQ(edit(R"("op":"folder","action":"rename","name":"F","new_name":"H")"),
              refusal("session.folder_exists", R"({"folder":"H"})"));
}

// --- reorder ---------------------------------------------------------------

TEST_F(TracksTool, ReorderMovesABlockByTheTrackOrderRules) {
    song_from("folders.json");
    EXPECT_EQ(edit(R"("op":"reorder","member_ids":["Y"],"before_id":"X")"), kApplied);
    json::Value want = fixture("folders.json");
    json::Array& t = tracks_of(want);
    // A copy, taken before pop_back() destroys the element. Y is the last of the four tracks.
    json::Value y = t[3];
    t.pop_back();
    t.insert(t.begin(), y);
    // The whole document is compared, so a reorder may move tracks but must not touch their keys.
    expect_session(want);

    // The block keeps the order of the session, not that of the request: ["B","A"] still gives A:F
    // B:F. A boundary inside the block itself is accepted and leaves everything in place, as does
    // X before A, where it already stands.
    expect_applied("folders.json", {
        {R"("op":"reorder","member_ids":["B","A"],"after_id":"Y")", "", "X Y A:F B:F"},
        {R"("op":"reorder","member_ids":["X"],"after_id":"B")", "", "A:F B:F X Y"},
        {R"("op":"reorder","member_ids":["X"],"before_id":"A")", "", "X A:F B:F Y"},
        {R"("op":"reorder","member_ids":["A","B"],"before_id":"B")", "", "X A:F B:F Y"},
    });

    // Reorder refusals share one key and one path and differ in the reason. The text goes in
    // unescaped, so it must not hold a quote.
    auto reason = [](std::string_view text) {
        return std::string(R"({"path":"/session/edit","reason":")") + std::string(text) + "\"}";
    };
    // A block is one track outside folders or one whole folder. A alone leaves B behind, and X
    // with Y is two separate tracks. Exactly one boundary must be given, so none and both are
    // refused, each with its own reason. An unknown name gets a different reason as a boundary
    // than as a member.
    expect_refused("folders.json", {
        {R"("op":"reorder","member_ids":[],"before_id":"X")", "engine.request",
         reason("a track block must contain at least one track")},
        {R"("op":"reorder","member_ids":["A"],"after_id":"Y")", "engine.request",
         reason("a folder block must contain every member of the folder")},
        {R"("op":"reorder","member_ids":["X","Y"],"after_id":"B")", "engine.request",
         reason("a block must be one root track or all members of one folder")},
        {R"("op":"reorder","member_ids":["X"])", "engine.request", reason("exactly one of before_id or after_id is required")},
        {R"("op":"reorder","member_ids":["X"],"before_id":"Y","after_id":"Y")", "engine.request",
         reason("before_id and after_id are mutually exclusive")},
        {R"("op":"reorder","member_ids":["X"],"after_id":"Z")", "engine.request",
         reason("the boundary track is not in the session")},
        {R"("op":"reorder","member_ids":["X","X"],"after_id":"Y")", "engine.request",
         reason("a track block cannot contain the same track twice")},
        {R"("op":"reorder","member_ids":["Z"],"after_id":"Y")", "engine.request",
         reason("a track block contains a track that is not in the session")},
    });
    // No regrouping: a hand-split folder is refused, not mended.
    song(R"({"tracks":[{"name":"A","folder":"F"},{"name":"E"},{"name":"B","folder":"F"}]})");
    // Moving E to the front would join the folder, but the order before the move is already
    // invalid. The "up" action repairs the same song, so the two edits must not share this rule.
    EXPECT_EQ(edit(R"("op":"reorder","member_ids":["E"],"before_id":"A")"),
              refusal("engine.request", reason("every folder must occupy one contiguous block")));
    song(R"({"tracks":[{"name":"A"},{"name":"A"}]})");
    // With two tracks named A the request could mean either, so the order is refused before any
    // move.
    EXPECT_EQ(edit(R"("op":"reorder","member_ids":["A"],"before_id":"A")"),
              refusal("engine.request", reason("the track order contains duplicate names")));
    song(R"({"bpm":120})");
    // Here the lack of a "tracks" key is an error, where "add" creates the list.
    EXPECT_EQ(edit(R"("op":"reorder","member_ids":["A"],"before_id":"A")"),
              refusal("engine.request", reason("the track order cannot be empty")));
}

// --- stereo split ----------------------------------------------------------

TEST_F(TracksTool, SplitStereoMakesRightThenLeftInPlaceOfTheTrack) {
    song_from("studio.json");
    // The one edit here whose success fills "detail", with the names it chose. The caller needs
    // them, as the old track is gone.
    EXPECT_EQ(edit(R"("op":"split_stereo","name":"Gtr")"),
              "{\"changed\":true,\"refused\":null,\"detail\":{\"left\":\"Gtr_L\",\"right\":\"Gtr_R\"}}\n");
    json::Value want = fixture("studio.json");
    json::Array& t = tracks_of(want);
    // The pattern for both halves, with @, PAN and CH to be filled in. The track's pan of 0.3 is
    // not kept, the input goes from 0 to 1, and each half has one channel. Folder, colour and
    // sends are copied to both.
    const std::string half =
        R"({"name":"Gtr_@","gain_db":0.0,"pan":PAN,"input":1,"channel":CH,"channels":1,"kind":"audio",)"
        R"("folder":"Cordes","color":"track-3","sends":[{"target":"Bus","level_db":-3.0}]})";
    // Works on its own copy of the pattern, so it can be called once for each side.
    auto make = [&](std::string side, std::string pan, std::string ch) {
        std::string s = half;
        s.replace(s.find('@'), 1, side);
        s.replace(s.find("PAN"), 3, pan);
        s.replace(s.find("CH"), 2, ch);
        return parsed(s);
    };
    // The right half takes index 1, and the left half goes in behind it. That insertion pushes
    // Keys from index 2 to 3, so the line for Keys has to come after it.
    t[1] = make("R", "1.0", "2");
    t.insert(t.begin() + 2, make("L", "-1.0", "1"));
    // Keys sent its output to Gtr: the key goes, its last key takes the place.
    t[3] = parsed(R"({"name":"Keys","input":3,"folder":"Cordes","color":"track-4","channels":1})");
    expect_session(want);
}

TEST_F(TracksTool, SplitStereoRefusals) {
    // 39 letters plus "_L" make 41, and it is the longer name that gets refused.
    const std::string long_name(39, 'g');
    expect_refused("studio.json", {
        {R"("op":"split_stereo","name":"Gel")", "track.frozen", R"({"track":"Gel"})"},
        {R"("op":"split_stereo","name":"Nope")", "session.track_unknown",
         R"({"track":"Nope","tracks":"Voix, Gtr, Keys, Piano, Bus, Gel"})"},
    });
    // Each song has one of the two new names in use already, so each half is tested for a
    // collision by itself.
    for (const auto& [doc, answer] : std::vector<std::pair<std::string, std::string>>{
             {R"({"tracks":[{"name":"V"},{"name":"V_L"}]})", refusal("session.track_exists", R"({"track":"V_L"})")},
             // the left copy was made before the right one is refused: nothing is written
             {R"({"tracks":[{"name":"V"},{"name":"V_R"}]})", refusal("session.track_exists", R"({"track":"V_R"})")},
         }) {
        song(doc);
        EXPECT_EQ(edit(R"("op":"split_stereo","name":"V")"), answer);
        // The song was written as compact text, and the store writes an indented form. Equal bytes
        // therefore rule out even a save with the same content.
        EXPECT_EQ(session_bytes(), doc);
    }
    const std::string doc = R"({"tracks":[{"name":")" + long_name + R"("}]})";
    song(doc);
    EXPECT_EQ(edit(R"("op":"split_stereo","name":")" + long_name + "\""),
              refusal("session.invalid_name", R"({"what":"track","name":")" + long_name + R"(_L"})"));
    // The long track is still there under its old name, and no half of it was written.
    EXPECT_EQ(session_bytes(), doc);
}

// --- bounce ----------------------------------------------------------------

TEST_F(TracksTool, BounceAddsTheTakeRightAfterTheSourceInItsFolder) {
    song_from("studio.json");
    EXPECT_EQ(edit(R"("op":"bounce","source":"Gtr","name":"Mix","channels":2,)"
                   R"("take":{"file":"bounce/mix.wav","date":"2024-06-01","duration_s":3.0})"),
              kApplied);
    json::Value want = fixture("studio.json");
    // Gtr is at index 1, so its bounce belongs at 2. The new track has the keys of an added track,
    // with the source's colour and with "folder" at the end. Two channels give input 0, and a take
    // without a position starts at bar 1.0 and at 0.0 s.
    tracks_of(want).insert(tracks_of(want).begin() + 2, parsed(
        R"({"name":"Mix","mute":false,"solo":false,"gain_db":0.0,"pan":0.0,"highpass_hz":0.0,"lowpass_hz":0.0,)"
        R"("eq_hz":0.0,"eq_gain_db":0.0,"eq_q":1.0,"comp_threshold_db":0.0,"comp_ratio":3.0,"input":0,"channel":0,)"
        R"("takes":[{"file":"bounce/mix.wav","start_bar":1.0,"date":"2024-06-01","latency_samples":0,"analysis":{},"engine":""}],)"
        R"("clips":[{"take":0,"position_s":0.0,"start_s":0.0,"duration_s":3.0,"gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0,"name":"","normalization_lufs":null}],)"
        R"("color":"track-3","inserts":[],"kind":"audio","channels":2,"instrument":"builtin","midi_clips":[],)"
        R"("instrument_params":{},"instrument_preset":"","folder":"Cordes"})"));
    expect_session(want);

    // Begins with a comma, as it is appended to the fields of each case.
    const std::string take = R"(,"take":{"file":"m.wav","date":"d","duration_s":1})";
    // The new track follows its source directly, not the end of the list. After Keys, the last
    // member of Cordes, it is still inside the folder and in front of Piano. After Voix, which has
    // no folder, it gets none.
    expect_applied("studio.json", {
        {R"("op":"bounce","source":"Voix","name":"Mix","channels":1)" + take, "", "Voix Mix Gtr:Cordes Keys:Cordes Piano Bus Gel"},
        {R"("op":"bounce","source":"Keys","name":"Mix","channels":1)" + take, "", "Voix Gtr:Cordes Keys:Cordes Mix:Cordes Piano Bus Gel"},
        // a frozen source may be bounced
        {R"("op":"bounce","source":"Gel","name":"Mix","channels":1)" + take, "", "Voix Gtr:Cordes Keys:Cordes Piano Bus Gel Mix"},
    });
    song_from("studio.json");
    EXPECT_EQ(edit(R"("op":"bounce","source":"Gel","name":"Mix","channels":1)" + take), kApplied);
    // The layout does not show colours, so this looks for the colour taken over from Gel.
    EXPECT_NE(brief("Mix").find(R"("color":"track-2")"), std::string::npos) << brief("Mix");

    // Again the first failing check decides: the source, then the form of the name, then whether
    // it is taken, then the channels, then the file. In the first case the name Voix and the 3
    // channels are wrong too, but the unknown source is reported. "a/../../x.wav" starts inside
    // the song and still leaves it, so a look at its beginning is not enough.
    expect_refused("studio.json", {
        {R"("op":"bounce","source":"Nope","name":"Voix","channels":3)" + take, "session.track_unknown",
         R"({"track":"Nope","tracks":"Voix, Gtr, Keys, Piano, Bus, Gel"})"},
        {R"("op":"bounce","source":"Gtr","name":"Mix!","channels":3)" + take, "session.invalid_name",
         R"({"what":"track","name":"Mix!"})"},
        {R"("op":"bounce","source":"Gtr","name":"Voix","channels":3)" + take, "session.track_exists", R"({"track":"Voix"})"},
        {R"("op":"bounce","source":"Gtr","name":"Mix","channels":3)" + take, "session.track_channels_invalid",
         R"({"channels":3})"},
        {R"("op":"bounce","source":"Gtr","name":"Mix","channels":2,"take":{"file":"a/../../x.wav","date":"d","duration_s":1})",
         "track.file_outside_song", R"({"track":"Mix","file":"a/../../x.wav"})"},
    });
}

// --- freeze ----------------------------------------------------------------

TEST_F(TracksTool, FreezeAndUnfreeze) {
    song_from("studio.json");
    EXPECT_EQ(edit(R"("op":"freeze","name":"Voix","file":"freeze/voix.wav")"), kApplied);
    json::Value want = fixture("studio.json");
    // Both keys are new to Voix and are appended in this order, "frozen" first.
    tracks_of(want)[0].as_object().set("frozen", json::Value(true));
    tracks_of(want)[0].as_object().set("freeze_file", json::Value("freeze/voix.wav"));
    expect_session(want);
    // Frozen, the track refuses changes of its content.
    EXPECT_EQ(edit(R"("op":"split_stereo","name":"Voix")"), refusal("track.frozen", R"({"track":"Voix"})"));
    // Voix is audio already, so the edit would change nothing, and it is refused all the same:
    // naming the field is enough.
    EXPECT_EQ(edit(R"("op":"configure","name":"Voix","kind":"audio")"), refusal("track.frozen", R"({"track":"Voix"})"));
    // Unfreezing removes both keys; the other keys keep their order.
    EXPECT_EQ(edit(R"("op":"freeze","name":"Voix")"), kApplied);
    // Voix had both keys at its end, so taking them away brings back the exact bytes of the
    // fixture.
    expect_session(fixture("studio.json"));
    // With no file the edit means unfreeze, and on a track that is not frozen that has no effect.
    EXPECT_EQ(edit(R"("op":"freeze","name":"Voix")"), kUnchanged);

    // Gel's last key moves into the place of each removed key.
    song_from("studio.json");
    // Gel is frozen in the fixture with other keys behind the two, so here the order does change.
    EXPECT_EQ(edit(R"("op":"freeze","name":"Gel")"), kApplied);
    json::Value thawed = fixture("studio.json");
    tracks_of(thawed)[5] = parsed(R"({"name":"Gel","kind":"audio","gain_db":0.0,"mute":false,"channels":1,"input":1,)"
                                  R"("takes":[{"file":"gel_take.wav","start_bar":1}],"color":"track-2"})");
    expect_session(thawed);

    // An absent file asks to unfreeze, while an empty one is a freeze without its file and is
    // refused. A bus is refused in both cases, before the file is looked at. The track is looked
    // up first of all, so "Nope" with an empty file is reported as unknown. The file itself must
    // lie inside the song.
    expect_refused("studio.json", {
        {R"("op":"freeze","name":"Nope","file":"")", "session.track_unknown",
         R"({"track":"Nope","tracks":"Voix, Gtr, Keys, Piano, Bus, Gel"})"},
        {R"("op":"freeze","name":"Bus","file":"")", "track.bus_not_freezable", R"({"track":"Bus"})"},
        {R"("op":"freeze","name":"Bus")", "track.bus_not_freezable", R"({"track":"Bus"})"},
        {R"("op":"freeze","name":"Voix","file":"")", "track.freeze_file_required", R"({"track":"Voix"})"},
        {R"("op":"freeze","name":"Voix","file":"../../../etc/x.wav")", "track.file_outside_song",
         R"({"track":"Voix","file":"../../../etc/x.wav"})"},
        {R"("op":"freeze","name":"Voix","file":"/tmp/voix.wav")", "track.file_outside_song",
         R"({"track":"Voix","file":"/tmp/voix.wav"})"},
    });
    // Freezing a frozen track again takes the new file.
    song_from("studio.json");
    EXPECT_EQ(edit(R"("op":"freeze","name":"Gel","file":"gel2.wav")"), kApplied);
    // Both keys keep their places and just the file name changes, so refreezing does not shuffle
    // the track.
    EXPECT_EQ(brief("Gel"), R"({"name":"Gel","kind":"audio","gain_db":0.0,"mute":false,"channels":1,"input":1,)"
                            R"("frozen":true,"freeze_file":"gel2.wav","color":"track-2"})");
}

// --- take replacement ------------------------------------------------------

TEST_F(TracksTool, ReplaceTakePointsTheClipsAtTheNewTake) {
    song_from("studio.json");
    EXPECT_EQ(edit(R"("op":"replace_take","name":"Voix","take":2,)"
                   R"("new_take":{"file":"pistes/Voix/prise_04.wav","date":"2024-03-04","analysis":{"bpm":120}})"),
              kApplied);
    json::Value want = fixture("studio.json");
    json::Object& voix = tracks_of(want)[0].as_object();
    // The new take is appended instead of overwriting the old one, so the numbers that other clips
    // use stay right. Its start_bar is the whole number 1, not the 1.0 that "add" and "bounce"
    // write.
    voix.find("takes")->as_array().push_back(parsed(
        R"({"file":"pistes/Voix/prise_04.wav","start_bar":1,"date":"2024-03-04","latency_samples":0,"analysis":{"bpm":120},"engine":""})"));
    // Clips count from 0, so the fourth take is 3. The clip's position, length and gain stay as
    // they were.
    voix.find("clips")->as_array()[0].as_object().set("take", json::Value(3));
    expect_session(want);

    const std::string take = R"(,"new_take":{"file":"n.wav","date":"d"})";
    // The track is looked up first, then whether it is frozen, then the take number. In the last
    // case the JSON text stands for ..\x.wav: a backslash counts as a folder separator too, so
    // this path leaves the song as "../x.wav" would.
    expect_refused("studio.json", {
        {R"("op":"replace_take","name":"Nope","take":1)" + take, "session.track_unknown",
         R"({"track":"Nope","tracks":"Voix, Gtr, Keys, Piano, Bus, Gel"})"},
        {R"("op":"replace_take","name":"Gel","take":1)" + take, "track.frozen", R"({"track":"Gel"})"},
        {R"("op":"replace_take","name":"Voix","take":0)" + take, "session.take_unknown",
         R"({"track":"Voix","take":0,"count":3})"},
        {R"("op":"replace_take","name":"Voix","take":4)" + take, "session.take_unknown",
         R"({"track":"Voix","take":4,"count":3})"},
        {R"("op":"replace_take","name":"Bus","take":1)" + take, "session.take_unknown",
         R"({"track":"Bus","take":1,"count":0})"},
        {R"("op":"replace_take","name":"Voix","take":1,"new_take":{"file":"..\\x.wav","date":"d"})",
         "track.file_outside_song", R"({"track":"Voix","file":"..\\x.wav"})"},
    });
}

// --- batches ---------------------------------------------------------------

TEST_F(TracksTool, ABatchOfTrackEditsIsOneEditAndARefusalWritesNothing) {
    song_from("folders.json");
    auto batch = [&](std::string_view items) {
        // Built by hand because request() fixes the family to "tracks". In a batch, each item
        // names its own family.
        std::string s = "{\"studio\":";
        json::append_escaped(s, studio_.string());
        return s + R"(,"edit":{"family":"batch","edits":[)" + std::string(items) + "]}}";
    };
    // Each edit sees the result of the one before: Z is added at the end, placed first, then put
    // into F. The folder closes at its first member, which is now Z, so A and B move up in front
    // of X. The batch gives one answer line, not three.
    ToolRun r = run(batch(R"({"family":"tracks","op":"add","name":"Z"},)"
                          R"({"family":"tracks","op":"action","name":"Z","action":"place","position":1},)"
                          R"({"family":"tracks","op":"configure","name":"Z","folder":"F"})"));
    EXPECT_EQ(r.out, kApplied) << r.err;
    EXPECT_EQ(layout(), "Z:F A:F B:F X Y");
    const std::string before = session_bytes();
    // The first removal works and makes the second one fail.
    r = run(batch(R"({"family":"tracks","op":"remove","name":"Z"},{"family":"tracks","op":"remove","name":"Z"})"));
    // The listed tracks no longer include Z, so the first removal had taken effect within the
    // batch, yet the file still has Z because the batch is written as a whole or not at all.
    EXPECT_EQ(r.out, refusal("session.track_unknown", R"({"track":"Z","tracks":"A, B, X, Y"})")) << r.err;
    EXPECT_EQ(session_bytes(), before);
}

}  // namespace
