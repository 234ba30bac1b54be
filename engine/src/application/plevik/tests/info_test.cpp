/*
 * Checks how a session document is turned into the answers of the info and summaries reads. Most
 * tests keep a table of small JSON texts, parse each one, pass it to a function such as
 * track_info, clip_info or song_info, and compare the compact JSON of the whole result or of one
 * member. Since the comparison is on text, member order and number form count too: 0.0 and 0 are
 * different answers. Cases that need audio or session files write them into a temporary directory,
 * which is removed when its object goes out of scope.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "adapters/history_journal.hpp"
#include "adapters/session_store.hpp"
#include "application/plevik/reads/info.hpp"
#include "application/plevik/reads/read.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik::info {
namespace {

namespace fs = std::filesystem;

// A parse failure is recorded without stopping the test; the default Value then stands in, so the
// caller can go on without dereferencing an empty result.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

std::string compact(const json::Value& v) { return json::to_compact(v); }

// An absent member gives "<missing>", which is no JSON text, so it can't be confused with a member
// that is present and null, which gives "null".
std::string member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m ? compact(*m) : "<missing>";
}

// Owns a directory for the length of a scope. The process id keeps test processes running side by
// side apart, and the counter separates several directories within one process.
class TempDir {
public:
    TempDir() {
        static int serial = 0;
        path_ = fs::temp_directory_path() /
                ("corvane_info_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
        // Process ids get reused, so an earlier run may have left a directory of this name;
        // clearing it first makes each test start empty.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing, since an exception leaving a
        // destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Creates the missing parent directories first, so callers can name nested paths directly. The
// stream is a temporary that closes at the end of its statement, so the bytes are on file before
// the caller reads them back.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A PCM16 file of the given frames, channels and rate (silence).
void write_wav(const fs::path& p, std::uint32_t frames, std::uint16_t channels, std::uint32_t rate) {
    // Emits the lowest byte first by shifting, as RIFF requires, so the result does not depend on
    // the byte order of the host.
    auto u32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto u16 = [](std::string& s, std::uint16_t v) {
        s.push_back(static_cast<char>(v & 0xff));
        s.push_back(static_cast<char>(v >> 8));
    };
    // Two bytes per sample: 48000 stereo frames give 48000 * 2 * 2 = 192000 bytes. The product is
    // 32 bits wide, which limits how long a file can be asked for.
    const std::uint32_t data = frames * channels * 2;
    std::string s = "RIFF";
    // The RIFF size counts all that follows it: 4 bytes of "WAVE", 8 + 16 for the format chunk and
    // 8 for the data chunk's header make 36, plus the samples.
    u32(s, 36 + data);
    s += "WAVEfmt ";
    u32(s, 16);
    // Format tag 1 is plain PCM. The fields after it must keep this order: channels, sample rate,
    // bytes per second, bytes per frame, bits per sample.
    u16(s, 1);
    u16(s, channels);
    u32(s, rate);
    u32(s, rate * channels * 2);
    u16(s, static_cast<std::uint16_t>(channels * 2));
    u16(s, 16);
    s += "data";
    u32(s, data);
    s.append(data, '\0');
    write_file(p, s);
}

// Tempo map shared by the tests, built on first use. At 120 BPM with 4 beats a bar lasts 2 s and
// bars count from 1, so a position of 2.0 s is bar 2.0; the expected bar numbers below rest on
// this.
const tempo::TempoMap& map120() {
    static const tempo::TempoMap map = tempo::constant_tempo_map(120.0, 4);
    return map;
}

TEST(TrackInput, ChannelsInputAndLabel) {
    struct Case {
        std::string track;
        std::int64_t channels, input, right;
        std::string label;
    };
    // An input outside the accepted range, such as 20 or -2, falls back to 1. Input 0 means stereo
    // only while channels is absent; with channels 1 it becomes input 1. A stereo track keeps its
    // input only if input_right is given as well. The value 2.0 is not taken as an integer, so
    // that track stays mono, and an instrument track ignores both settings and reports input 0.
    for (const Case& c : std::vector<Case>{
             {"{}", 1, 1, 0, "1"},
             {R"({"input":3})", 1, 3, 0, "3"},
             {R"({"input":20})", 1, 1, 0, "1"},
             {R"({"input":-2})", 1, 1, 0, "1"},
             {R"({"input":0})", 2, 0, 0, "stereo"},
             {R"({"channels":2,"input":3})", 2, 0, 0, "stereo"},
             {R"({"channels":2,"input":3,"input_right":4})", 2, 3, 4, "3+4"},
             {R"({"channels":2.0,"input":3})", 1, 3, 0, "3"},
             {R"({"kind":"instrument","input":5,"channels":2})", 1, 0, 0, "1"},
             {R"({"channels":1,"input":0})", 1, 1, 0, "1"},
         }) {
        const TrackInput in = track_input_channels(parsed(c.track));
        EXPECT_EQ(in.channels, c.channels) << c.track;
        EXPECT_EQ(in.input, c.input) << c.track;
        EXPECT_EQ(in.input_right, c.right) << c.track;
        EXPECT_EQ(input_label(in.channels, in.input, in.input_right), c.label) << c.track;
    }
    // Called directly, the label function fills in a missing right input as the left one plus 1,
    // and prints a mono input as it stands without a range check.
    EXPECT_EQ(input_label(2, 5, 0), "5+6");
    EXPECT_EQ(input_label(1, -3, 0), "-3");
}

TEST(AudibleTracks, SoloMuteClipsAndExclusion) {
    struct Case {
        std::string tracks;
        std::optional<std::string> excluded;
        std::string names;  // space separated, "_" for an empty name
    };
    // One empty object is enough here, because a track counts as having material when its clip
    // list is not empty.
    const std::string clip = R"("clips":[{}])";
    // Once a track is soloed only soloed tracks remain, and solo wins over mute on the same track.
    // A track without audio or MIDI clips is left out even if soloed, as T3 shows. With no
    // exclusion the unnamed track is dropped, while excluding "A" keeps it, so an absent exclusion
    // acts like excluding the empty name.
    for (const Case& c : std::vector<Case>{
             {"[{\"name\":\"T1\",\"solo\":true," + clip + "},{\"name\":\"T2\"," + clip +
                  "},{\"name\":\"T3\",\"solo\":true}]",
              std::nullopt, "T1"},
             {"[{\"name\":\"T1\"," + clip + "},{\"name\":\"T2\",\"mute\":true," + clip + "},{\"name\":\"T3\"}]",
              std::nullopt, "T1"},
             {"[{\"name\":\"T1\",\"solo\":true,\"mute\":true," + clip + "},{\"name\":\"T2\"," + clip + "}]",
              std::nullopt, "T1"},
             {R"([{"name":"M","midi_clips":[{}]},{"name":"E","clips":[]}])", std::nullopt, "M"},
             {"[{" + clip + "},{\"name\":\"A\"," + clip + "}]", std::nullopt, "A"},
             {"[{" + clip + "},{\"name\":\"A\"," + clip + "}]", std::string("A"), "_"},
             {"[]", std::nullopt, ""},
         }) {
        std::string got;
        for (const std::string& n : audible_tracks(parsed(c.tracks).as_array(), c.excluded))
            got += (got.empty() ? "" : " ") + (n.empty() ? std::string("_") : n);
        EXPECT_EQ(got, c.names) << c.tracks;
    }
}

// An explicit duration decides the end; without one the end comes from what is left of the take's
// file after start_s.
TEST(ClipEnd, DurationOrTakeFile) {
    TempDir dir;
    write_wav(dir.path() / "takes" / "a.wav", 4 * 8000, 1, 8000);  // 4 s
    const json::Value track = parsed(R"({"takes":[{"file":"takes/a.wav"},{"file":"takes/none.wav"},{}]})");
    struct Case {
        std::string clip;
        double end;
    };
    // With the 4 s file, position 10 and start 1 leave 3 s, so the end is 13. A start of 5 lies
    // past the file's end and the rest is held at 0, not -1. A missing file, a take without a file
    // and a take index out of range also add nothing. Without a take the first one is used: 1 + 4
    // = 5.
    for (const Case& c : std::vector<Case>{
             {R"({"position_s":10.0,"duration_s":2.5})", 12.5},
             {R"({"position_s":10.0,"start_s":1.0,"take":0})", 13.0},
             {R"({"position_s":10.0,"start_s":5.0,"take":0})", 10.0},
             {R"({"position_s":10.0,"take":1})", 10.0},
             {R"({"position_s":10.0,"take":2})", 10.0},
             {R"({"position_s":10.0,"take":7})", 10.0},
             {R"({"position_s":1.0})", 5.0},
         }) {
        EXPECT_DOUBLE_EQ(clip_end_seconds(dir.path(), track, parsed(c.clip)), c.end) << c.clip;
    }
    // Length is counted in frames, not samples: 48000 stereo frames at 48000 Hz last 1 s, not 2. A
    // file that can't be opened gives no value, which callers can tell apart from a length of
    // zero.
    write_wav(dir.path() / "s.wav", 48000, 2, 48000);
    EXPECT_EQ(wav_duration_seconds(dir.path() / "s.wav"), std::optional<double>(1.0));
    EXPECT_EQ(wav_duration_seconds(dir.path() / "none.wav"), std::nullopt);
}

TEST(FormatDatetime, UtcText) {
    // The value -1 must land on the day before the epoch, so days have to be rounded down and not
    // toward zero. The other cases cover a leap day in a year divisible by 400 and the padding of
    // one-digit fields.
    for (const auto& [s, text] : std::vector<std::pair<std::int64_t, std::string>>{
             {0, "1970-01-01T00:00:00Z"},
             {-1, "1969-12-31T23:59:59Z"},
             {951782400, "2000-02-29T00:00:00Z"},
             {1709647629, "2024-03-05T14:07:09Z"},
         }) {
        EXPECT_EQ(format_datetime(s), text) << s;
    }
}

TEST(InsertInfo, ActiveSlot) {
    // The slot differs from the insert's own settings in both params and key_track, so the result
    // shows which side was read.
    const std::string b = R"("slot_b":{"params":[{"param":"ratio","value":4}],"key_track":"Kick"})";
    const std::string own = R"("id":"c1","kind":"compressor","params":[{"param":"ratio","value":2}])";
    // With slot b active, params and key_track come from slot_b while id, kind, path and bypass
    // stay those of the insert. If slot_b is not an object, as with 3, the insert's own params are
    // used although b is active. Parameter values are written as floating point, so 4 becomes 4.0,
    // and absent members become empty texts, false or 0.0.
    for (const auto& [insert, expected] : std::vector<std::pair<std::string, std::string>>{
             {"{" + own + "," + b + R"(,"active_slot":"b"})",
              R"({"id":"c1","kind":"compressor","path":"","bypass":false,"params":[{"param":"ratio","value":4.0}],"key_track":"Kick"})"},
             {"{" + own + "," + b + R"(,"active_slot":"a"})",
              R"({"id":"c1","kind":"compressor","path":"","bypass":false,"params":[{"param":"ratio","value":2.0}],"key_track":""})"},
             {"{" + own + R"(,"active_slot":"b","slot_b":3,"bypass":true,"path":"p"})",
              R"({"id":"c1","kind":"compressor","path":"p","bypass":true,"params":[{"param":"ratio","value":2.0}],"key_track":""})"},
             {R"({"params":[{}]})",
              R"({"id":"","kind":"","path":"","bypass":false,"params":[{"param":"","value":0.0}],"key_track":""})"},
         }) {
        EXPECT_EQ(compact(insert_info(parsed(insert))), expected) << insert;
    }
}

// Looks up a value in the output of insert_info, which must hold a params array. An absent name
// gives -999, a value no case here uses, so the tests can also check that a parameter is gone.
double param(const json::Value& insert, std::string_view name) {
    for (const json::Value& p : insert.get("params")->as_array())
        if (p.get("param")->as_string() == name) return p.get("value")->number().as_double();
    return -999;
}

TEST(InsertInfo, EqNamesAndLegacyChain) {
    // An eq insert is not passed through like a compressor: its list is rebuilt with 49 named
    // entries, though only two were given. The old name hp_hz turns up as band_0_freq, with a
    // slope of 24 filled in, and neither hp_hz nor mix survives under its own name.
    const json::Value eq = insert_info(parsed(R"({"kind":"eq","params":[{"param":"hp_hz","value":90},{"param":"mix","value":1}]})"));
    EXPECT_EQ(eq.get("params")->as_array().size(), 49u);
    EXPECT_EQ(param(eq, "band_0_freq"), 90.0);
    EXPECT_EQ(param(eq, "band_0_slope"), 24.0);
    EXPECT_EQ(param(eq, "hp_hz"), -999);
    EXPECT_EQ(param(eq, "mix"), -999);

    struct Case {
        std::string track;
        std::string ids;  // the chain's ids in order
    };
    // Effect settings stored directly on the track become inserts of their own, placed before the
    // listed ones. None is added when the chain already holds that id, so a converted track does
    // not get its eq twice, and an eq gain of 0 produces no insert.
    for (const Case& c : std::vector<Case>{
             {R"({"highpass_hz":80,"inserts":[{"id":"own"}]})", "legacy-eq own"},
             {R"({"comp_threshold_db":-18})", "legacy-compressor"},
             {R"({"highpass_hz":80,"inserts":[{"id":"legacy-eq"}]})", "legacy-eq"},
             {R"({"eq_hz":1000,"eq_gain_db":0})", ""},
         }) {
        // The directory need not exist, as these tracks name no take files; the empty last
        // argument means that no track is audible.
        const json::Value t = track_info(fs::path("/nowhere"), parsed(c.track), map120(), {});
        std::string ids;
        for (const json::Value& i : t.get("inserts")->as_array())
            ids += (ids.empty() ? "" : " ") + i.get("id")->as_string();
        EXPECT_EQ(ids, c.ids) << c.track;
    }
    // The insert derived from a track setting goes through the same renaming as a stored eq, so 80
    // Hz is found under band_0_freq.
    const json::Value t = track_info(fs::path("/nowhere"), parsed(R"({"highpass_hz":80})"), map120(), {});
    EXPECT_EQ(param(t.get("inserts")->as_array()[0], "band_0_freq"), 80.0);
}

TEST(TrackInfo, EmptyTrackDefaults) {
    // Comparing the whole text fixes the full set of members, their order and each default, so a
    // member added to or dropped from track_info shows up here.
    EXPECT_EQ(compact(track_info(fs::path("/nowhere"), parsed("{}"), map120(), {})),
              R"({"name":"","mute":false,"solo":false,"gain_db":0.0,"pan":0.0,"input":1,"input_right":0,)"
              R"("input_source":"1","channel":0,"audible":false,"color":"","inserts":[],"clips":[],"takes":[],)"
              R"("kind":"audio","channels":1,"instrument":"builtin","midi_clips":[],"instrument_params":{},)"
              R"("folder":"","output":"","sends":[],"automation":[],"frozen":false})");
}

TEST(TrackInfo, Entries) {
    struct Case {
        std::string track;
        std::string key;
        std::string expected;
    };
    // Each case looks at one member. Clips store takes from 0 but report them from 1, and 2.0 s to
    // 4.0 s becomes bar 2.0 to 3.0. MIDI clips store bars from 0, so position 0 with length 2 runs
    // from 1.0 to 3.0. A pitch of 61.0 is not an integer and falls back to 60, and an inserts
    // member that is no array reads as an empty chain.
    for (const Case& c : std::vector<Case>{
             {R"({"instrument_params":null})", "instrument_params", "null"},
             {R"({"instrument_params":{"a":1}})", "instrument_params", R"({"a":1})"},
             {R"({"name":"A"})", "audible", "true"},
             {R"({"name":"B"})", "audible", "false"},
             {R"({"kind":"","instrument":"x"})", "kind", R"("audio")"},
             {R"({"channel":-3})", "channel", "-3"},
             {R"({"clips":[{"take":0,"position_s":2.0,"duration_s":2.0}]})", "clips",
              R"([{"n":1,"take":1,"from_bar":2.0,"to_bar":3.0,"start_in_take_s":0.0,"gain_db":0.0,)"
              R"("fade_in_ms":0,"fade_out_ms":0,"name":"","normalization_lufs":null}])"},
             {R"({"midi_clips":[{"position_bar":0,"length_bars":2}]})", "midi_clips",
              R"([{"n":1,"from_bar":1.0,"to_bar":3.0,"notes":[],"name":""}])"},
             {R"({"midi_clips":[{"notes":[{},{"pitch":61.0,"velocity":90,"channel":2}]}]})", "midi_clips",
              R"([{"n":1,"from_bar":1.0,"to_bar":1.0,"notes":[{"start_beat":0.0,"duration_beats":0.0,"pitch":60,)"
              R"("velocity":100,"channel":0},{"start_beat":0.0,"duration_beats":0.0,"pitch":60,"velocity":90,)"
              R"("channel":2}],"name":""}])"},
             {R"({"sends":[{"target":"Bus","level_db":-6},{}]})", "sends",
              R"([{"target":"Bus","level_db":-6.0,"pre_fader":false},{"target":"","level_db":0.0,"pre_fader":false}])"},
             {R"({"automation":[{"target":"gain","points":[{"position_s":1,"value":0.5}]}]})", "automation",
              R"([{"target":"gain","points":[{"position_s":1.0,"value":0.5}]}])"},
             {R"({"inserts":{"id":"x"}})", "inserts", "[]"},
             {R"({"frozen":true})", "frozen", "true"},
         }) {
        // The last argument holds the names of the audible tracks; track_info only looks the name
        // up there, so A is audible here even without clips.
        const json::Value t = track_info(fs::path("/nowhere"), parsed(c.track), map120(), {"A"});
        EXPECT_EQ(member(t, c.key), c.expected) << c.track;
    }
}

TEST(ClipInfo, BarsTakesAndFades) {
    struct Case {
        std::string clip;
        std::string key;
        std::string expected;
    };
    // Exact halves round to the even neighbour: 12.5 ms gives 12 and 13.5 ms gives 14. Bars keep
    // three decimals by the same rule, so 0.125 s is 1 + 0.125 / 2 = 1.0625 and prints as 1.062,
    // while 1.4375 prints as 1.438. Gain is not rounded, and the normalization value keeps its
    // integer form. A negative take index is reported as take 1.
    for (const Case& c : std::vector<Case>{
             {"{}", "take", "1"},
             {R"({"take":-1})", "take", "1"},
             {R"({"take":2})", "take", "3"},
             {R"({"fade_in_s":0.0125})", "fade_in_ms", "12"},
             {R"({"fade_in_s":0.0135})", "fade_in_ms", "14"},
             {R"({"fade_out_s":-0.5})", "fade_out_ms", "-500"},
             {R"({"position_s":0.125})", "from_bar", "1.062"},  // 1.0625 bars
             {R"({"position_s":0.875})", "from_bar", "1.438"},  // 1.4375 bars
             {R"({"start_s":1.23456})", "start_in_take_s", "1.235"},
             {R"({"normalization_lufs":-14})", "normalization_lufs", "-14"},
             {R"({"gain_db":-1.23456})", "gain_db", "-1.23456"},
         }) {
        const json::Value track = parsed("{}");
        EXPECT_EQ(member(clip_info(fs::path("/nowhere"), track, parsed(c.clip), 0, map120()), c.key), c.expected)
            << c.clip;
    }
    TempDir dir;
    write_wav(dir.path() / "t.wav", 2 * 8000, 1, 8000);  // 2 s: one bar at 120 BPM
    const json::Value track = parsed(R"({"takes":[{"file":"t.wav"}]})");
    // Index 4 is reported as n 5. The clip has no duration, so its end comes from the 2 s file: 2
    // + 2 = 4 s, which is bar 4 / 2 + 1 = 3.0.
    const json::Value info = clip_info(dir.path(), track, parsed(R"({"position_s":2.0})"), 4, map120());
    EXPECT_EQ(member(info, "n"), "5");
    EXPECT_EQ(member(info, "to_bar"), "3.0");
}

TEST(DescribeTake, AnalysisAndLoop) {
    // The number is passed through as given, unlike the index in clip_info, which gets 1 added.
    // Laps are reduced to their count, so [1,2,3] becomes 3. Analysis values are copied without a
    // type check, which is why the text "x" comes through, and a loop that is absent or null gives
    // null.
    for (const auto& [take, expected] : std::vector<std::pair<std::string, std::string>>{
             {"{}", R"({"n":2,"file":"","bar":0.0,"date":"","duration_bars":null,"peak_dbfs":null,)"
                    R"("clipped_samples":null,"grid_median_deviation_ms":null,"loop":null})"},
             {R"({"analysis":{"loop":{"from_bar":3,"laps":[1,2,3]}}})",
              R"({"n":2,"file":"","bar":0.0,"date":"","duration_bars":null,"peak_dbfs":null,)"
              R"("clipped_samples":null,"grid_median_deviation_ms":null,"loop":{"from_bar":3.0,"to_bar":0.0,"laps":3}})"},
             {R"({"file":"a.wav","start_bar":2,"date":"d","analysis":{"loop":null,"peak_dbfs":"x","clipped_samples":4}})",
              R"({"n":2,"file":"a.wav","bar":2.0,"date":"d","duration_bars":null,"peak_dbfs":"x",)"
              R"("clipped_samples":4,"grid_median_deviation_ms":null,"loop":null})"},
         }) {
        EXPECT_EQ(compact(describe_take(2, parsed(take))), expected) << take;
    }
}

TEST(SongInfo, EmptyDocument) {
    TempDir dir;
    auto info = song_info(dir.path(), parsed("{}"));
    ASSERT_TRUE(info) << info.error();
    // The folder changes from run to run, so it is made with the same path function and then
    // written as JSON, which also escapes characters such as backslashes.
    const std::string folder = compact(json::Value(session_store::path_text(dir.path())));
    EXPECT_EQ(compact(*info),
              R"({"song":"","bpm":120.0,"sample_rate":48000,"folder":)" + folder +
                  R"(,"time_signature":"4/4","key":"","master_gain_db":0.0,"auto_fade_in_ms":10.0,)"
                  R"("auto_fade_out_ms":10.0,"markers":[],"tracks":[],"master_inserts":[],"bpm_ramp":false,)"
                  R"("tempo_changes":[],"signature_changes":[],"removed":null,"split":null,"normalization":null,)"
                  R"("regions":[],"undos_left":0,"redos_left":0,"playback_updated":null})");
}

TEST(SongInfo, DocumentValues) {
    struct Case {
        std::string doc;
        std::string key;
        std::string expected;
    };
    // A marker without an end runs to the nearest later bar, not to the next entry: A at 1 ends at
    // 3, where C starts, though B at 5 comes first in the list. The last marker has no end, and
    // two markers on the same bar do not end each other. A sample rate that is negative or not an
    // integer falls back to 48000.
    for (const Case& c : std::vector<Case>{
             {R"({"time_signature":""})", "time_signature", R"("4/4")"},
             {R"({"time_signature":"7/8"})", "time_signature", R"("7/8")"},
             {R"({"sr":44100.0})", "sample_rate", "48000"},
             {R"({"sr":-1})", "sample_rate", "48000"},
             {R"({"sr":44100})", "sample_rate", "44100"},
             {R"({"markers":[{"name":"A","bar":1},{"name":"B","bar":5},{"name":"C","bar":3,"end":4}]})", "markers",
              R"([{"name":"A","bar":1.0,"end":3.0,"end_explicit":false},{"name":"B","bar":5.0,"end":null,)"
              R"("end_explicit":false},{"name":"C","bar":3.0,"end":4.0,"end_explicit":true}])"},
             {R"({"markers":[{"bar":2},{"bar":2}]})", "markers",
              R"([{"name":"","bar":2.0,"end":null,"end_explicit":false},{"name":"","bar":2.0,"end":null,"end_explicit":false}])"},
             {R"({"signature_changes":[{"bar":3,"numerator":3}]})", "signature_changes",
              R"([{"bar":3,"numerator":3,"denominator":4}])"},
             {R"({"tempo_changes":[{"bar":3,"bpm":100}]})", "tempo_changes", R"([{"bar":3.0,"bpm":100.0,"ramp":false}])"},
             {R"({"master_inserts":{"id":"x"}})", "master_inserts", "[]"},
             {R"({"master_inserts":[{"id":"m","kind":"limiter"}]})", "master_inserts",
              R"([{"id":"m","kind":"limiter","path":"","bypass":false,"params":[],"key_track":""}])"},
             {R"({"name":"Song","bpm":90,"key":"Am","bpm_ramp":true})", "bpm", "90.0"},
             {R"({"tracks":[{"name":"A","clips":[{}]},{"name":"B","mute":true,"clips":[{}]}]})", "tracks", ""},
         }) {
        TempDir dir;
        auto info = song_info(dir.path(), parsed(c.doc));
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // good result.
        EXPECT_TRUE(info) << c.doc << ": " << info.error();
        // EXPECT does not leave the loop, so a failed result has to be skipped before it is
        // dereferenced.
        if (!info) continue;
        // Whole track objects would be long to spell out, so this case leaves its expected text
        // empty and checks only that the muted track is not audible.
        if (c.key == "tracks") {
            const json::Array& tracks = info->get("tracks")->as_array();
            ASSERT_EQ(tracks.size(), 2u);
            EXPECT_EQ(member(tracks[0], "audible"), "true");
            EXPECT_EQ(member(tracks[1], "audible"), "false");
        } else {
            EXPECT_EQ(member(*info, c.key), c.expected) << c.doc;
        }
    }
}

TEST(SongInfo, JournalCountsAndTempoFailure) {
    TempDir dir;
    write_file(dir.path() / "session.json", "{}");
    // Two pushes make two undo entries; the recorded step then moves one over to the redo side,
    // which leaves the counts 1 and 1 checked below.
    ASSERT_TRUE(history_journal::push(dir.path(), parsed(R"({"bpm":100})")));
    ASSERT_TRUE(history_journal::push(dir.path(), parsed(R"({"bpm":110})")));
    auto step = history_journal::record_step(dir.path(), false, R"({"bpm":120})");
    ASSERT_TRUE(step && *step);
    auto info = song_info(dir.path(), parsed("{}"));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(member(*info, "undos_left"), "1");
    EXPECT_EQ(member(*info, "redos_left"), "1");

    // Tempo and signature data get no fallback: a bpm of 0, a list that is no array, an entry
    // without its values or a fractional signature bar fails the whole read. Compare
    // master_inserts, where a wrong type simply gives an empty list.
    for (const std::string doc : {R"({"bpm":0})", R"({"tempo_changes":5})", R"({"tempo_changes":[{}]})",
                                 R"({"signature_changes":[{"bar":2.5,"numerator":3}]})"}) {
        auto bad = song_info(dir.path(), parsed(doc));
        EXPECT_FALSE(bad) << doc;
        if (!bad) {
            EXPECT_FALSE(bad.error().empty()) << doc;
        }
    }
}

TEST(SongSummaries, SongsAndOverview) {
    TempDir root;
    // A song is found as a folder under the root that holds studio/session.json; the folder's name
    // becomes the song's name in the summary.
    auto song = [&](std::string_view name, std::string_view doc) {
        write_file(root.path() / name / "studio" / "session.json", doc);
    };
    {
        // A root without songs is a success with an empty list, not an error.
        auto empty = song_summaries(root.path().string(), "");
        ASSERT_TRUE(empty) << empty.error();
        EXPECT_EQ(compact(*empty), "[]");
    }
    song("a", R"({"tracks":[]})");
    // The clips are out of order on purpose, and two share the start 1.0, so the overview's
    // sorting by start and then by length can be seen.
    song("b", R"({"bpm":120,"sr":44100,"key":"C","tracks":[
        {"name":"Gtr","color":"#f00","clips":[{"position_s":4.0,"duration_s":2.0},{"position_s":1.0}]},
        {"name":"Keys","midi_clips":[{"position_bar":1,"length_bars":2},{"length_bars":1}]},
        {"clips":[{"position_s":3.0,"duration_s":1.0},{"position_s":1.0,"duration_s":2.0},
                  {"position_s":1.0,"duration_s":1.0},{"position_s":10.0,"duration_s":2.125}]}]})");
    song("c", R"({"tracks":[{"clips":[{"position_s":10.0,"duration_s":2.375}]}]})");
    // The entry for b is a number and not a path. The read must still succeed and report b's
    // folder under the root, as checked below.
    write_file(root.path() / "projects.json", R"({"b":5})");

    auto all = song_summaries(root.path().string(), (root.path() / "projects.json").string());
    ASSERT_TRUE(all) << all.error();
    const json::Array& list = all->as_array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(member(list[0], "name"), R"("a")");
    EXPECT_EQ(member(list[0], "tracks"), "0");
    EXPECT_EQ(member(list[0], "overview"), R"({"duration_s":0.0,"lanes":[]})");
    EXPECT_EQ(member(list[0], "bpm"), "120.0");
    EXPECT_EQ(member(list[0], "sample_rate"), "48000");
    EXPECT_EQ(member(list[0], "folder"), compact(json::Value(session_store::path_text(root.path() / "a"))));
    // Only the shape of the date is checked: a text like 2024-03-05T14:07:09Z has 20 characters
    // and ends in Z.
    const std::string date = list[0].get("date")->is_string() ? list[0].get("date")->as_string() : "";
    EXPECT_EQ(date.size(), 20u);
    EXPECT_EQ(date.back(), 'Z');

    EXPECT_EQ(member(list[1], "sample_rate"), "44100");
    EXPECT_EQ(member(list[1], "tracks"), "3");
    EXPECT_EQ(member(list[1], "key"), R"("C")");
    EXPECT_EQ(member(list[1], "folder"), compact(json::Value(session_store::path_text(root.path() / "b"))));
    // Lanes hold pairs of start and length in seconds. The Gtr clip with neither duration nor take
    // is left out. MIDI bars are converted at 2 s each, so position 1 with length 2 becomes
    // [2.0,4.0]. The song ends at 10 + 2.125 = 12.125, which rounds to the even 12.12.
    EXPECT_EQ(member(list[1], "overview"),
              R"({"duration_s":12.12,"lanes":[{"name":"Gtr","color":"#f00","clips":[[4.0,2.0]]},)"
              R"({"name":"Keys","color":"","clips":[[0.0,2.0],[2.0,4.0]]},)"
              R"({"name":"","color":"","clips":[[1.0,1.0],[1.0,2.0],[3.0,1.0],[10.0,2.125]]}]})");
    // The other side of the same rounding: 10 + 2.375 = 12.375 goes up to 12.38.
    EXPECT_EQ(member(*list[2].get("overview"), "duration_s"), "12.38");
}

TEST(SongSummaries, OneBrokenSongFailsTheRead) {
    TempDir root;
    // The broken song sits between two good ones, so an answer that skipped it and listed the
    // others would be noticed.
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"a", "{}"}, {"b", "{not json"}, {"c", "{}"}}) {
        write_file(root.path() / name / "studio" / "session.json", text);
    }
    auto r = song_summaries(root.path().string(), "");
    EXPECT_FALSE(r);
    if (!r) {
        EXPECT_FALSE(r.error().empty());
    }
    // Now b parses as JSON but has a tempo that can't be used, which fails the list just as
    // unreadable text does.
    write_file(root.path() / "b" / "studio" / "session.json", R"({"bpm":-1})");
    EXPECT_FALSE(song_summaries(root.path().string(), ""));
}

// What the reads "info" and "summaries" answer: a value, refusal R1, R2, or an error text.
TEST(InfoReads, AnswersRefusalsAndErrors) {
    // The outcome is one text: "value", "error", or a refusal's kind and key, followed by "reason"
    // if its parameters carry one.
    struct Case {
        std::string session;  // "" for no session.json
        bool summaries;
        std::string outcome;
    };
    // Text that is not JSON is an error, while JSON with an unusable tempo is a refusal with a
    // reason. Without session.json the info read refuses, but the summaries read answers with a
    // list, since a folder without that file is not a song.
    for (const Case& c : std::vector<Case>{
             {"{}", false, "value"},
             {"", false, "missing error.input_not_found"},
             {R"({"bpm":0})", false, "session session.invalid reason"},
             {"{not json", false, "error"},
             {"{}", true, "value"},
             {R"({"bpm":0})", true, "session session.invalid reason"},
             {"", true, "value"},
         }) {
        TempDir root;
        const fs::path studio = root.path() / "song" / "studio";
        // The folder is made even when no session is written, so only the file itself is absent in
        // those cases.
        fs::create_directories(studio);
        if (!c.session.empty()) write_file(studio / "session.json", c.session);
        SongRead read;
        if (c.summaries) read.value = SongRead::Summaries{root.path().string(), ""};
        else read.value = SongRead::Info{};
        auto out = read::apply_read(read, studio);
        std::string got;
        // The error has to be ruled out first, because refusal and value can be looked at only on
        // a result that holds something.
        if (!out) got = "error";
        else if (out->refusal) {
            got = out->refusal->kind + " " + out->refusal->key;
            if (out->refusal->params.get("reason")) got += " reason";
        } else {
            got = "value";
            // Info answers with an object that has a song member, summaries with an array; this
            // catches a read sent to the wrong handler.
            const bool shaped = c.summaries ? out->value.is_array() : out->value.get("song") != nullptr;
            EXPECT_TRUE(shaped) << c.session;
        }
        EXPECT_EQ(got, c.outcome) << c.session << " summaries=" << c.summaries;
    }
}

}  // namespace
}  // namespace plevik::info
