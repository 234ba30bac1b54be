/*
 * Pins down what a stored session document turns into when it is described, compared as compact
 * JSON so that key order and number form count. Whole-session tests go through describe_session,
 * with WAV files in a temporary directory where lengths and sizes matter. Track, insert, MIDI and
 * automation tests call the narrower functions directly, passing in the name table, tempo map or
 * rate these need. Many malformed fields are expected to fall back to a default, while a tempo map
 * that can't be built fails the whole description. Expected parameter lists are built from
 * complete default lists with named changes applied.
 */
#include "application/plevik/reads/described.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "application/plevik/core/document.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace plevik::described {
namespace {

namespace fs = std::filesystem;

// Bad JSON fails the test without stopping it, and a default Value is returned in place of the
// missing result.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

std::string compact(const json::Value& v) { return json::to_compact(v); }

// A mono 16-bit PCM file of `frames` silent frames; returns its size in bytes.
std::uint64_t write_wav(const fs::path& file, std::uint32_t rate, std::uint32_t frames, std::uint16_t channels = 1) {
    // The takes and freeze folders don't exist in a new temporary directory, and opening an
    // ofstream doesn't create them.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    // WAV fields are little-endian, so bytes go out lowest first whatever the host's own order.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&](std::uint16_t v) {
        out.put(static_cast<char>(v & 0xff));
        out.put(static_cast<char>(v >> 8));
    };
    // Two bytes per sample: 32000 mono frames make 64000 bytes of data. With zero channels this is
    // 0 and the file is only a header.
    const std::uint32_t data = frames * channels * 2;
    out.write("RIFF", 4);
    // The RIFF size leaves out the tag and the size field itself, which are 8 of the 44 header
    // bytes.
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    // The format block is 16 bytes long, and format 1 is plain PCM.
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(data);
    out << std::string(data, '\0');
    // The returned size is what the tests expect in source_bytes, so it has to agree with the
    // bytes written above: a 44-byte header plus the data.
    return 44 + data;
}

json::Value describe(const fs::path& studio, std::string_view doc) {
    auto d = describe_session(studio, parsed(doc));
    EXPECT_TRUE(d) << (d ? "" : d.error());
    return d ? *d : json::Value();
}

// Use it only with documents whose tempo map can be built, since the result is dereferenced
// without a check.
tempo::TempoMap map_of(std::string_view doc) { return *session_tempo_map(parsed(doc)); }

TEST(DescribedSession, EmptyDocument) {
    // Each fallback shows up here: 48000 Hz, 120 bpm, 4/4 and a single tempo at bar 1. The
    // song_dir is the path passed in, and the folder needn't exist.
    EXPECT_EQ(compact(describe("/songs/a/studio", "{}")),
              R"({"natural_end":0,"source_bytes":0,"sample_rate":48000,"bpm":120.0,"beats_per_bar":4,)"
              R"("tempo_map":{"tempos":[{"bar":1.0,"bpm":120.0,"ramp":false}],)"
              R"("signatures":[{"bar":1,"numerator":4,"denominator":4}]},"master_gain_db":0.0,)"
              R"("master_inserts":[],"tracks":[],"song_dir":"/songs/a/studio"})");
}

TEST(DescribedSession, SampleRateBpmAndMaster) {
    struct Case {
        std::string doc;
        std::string rate, bpm, gain, bpb;
    };
    // A rate must be a non-negative integer: 44100.0, -1 and "96000" all fall back to 48000, while
    // 0 is kept as given. An integer bpm or gain is accepted and written as a real, so 90 gives
    // 90.0. The beats per bar are the upper number of the time signature, 7 for "7/8".
    for (const Case& c : std::vector<Case>{
             {R"({"sr":44100.0})", "48000", "120.0", "0.0", "4"},  // a real is not a rate
             {R"({"sr":44100})", "44100", "120.0", "0.0", "4"},
             {R"({"sr":-1,"bpm":90,"master_gain_db":-3})", "48000", "90.0", "-3.0", "4"},
             {R"({"sr":"96000","bpm":"fast","time_signature":"7/8"})", "48000", "120.0", "0.0", "7"},
             {R"({"sr":0})", "0", "120.0", "0.0", "4"},
         }) {
        const json::Value d = describe("/s", c.doc);
        EXPECT_EQ(compact(*d.get("sample_rate")), c.rate) << c.doc;
        EXPECT_EQ(compact(*d.get("bpm")), c.bpm) << c.doc;
        EXPECT_EQ(compact(*d.get("master_gain_db")), c.gain) << c.doc;
        EXPECT_EQ(compact(*d.get("beats_per_bar")), c.bpb) << c.doc;
    }
}

TEST(DescribedSession, TempoMapErrorFails) {
    const json::Value doc = parsed(R"({"signature_changes":[{"bar":3,"numerator":3,"denominator":5}]})");
    // The expected message comes from the tempo map code itself, so the test holds only that
    // describe_session passes the error on unchanged, whatever its wording.
    auto expected = session_tempo_map(doc);
    ASSERT_FALSE(expected);
    auto d = describe_session("/s", doc);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), expected.error());
}

TEST(DescribedSession, NaturalEndAndSourceBytes) {
    // The files below must outlive the calls to describe, because lengths and sizes are taken from
    // disk.
    testing_support::TempDir dir("described");
    const fs::path studio = dir.path();
    // The rate differs from the session's 48000 on purpose: 32000 frames at 8000 Hz are 4 s, which
    // is 192000 session frames.
    const std::uint64_t take = write_wav(studio / "takes/t4.wav", 8000, 32000);     // 4 s
    const std::uint64_t other = write_wav(studio / "takes/t1.wav", 48000, 48000);   // 1 s
    const std::uint64_t freeze = write_wav(studio / "freeze/f.wav", 48000, 24000);  // 0.5 s
    // 16000 stereo frames hold as many data bytes as t4 does, 64000, so it is the 2 s length that
    // shows whether channels are taken into account.
    const std::uint64_t stereo = write_wav(studio / "takes/stereo.wav", 8000, 16000, 2);  // 2 s
    const std::uint64_t no_rate = write_wav(studio / "takes/rate0.wav", 0, 2);   // rate 0: no length
    const std::uint64_t silent = write_wav(studio / "takes/ch0.wav", 8000, 100, 0);  // no channels
    // A clip's take is an index into this list: 0 is t4, 1 is t1, 2 names a file that isn't there,
    // 3 is stereo, 4 has rate 0, 5 has no channels and 6 has no file name.
    const std::string takes =
        R"("takes":[{"file":"takes/t4.wav"},{"file":"takes/t1.wav"},{"file":"takes/none.wav"},)"
        R"({"file":"takes/stereo.wav"},{"file":"takes/rate0.wav"},{"file":"takes/ch0.wav"},{}])";
    // `end` is in frames at the session rate, 48000 here as no row sets one; `bytes` is the total
    // size of the source files counted.
    struct Case {
        std::string tracks;
        std::int64_t end;
        std::uint64_t bytes;
    };
    // A clip without a duration runs to the end of its take: 4 s of take less a start of 1 s gives
    // 3 s, or 144000 frames, and a start past the end gives 0. Two clips on one take count its
    // bytes once, and a take of 0.5 is read as take 0. A freeze file replaces the clips, even when
    // it is missing, but an empty name doesn't. MIDI bars count from 0, so bar 2 plus one bar ends
    // at 6 s, or 288000, and only on an instrument track.
    for (const Case& c : std::vector<Case>{
             {R"([{"clips":[{"position_s":2.0,"duration_s":1.5}]}])", 168000, 0},
             {"[{" + takes + R"(,"clips":[{"take":0,"start_s":1.0,"position_s":0}]}])", 144000, take},
             {"[{" + takes + R"(,"clips":[{"take":0,"start_s":5.0}]}])", 0, take},
             {"[{" + takes + R"(,"clips":[{"take":0,"duration_s":1},{"take":0,"duration_s":2}]}])", 96000, take},
             {"[{" + takes + R"(,"clips":[{"take":1,"duration_s":1},{"take":0.5,"duration_s":1}]}])", 48000,
              other + take},
             {"[{" + takes + R"(,"clips":[{"take":2},{"take":9}]}])", 0, 0},
             {"[{" + takes + R"(,"clips":[{"take":3,"position_s":1}]}])", 144000, stereo},
             {"[{" + takes + R"(,"clips":[{"take":4}]}])", 0, no_rate},  // unreadable, as in every view
             {"[{" + takes + R"(,"clips":[{"take":5},{"take":6}]}])", 0, silent},
             {R"([{"frozen":true,"freeze_file":"freeze/f.wav",)" + takes +
                  R"(,"clips":[{"take":0,"position_s":50,"duration_s":1}]}])",
              24000, freeze},
             {R"([{"frozen":true,"freeze_file":"freeze/missing.wav",)" + takes + R"(,"clips":[{"take":0}]}])", 0, 0},
             {R"([{"frozen":true,"freeze_file":"",)" + takes + R"(,"clips":[{"take":0}]}])", 192000, take},
             {R"([{"clips":[{"position_s":-10,"duration_s":1}]}])", 0, 0},
             {R"([{"kind":"instrument","midi_clips":[{"position_bar":2,"length_bars":1}]},{"clips":[{"duration_s":1}]}])",
              288000, 0},
             {R"([{"kind":"audio","midi_clips":[{"position_bar":2,"length_bars":1}]}])", 0, 0},
         }) {
        // No sample rate or tempo is given, so 48000 Hz and 120 bpm in 4/4 apply, which makes a
        // bar 2 s long.
        const json::Value d = describe(studio, R"({"tracks":)" + c.tracks + "}");
        // The end is the furthest one over all tracks and never below zero: a 1 s clip at -10 s
        // gives 0.
        EXPECT_EQ(compact(*d.get("natural_end")), std::to_string(c.end)) << c.tracks;
        // A file with no usable length still adds its size, as the rows with rate 0 and with no
        // channels show.
        EXPECT_EQ(compact(*d.get("source_bytes")), std::to_string(c.bytes)) << c.tracks;
    }
}

TEST(DescribedSession, NamesResolveToTheLaterTrack) {
    // Ids are one-based positions in the track list. Two tracks are called "Bus", and a reference
    // by that name has to reach the second one, so id 2 is expected rather than 1.
    const json::Value d = describe("/s", R"({"tracks":[
        {"name":"Bus","kind":"bus"},
        {"name":"Bus"},
        {"name":"Lead","output":"Bus","sends":[{"target":"Bus","level_db":-6}],
         "inserts":[{"id":"c","kind":"compressor","key_track":"Bus"}]}],
        "master_inserts":[{"id":"m","kind":"limiter","key_track":"Lead"}]})");
    const json::Value& lead = d.get("tracks")->as_array()[2];
    EXPECT_EQ(compact(*lead.get("output")), "2");
    EXPECT_EQ(compact(*lead.get("sends")), R"([{"target":2,"level_db":-6.0,"pre_fader":false}])");
    EXPECT_EQ(compact(*lead.get("inserts")->as_array()[0].get("key_track_id")), "2");
    // The master inserts use the same table as the tracks: "Lead" is third, so its id is 3.
    EXPECT_EQ(compact(*d.get("master_inserts")->as_array()[0].get("key_track_id")), "3");
    // The bus flag follows each track's own kind, so sharing a name with a bus doesn't make the
    // second track one.
    EXPECT_EQ(compact(*d.get("tracks")->as_array()[0].get("bus")), "true");
    EXPECT_EQ(compact(*d.get("tracks")->as_array()[1].get("bus")), "false");
}

// The described track always gets id 1, whatever is in `others`. Names are looked up only in
// `others`, so a track can't be reached by its own name unless it is listed there. The tempo map
// is the default one, 120 bpm in 4/4.
json::Value track(std::string_view t, std::string_view others = "[]", std::uint32_t rate = 48000) {
    const json::Value tracks = parsed(others);
    return describe_track(1, parsed(t), track_name_ids(tracks.as_array()), map_of("{}"), rate);
}

TEST(DescribedTracks, WholeTrack) {
    // A flag has to be a real boolean: solo given as 1 is described as false. Without a kind the
    // instrument is null.
    EXPECT_EQ(compact(track(R"({"name":"A","gain_db":-3,"pan":0.5,"mute":true,"solo":1})")),
              R"({"id":1,"name":"A","gain_db":-3.0,"pan":0.5,"mute":true,"solo":false,"clips":[],)"
              R"("session_clips":true,"inserts":[],"midi_clips":[],"instrument":null,"pitch":[],"bus":false,)"
              R"("output":null,"sends":[],"automation":[]})");
    // With a freeze file in use, the clips, inserts, MIDI clips, instrument and pitch are emptied
    // although the document has each of them. Gain, output, sends and automation still come
    // through. The name 3 isn't text, so it becomes "".
    EXPECT_EQ(compact(track(R"({"name":3,"kind":"instrument","frozen":true,"freeze_file":"f.wav","gain_db":2,
        "inserts":[{"id":"x","kind":"delay"}],"midi_clips":[{"position_bar":1}],"output":"Me","instrument":"sampler:k",
        "clips":[{"duration_s":4,"pitch":{"edits":[{"start_s":1,"duration_s":1,"cents":200}]}}],
        "sends":[{"target":"Me","pre_fader":true}],"automation":[{"target":"volume"}]})",
                            R"([{"name":"Me"}])")),
              R"({"id":1,"name":"","gain_db":2.0,"pan":0.0,"mute":false,"solo":false,"clips":[],)"
              R"("session_clips":true,"inserts":[],"midi_clips":[],"instrument":null,"pitch":[],"bus":false,)"
              R"("output":1,"sends":[{"target":1,"level_db":0.0,"pre_fader":true}],)"
              R"("automation":[{"target":"volume","insert_id":null,"param":null,"points":[]}]})");
}

TEST(DescribedTracks, FrozenNeedsAFreezeFile) {
    // The frozen flag alone isn't enough: with an empty freeze_file the track keeps its MIDI
    // clips, inserts and instrument.
    const json::Value t = track(R"({"kind":"instrument","frozen":true,"freeze_file":"",
        "midi_clips":[{}],"inserts":[{"id":"x","kind":"delay"}]})");
    EXPECT_EQ(t.get("midi_clips")->as_array().size(), 1u);
    EXPECT_EQ(t.get("inserts")->as_array().size(), 1u);
    EXPECT_TRUE(t.get("instrument")->is_object());
}

TEST(DescribedTracks, Instruments) {
    struct Case {
        std::string fields;
        std::string instrument;
    };
    // Shared by the rows with an empty, literal "builtin", non-text or absent instrument, which
    // all have to give the same result.
    const std::string builtin = R"({"kind":"builtin","path":"","params":[],"preset":""})";
    // A sampler path is kept as written, backslashes included, when it is relative and free of "."
    // and ".." parts. Otherwise it is blanked, though the kind stays sampler, and a sampler's
    // preset is dropped. A .vst3 path may be absolute. Its parameters turn from an object into a
    // list in document order, b before a, with values of any type untouched; parameters given as
    // an array produce an empty list.
    for (const Case& c : std::vector<Case>{
             {R"("instrument":"sampler:kits/drums")", R"({"kind":"sampler","path":"kits/drums","params":[],"preset":""})"},
             {R"("instrument":"sampler:kits\\drums","instrument_preset":"p")",
              R"({"kind":"sampler","path":"kits\\drums","params":[],"preset":""})"},
             {R"("instrument":"sampler:../drums")", R"({"kind":"sampler","path":"","params":[],"preset":""})"},
             {R"("instrument":"sampler:kits/../drums")", R"({"kind":"sampler","path":"","params":[],"preset":""})"},
             {R"("instrument":"sampler:C:\\drums")", R"({"kind":"sampler","path":"","params":[],"preset":""})"},
             {R"("instrument":"sampler:/drums")", R"({"kind":"sampler","path":"","params":[],"preset":""})"},
             {R"("instrument":"sampler:./drums")", R"({"kind":"sampler","path":"","params":[],"preset":""})"},
             {R"("instrument":"sampler:")", R"({"kind":"sampler","path":"","params":[],"preset":""})"},
             {R"("instrument":"")", builtin},
             {R"("instrument":"builtin")", builtin},
             {R"("instrument":7)", builtin},
             {"\"x\":1", builtin},
             {R"("instrument":"C:\\plugins\\synth.vst3","instrument_params":{"b":0.5,"a":[1],"c":null},)"
              R"("instrument_preset":"warm")",
              R"({"kind":"vst3","path":"C:\\plugins\\synth.vst3","params":[{"param":"b","value":0.5},)"
              R"({"param":"a","value":[1]},{"param":"c","value":null}],"preset":"warm"})"},
             {R"("instrument":"/p/s.vst3","instrument_params":[1])",
              R"({"kind":"vst3","path":"/p/s.vst3","params":[],"preset":""})"},
         }) {
        EXPECT_EQ(compact(*track(R"({"kind":"instrument",)" + c.fields + "}").get("instrument")), c.instrument)
            << c.fields;
    }
}

TEST(DescribedTracks, OutputsAndSends) {
    struct Case {
        std::string fields;
        std::string output, sends;
    };
    // A is id 1, B is id 2, and the track without a name is entered under "" as id 3.
    const std::string names = R"([{"name":"A"},{"name":"B"},{}])";
    // An unknown output gives null, and an unknown send is dropped, so three sends become two. A
    // send with no target looks up "" and finds the unnamed track 3, whereas an empty output stays
    // null and doesn't resolve to it.
    for (const Case& c : std::vector<Case>{
             {R"("output":"B")", "2", "[]"},
             {R"("output":"")", "null", "[]"},
             {R"("output":"Z")", "null", "[]"},
             {R"("output":5)", "null", "[]"},
             {R"("sends":[{"target":"A","level_db":-1},{"target":"Z"},{"target":"B","pre_fader":true}])", "null",
              R"([{"target":1,"level_db":-1.0,"pre_fader":false},{"target":2,"level_db":0.0,"pre_fader":true}])"},
             {R"("sends":[{"level_db":-2}])", "null", R"([{"target":3,"level_db":-2.0,"pre_fader":false}])"},
         }) {
        const json::Value t = track("{" + c.fields + "}", names);
        EXPECT_EQ(compact(*t.get("output")), c.output) << c.fields;
        EXPECT_EQ(compact(*t.get("sends")), c.sends) << c.fields;
    }
}

TEST(DescribedTracks, PitchCurve) {
    struct Case {
        std::string clips;
        std::string pitch;
    };
    // Builds the expected points as text. The semitones are passed as strings so that a row states
    // the exact number form, such as "2.0".
    auto pts = [](std::vector<std::pair<std::int64_t, std::string>> p) {
        std::string s = "[";
        // The comma goes in only once something follows the opening bracket.
        for (const auto& [f, v] : p)
            s += (s.size() > 1 ? "," : "") + std::string(R"({"frame":)") + std::to_string(f) + R"(,"semitones":)" + v + "}";
        return s + "]";
    };
    // Edits are placed from the clip's position: 10 s + 1 s is frame 528000, reached from a point
    // 576 frames earlier, at 527424. The way back also starts 576 frames before the end, at
    // 575424, and 200 cents are 2.0 semitones. In the second row the edits are only 960 frames
    // apart, so the curve holds 1.0 until 48384 and doesn't return to 0 between them. A shift of
    // 0.005 cents, a clip of 48 frames or one without a duration gives no points.
    for (const Case& c : std::vector<Case>{
             {R"([{"position_s":10.0,"duration_s":4,"pitch":{"edits":[{"start_s":1.0,"duration_s":1.0,"cents":200}]}}])",
              pts({{527424, "0.0"}, {528000, "2.0"}, {575424, "2.0"}, {576000, "0.0"}})},
             {R"([{"duration_s":4,"pitch":{"edits":[{"start_s":0.5,"duration_s":0.5,"cents":100},)"
              R"({"start_s":1.02,"duration_s":0.48,"cents":-100}]}}])",
              pts({{23424, "0.0"}, {24000, "1.0"}, {47424, "1.0"}, {48384, "1.0"}, {48960, "-1.0"},
                   {71424, "-1.0"}, {72000, "0.0"}})},
             {R"([{"duration_s":4,"pitch":{"edits":[{"start_s":1,"duration_s":1,"cents":0.005}]}}])", "[]"},
             {R"([{"duration_s":0.001,"pitch":{"edits":[{"start_s":0,"duration_s":1,"cents":100}]}}])", "[]"},
             {R"([{"pitch":{"edits":[{"start_s":1,"duration_s":1,"cents":100}]}}])", "[]"},
             {R"([{"duration_s":4,"pitch":{"edits":[]}}])", "[]"},
             // The ramp never starts before frame 1 and the span ends before the clip does.
             {R"([{"duration_s":1,"pitch":{"edits":[{"start_s":0,"duration_s":5,"cents":100}]}}])",
              pts({{1, "1.0"}, {47423, "1.0"}, {47999, "0.0"}})},
             // Overlapping clips merge by frame, the earlier clip first.
             {R"([{"position_s":0,"duration_s":4,"pitch":{"edits":[{"start_s":1,"duration_s":1,"cents":100}]}},)"
              R"({"position_s":0,"duration_s":4,"pitch":{"edits":[{"start_s":1,"duration_s":1,"cents":-100}]}}])",
              pts({{47424, "0.0"}, {47424, "0.0"}, {48000, "1.0"}, {48000, "-1.0"}, {95424, "1.0"},
                   {95424, "-1.0"}, {96000, "0.0"}, {96000, "0.0"}})},
         }) {
        EXPECT_EQ(compact(*track(R"({"clips":)" + c.clips + "}").get("pitch")), c.pitch) << c.clips;
    }
}

json::Value params_with(const std::vector<std::pair<std::string, double>>& changes, json::Array base) {
    // Only values already in `base` are replaced and the order stays that of `base`. A name that
    // isn't there changes nothing, so names in the tables must be spelled as in the default list.
    for (const auto& [name, value] : changes)
        for (json::Value& p : base)
            if (p.get("param")->as_string() == name) p.as_object().set("value", json::Value(value));
    return json::Value(std::move(base));
}

json::Value entry(std::string name, double value) {
    json::Object o;
    // The name goes in before the value because the compact text is compared, key order included.
    o.push_unique("param", json::Value(std::move(name)));
    o.push_unique("value", json::Value(value));
    return json::Value(std::move(o));
}

// The default parameter lists, written out from the parameter tables.
json::Array defaults_of(std::string_view kind) {
    json::Array out;
    // Any kind other than "compressor" gets the EQ list.
    if (kind == "compressor") {
        for (auto [n, v] : std::vector<std::pair<std::string, double>>{
                 {"threshold", -18}, {"ratio", 4}, {"attack", 10}, {"release", 100}, {"knee", 0}, {"mix", 1},
                 {"makeup", 0}, {"auto_makeup", 0}, {"detector_peak", 0}, {"detector_hz", 0}, {"detector_ms", 50}})
            out.push_back(entry(n, v));
        return out;
    }
    // One column per band, 0 to 7. Bands 1 to 3 start enabled, so rows that touch band 2 don't
    // depend on changing its enabled value.
    const double type[8] = {0, 2, 4, 4, 1, 4, 4, 4}, enabled[8] = {0, 1, 1, 1, 0, 0, 0, 0};
    const double freq[8] = {80, 120, 400, 2500, 12000, 1000, 1000, 1000};
    // The count says 5, yet all eight bands are listed: one entry plus eight times six makes 49.
    out.push_back(entry("band_count", 5));
    // The six entries of a band must stay in this order, since the lists are compared as text.
    for (int b = 0; b < 8; ++b) {
        const std::string p = "band_" + std::to_string(b) + "_";
        out.push_back(entry(p + "type", type[b]));
        out.push_back(entry(p + "enabled", enabled[b]));
        out.push_back(entry(p + "freq", freq[b]));
        out.push_back(entry(p + "gain", 0));
        out.push_back(entry(p + "q", 1));
        out.push_back(entry(p + "slope", 12));
    }
    return out;
}

TEST(DescribedInserts, LegacyInserts) {
    // `ids` is the whole expected chain in order. An empty `eq` or `comp` means that the
    // parameters aren't compared for that row.
    struct Case {
        std::string fields;
        std::vector<std::string> ids;
        std::vector<std::pair<std::string, double>> eq, comp;
    };
    // Old single-value fields become generated inserts, EQ first and then compressor, ahead of the
    // stored ones. The highpass uses band 0, the bell band 2 and the lowpass band 4. A bell gain
    // or threshold of 0 produces no insert. Values are limited: 50000 Hz to 20000, a gain of 40 to
    // 18, a threshold of -90 to -60. A stored insert that already has the id suppresses the
    // generated one and keeps its own place, so an id never appears twice.
    for (const Case& c : std::vector<Case>{
             {R"("highpass_hz":80)", {"legacy-eq"}, {{"band_0_enabled", 1}, {"band_0_freq", 80}, {"band_0_slope", 24}}, {}},
             {R"("eq_hz":1000,"eq_gain_db":0)", {}, {}, {}},
             {R"("eq_hz":1000,"eq_gain_db":3)",
              {"legacy-eq"},
              {{"band_2_enabled", 1}, {"band_2_freq", 1000}, {"band_2_gain", 3}, {"band_2_q", 1}},
              {}},
             {R"("lowpass_hz":50000,"eq_hz":1000,"eq_gain_db":40,"eq_q":"x")",
              {"legacy-eq"},
              {{"band_4_enabled", 1}, {"band_4_freq", 20000}, {"band_4_slope", 24}, {"band_2_enabled", 1},
               {"band_2_freq", 1000}, {"band_2_gain", 18}, {"band_2_q", 1}},
              {}},
             {R"("comp_threshold_db":-18)",
              {"legacy-compressor"},
              {},
              {{"threshold", -18}, {"ratio", 3}, {"attack", 50}, {"release", 50}}},
             {R"("comp_threshold_db":-90,"comp_ratio":2)",
              {"legacy-compressor"},
              {},
              {{"threshold", -60}, {"ratio", 2}, {"attack", 50}, {"release", 50}}},
             {R"("comp_threshold_db":0)", {}, {}, {}},
             {R"("highpass_hz":80,"comp_threshold_db":-6,"inserts":[{"id":"legacy-eq","kind":"eq"}])",
              {"legacy-compressor", "legacy-eq"},
              {},
              {{"threshold", -6}, {"ratio", 3}, {"attack", 50}, {"release", 50}}},
             {R"("highpass_hz":80,"comp_threshold_db":-6,"inserts":[{"id":"legacy-compressor"},{"id":"d"}])",
              {"legacy-eq", "legacy-compressor", "d"},
              {{"band_0_enabled", 1}, {"band_0_freq", 80}, {"band_0_slope", 24}},
              {}},
         }) {
        const json::Value t = parsed("{" + c.fields + "}");
        // This works on the stored track, before any description, so an insert taken from the
        // document may lack fields that the generated ones have.
        const json::Array chain = effective_track_inserts(t);
        std::vector<std::string> ids;
        for (const json::Value& i : chain) ids.push_back(i.get("id")->as_string());
        EXPECT_EQ(ids, c.ids) << c.fields;
        for (const json::Value& i : chain) {
            const std::string& id = i.get("id")->as_string();
            // When the stored insert carries this id, its row leaves `eq` empty, as there is no
            // generated parameter list to compare. The compressor branch works the same way.
            if (id == "legacy-eq" && !c.eq.empty()) {
                EXPECT_EQ(compact(i), R"({"id":"legacy-eq","kind":"eq","params":)" +
                                          compact(params_with(c.eq, defaults_of("eq"))) + "}")
                    << c.fields;
            } else if (id == "legacy-compressor" && !c.comp.empty()) {
                EXPECT_EQ(compact(*i.get("params")), compact(params_with(c.comp, defaults_of("compressor"))))
                    << c.fields;
            }
        }
    }
}

TEST(DescribedInserts, PlainEqDefaults) {
    // hp_hz 0 names a legacy list but enables nothing: the plain default list.
    const json::Array out =
        describe_inserts(json::Array{parsed(R"({"kind":"eq","params":[{"param":"hp_hz","value":0}]})")}, NameIds{});
    EXPECT_EQ(compact(*out[0].get("params")), compact(json::Value(defaults_of("eq"))));
}

TEST(DescribedInserts, DescribedForm) {
    struct Case {
        std::string insert;
        std::string described;
    };
    // Kick is id 1 and the unnamed track is id 2, the id that turns up in each row without a key
    // track.
    const NameIds ids = track_name_ids(parsed(R"([{"name":"Kick"},{}])").as_array());
    // The id is worked out from the key track's name, so a stored key_track_id of 9 is replaced by
    // 1; an unknown name is kept, with a null id. An empty path becomes null. With slot b active,
    // the parameters and key track come from slot_b but the insert's own id stays "e". If slot_b
    // is absent, the insert's own parameters are used, and slot_b is ignored while slot a is
    // active. A bare 7 is described as an insert full of defaults.
    for (const Case& c : std::vector<Case>{
             {R"({"id":"c1","kind":"compressor","path":"","bypass":true,"params":[{"param":"ratio","value":2}],)"
              R"("key_track":"Kick","key_track_id":9})",
              R"({"id":"c1","kind":"compressor","path":null,"bypass":true,"params":[{"param":"ratio","value":2.0}],)"
              R"("key_track":"Kick","key_track_id":1})"},
             {R"({"id":"v","kind":"vst3","path":"/p/x.vst3","params":[{"value":"x"},{"param":"p"}],"key_track":"Nope"})",
              R"({"id":"v","kind":"vst3","path":"/p/x.vst3","bypass":false,"params":[{"param":"","value":0.0},)"
              R"({"param":"p","value":0.0}],"key_track":"Nope","key_track_id":null})"},
             // No key track: the name lookup of "" finds the unnamed track.
             {R"({"id":"d","kind":"delay"})",
              R"({"id":"d","kind":"delay","path":null,"bypass":false,"params":[],"key_track":null,"key_track_id":2})"},
             {R"({"id":"e","kind":"compressor","params":[{"param":"ratio","value":2}],"active_slot":"b",)"
              R"("slot_b":{"id":"other","params":[{"param":"ratio","value":8}],"key_track":"Kick"}})",
              R"({"id":"e","kind":"compressor","path":null,"bypass":false,"params":[{"param":"ratio","value":8.0}],)"
              R"("key_track":"Kick","key_track_id":1})"},
             {R"({"id":"e","kind":"compressor","params":[{"param":"ratio","value":2}],"active_slot":"b"})",
              R"({"id":"e","kind":"compressor","path":null,"bypass":false,"params":[{"param":"ratio","value":2.0}],)"
              R"("key_track":null,"key_track_id":2})"},
             {R"({"id":"e","kind":"compressor","params":[{"param":"ratio","value":2}],"active_slot":"a",)"
              R"("slot_b":{"params":[]}})",
              R"({"id":"e","kind":"compressor","path":null,"bypass":false,"params":[{"param":"ratio","value":2.0}],)"
              R"("key_track":null,"key_track_id":2})"},
             // Band-form EQ lists pass unchanged.
             {R"({"id":"q","kind":"eq","params":[{"param":"band_count","value":2},{"param":"hp_hz","value":90}]})",
              R"({"id":"q","kind":"eq","path":null,"bypass":false,"params":[{"param":"band_count","value":2.0},)"
              R"({"param":"hp_hz","value":90.0}],"key_track":null,"key_track_id":2})"},
             {"7", R"({"id":"","kind":"","path":null,"bypass":false,"params":[],"key_track":null,"key_track_id":2})"},
         }) {
        const json::Array out = describe_inserts(json::Array{parsed(c.insert)}, ids);
        // Stops here on a wrong count, because the next line reads the first element.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(compact(out[0]), c.described) << c.insert;
    }
}

TEST(DescribedInserts, OlderEqNames) {
    struct Case {
        std::string params;
        std::vector<std::pair<std::string, double>> changes;
    };
    // A list with older names is rebuilt on the full default list. A hp_hz of 90 enables band 0,
    // sets its frequency and gives it a slope of 24, while the unrelated "mix" entry disappears.
    // Out-of-range values are limited, a bell gain of -30 to -18 and a bell frequency of 5 to 20.
    // A band_count with a text value doesn't count as the band form, so lp_hz is still converted.
    for (const Case& c : std::vector<Case>{
             {R"([{"param":"hp_hz","value":90},{"param":"mix","value":1}])",
              {{"band_0_enabled", 1}, {"band_0_freq", 90}, {"band_0_slope", 24}}},
             {R"([{"param":"hp_hz","value":0}])", {}},
             {R"([{"param":"bell_gain","value":-30},{"param":"bell_hz","value":5},{"param":"bell_q","value":2}])",
              {{"band_2_gain", -18}, {"band_2_freq", 20}, {"band_2_q", 2}}},
             {R"([{"param":"lp_hz","value":9000},{"param":"band_count","value":"x"}])",
              {{"band_4_enabled", 1}, {"band_4_freq", 9000}, {"band_4_slope", 24}}},
         }) {
        const json::Value insert = parsed(R"({"id":"q","kind":"eq","params":)" + c.params + "}");
        const json::Array out = describe_inserts(json::Array{insert}, NameIds{});
        EXPECT_EQ(compact(*out[0].get("params")), compact(params_with(c.changes, defaults_of("eq")))) << c.params;
    }
}

TEST(DescribedMidi, Clips) {
    struct Case {
        std::string doc, clip;
        std::string described;
    };
    // Clip bars count from 0 while tempo changes count from 1. In the row with a tempo change, the
    // clip starts 1.5 bars in, at 3 s or frame 144000, and ends 3 bars in, at 8 s; its length is
    // therefore 5 s, or 240000 frames. Note and controller times stay in beats as reals. A note's
    // missing pitch becomes 60 and its velocity 100, but values that are present pass through
    // unchanged, even a null velocity or a channel of "x".
    for (const Case& c : std::vector<Case>{
             {"{}", R"({"position_bar":2,"length_bars":1})",
              R"({"position":192000,"length":96000,"notes":[],"controllers":[]})"},
             {"{}", R"({})", R"({"position":0,"length":0,"notes":[],"controllers":[]})"},
             // 120 bpm for two bars, then 60: bar 3 at 4 s, bar 4 at 8 s.
             {R"({"tempo_changes":[{"bar":3,"bpm":60}]})", R"({"position_bar":1.5,"length_bars":1.5})",
              R"({"position":144000,"length":240000,"notes":[],"controllers":[]})"},
             {"{}", R"({"notes":[{},{"start_beat":1,"duration_beats":0.5,"pitch":64.5,"velocity":null,"channel":"x"}]})",
              R"({"position":0,"length":0,"notes":[{"start":0.0,"duration":0.0,"pitch":60,"velocity":100,"channel":0},)"
              R"({"start":1.0,"duration":0.5,"pitch":64.5,"velocity":null,"channel":"x"}],"controllers":[]})"},
             {"{}", R"({"controllers":[{},{"start_beat":2,"kind":"cc","number":"7","value":64,"channel":3}]})",
              R"({"position":0,"length":0,"notes":[],"controllers":[{"start":0.0,"kind":"","number":0,"value":0.0,)"
              R"("channel":0},{"start":2.0,"kind":"cc","number":"7","value":64.0,"channel":3}]})"},
         }) {
        // The length depends on where the clip starts, so the map has to come from the row's own
        // document.
        EXPECT_EQ(compact(describe_midi_clip(parsed(c.clip), map_of(c.doc), 48000)), c.described) << c.clip;
    }
}

TEST(DescribedAutomation, Lanes) {
    struct Case {
        std::string lane;
        std::string described;
    };
    // An insert target splits at its first two colons, and later ones stay in the parameter:
    // "insert:eq:a:b" gives eq and a:b. An instrument target splits only when it has a single
    // colon. Targets that don't fit stay whole with null parts, while an empty part, as in
    // "insert::gain", is kept as "". Points keep the document's order, so frame 66150 comes before
    // 22050, and a missing position or value is 0.
    for (const Case& c : std::vector<Case>{
             {R"({"target":"volume"})", R"({"target":"volume","insert_id":null,"param":null,"points":[]})"},
             {R"({"target":"insert:eq-0a1b2c3d:band_2_gain"})",
              R"({"target":"insert","insert_id":"eq-0a1b2c3d","param":"band_2_gain","points":[]})"},
             {R"({"target":"insert:eq:a:b"})", R"({"target":"insert","insert_id":"eq","param":"a:b","points":[]})"},
             {R"({"target":"instrument:cutoff"})",
              R"({"target":"instrument","insert_id":null,"param":"cutoff","points":[]})"},
             {R"({"target":"insert:eq-0a1b2c3d"})",
              R"({"target":"insert:eq-0a1b2c3d","insert_id":null,"param":null,"points":[]})"},
             {R"({"target":"instrument:a:b"})", R"({"target":"instrument:a:b","insert_id":null,"param":null,"points":[]})"},
             {R"({"target":"send:a:b"})", R"({"target":"send:a:b","insert_id":null,"param":null,"points":[]})"},
             {R"({"target":"insert::gain"})", R"({"target":"insert","insert_id":"","param":"gain","points":[]})"},
             {R"({"target":"instrument:"})", R"({"target":"instrument","insert_id":null,"param":"","points":[]})"},
             {R"({})", R"({"target":"","insert_id":null,"param":null,"points":[]})"},
             {R"({"target":"pan","points":[{"position_s":1.5,"value":0.5},{"position_s":0.5},{"value":2}]})",
              R"({"target":"pan","insert_id":null,"param":null,"points":[{"frame":66150,"value":0.5},)"
              R"({"frame":22050,"value":0.0},{"frame":0,"value":2.0}]})"},
         }) {
        // At 44100 Hz a point at 1.5 s falls on frame 66150, which shows that the rate passed in
        // is the one used.
        EXPECT_EQ(compact(describe_automation(parsed(c.lane), 44100)), c.described) << c.lane;
    }
}

TEST(DescribedSession, FramesRoundHalfAwayAndSaturate) {
    struct Case {
        double seconds, rate;
        std::int64_t frames;
    };
    // Half a frame goes away from zero on both sides, to 1 and -1. Converting a double outside the
    // 64-bit range to an integer is undefined in C++, so the huge values must be held at the
    // limits beforehand, and NaN has to give 0.
    for (const Case& c : std::vector<Case>{
             {0.5 / 48000, 48000, 1},
             {-0.5 / 48000, 48000, -1},
             {1e300, 48000, std::numeric_limits<std::int64_t>::max()},
             {-1e300, 48000, std::numeric_limits<std::int64_t>::min()},
             {std::nan(""), 48000, 0},
         }) {
        EXPECT_EQ(seconds_to_frames(c.seconds, c.rate), c.frames) << c.seconds;
    }
}

}  // namespace
}  // namespace plevik::described
