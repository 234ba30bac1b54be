// Tempo changes that the audio follows, through the plevik tool: the mix
// tempo edit and the project settings edit on songs with sox-made takes.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bin/plevik/tests/tool_harness.hpp"
#include "json/write.hpp"

namespace fs = std::filesystem;

namespace {

using tool_harness::parsed;
using tool_harness::refused;
using tool_harness::slurp;
using tool_harness::spit;

// Each test lays out a song folder with two takes generated by sox, sends one tempo edit as JSON
// through the tool, then reads back session.json and the audio files from disk. The fixture builds
// the folder in SetUp, so every test starts with a studio at 120 BPM, and a test that needs a
// second or altered song makes one under another name. Expected values follow from one rule:
// seconds on the song's time line scale by old tempo over new tempo, while bars stay put. Refusal
// tests compare the files before and after, and tests of new audio measure it with libsndfile.
sf_count_t frames_of(const fs::path& p, int* channels = nullptr, int* rate = nullptr) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (!f) {
        ADD_FAILURE() << "libsndfile cannot open " << p;
        return -1;
    }
    sf_close(f);
    if (channels) *channels = info.channels;
    if (rate) *rate = info.samplerate;
    // The sample format is checked on every call, so this helper only suits files the tool has
    // stretched. The bass take that sox makes is 16-bit and would fail here.
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24) << p;
    return info.frames;
}

// 120 BPM. "Voix": clips a and b are one clip split at 3 s (one span); c plays
// the same take moved by 2 s (a span of its own). "Basse": a mono take.
constexpr std::string_view kSong = R"({
  "name": "Essai", "bpm": 120, "sr": 48000, "time_signature": "4/4",
  "tracks": [
    {"name": "Voix", "kind": "audio",
     "takes": [{"file": "pistes/Voix/prise_1.wav", "start_bar": 1, "date": "d1"}],
     "clips": [{"take": 0, "position_s": 2, "start_s": 1, "duration_s": 1, "fade_in_s": 0.8, "name": "a",
                "pitch": {"key": 0, "edits": [{"start_s": 0.5, "duration_s": 0.25, "cents": 20}]}},
               {"take": 0, "position_s": 3, "start_s": 2, "duration_s": 1, "name": "b"},
               {"take": 0, "position_s": 6, "start_s": 2, "duration_s": 1, "name": "c"}],
     "automation": [{"target": "volume", "points": [{"position_s": 4, "value": -3}]}]},
    {"name": "Basse", "kind": "audio",
     "takes": [{"file": "pistes/Basse/prise_1.wav", "start_bar": 1, "date": "d2"}],
     "clips": [{"take": 0, "position_s": 0, "start_s": 0.2, "duration_s": 2.5}]},
    {"name": "Synth", "kind": "instrument", "frozen": true, "clips": [],
     "midi_clips": [{"position_bar": 2, "length_bars": 1, "notes": []}]},
    {"name": "Gel", "frozen": true, "clips": []}
  ]
})";

// Owns the source takes and the default studio. The takes stay in a folder of their own and are
// copied into each song, so a test can delete or add files in one studio without touching another.
class Retempo : public tool_harness::ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        takes_ = root_ / "takes";
        fs::create_directories(takes_);
        // The lengths matter to the expected values. Eight seconds leave room for a margin on both
        // sides of every clip of "Voix", while the three seconds of "Basse" cut the margin short
        // at both ends.
        sox("-r 48000 -c 2 -b 24 '" + (takes_ / "voix.wav").string() + "' synth 8 sine 440 vol 0.5");
        sox("-r 44100 -c 1 -b 16 '" + (takes_ / "basse.wav").string() + "' synth 3 sine 110 vol 0.5");
        studio_ = make_song("song", kSong);
    }
    // With -n sox reads no input file and the synth effect makes the sound. Paths are put in
    // single quotes by the callers because the command goes through a shell.
    void sox(const std::string& args) {
        const std::string cmd = "sox -q -n " + args;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // The name must be new within a test: copy_file throws when its target exists, and SetUp has
    // already used "song". The text is written as given, so a test can later compare session.json
    // with it byte for byte.
    fs::path make_song(const std::string& name, std::string_view text) {
        const fs::path studio = root_ / name / "studio";
        spit(studio / "session.json", text);
        fs::create_directories(studio / "pistes" / "Voix");
        fs::create_directories(studio / "pistes" / "Basse");
        fs::copy_file(takes_ / "voix.wav", studio / "pistes/Voix/prise_1.wav");
        fs::copy_file(takes_ / "basse.wav", studio / "pistes/Basse/prise_1.wav");
        return studio;
    }
    // The fields are spliced in as raw JSON members after a comma, so they must not be empty and
    // must not bring their own braces.
    std::string tempo(const fs::path& studio, std::string_view fields) {
        return answer(studio, R"({"family":"mix","op":"tempo",)" + std::string(fields) + "}");
    }
    static json::Value session(const fs::path& studio) { return parsed(slurp(studio / "session.json")); }
    // The reference points into doc, which has to outlive it. A temporary document is fine only
    // when the result is used within the same expression.
    static const json::Value& track(const json::Value& doc, std::size_t i) { return doc.get("tracks")->as_array()[i]; }
    // Lists folders as well as files, relative to the studio, so that the lists of two studios can
    // be compared directly.
    static std::vector<std::string> pistes(const fs::path& studio) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(studio / "pistes"))
            out.push_back(fs::relative(e.path(), studio).string());
        // Directory iteration has no fixed order, so without the sort two equal folders could give
        // different lists.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path takes_, studio_;
};

// At 60 BPM a 4/4 bar lasts 4 s instead of 2 s, so every time doubles. The span of a and b starts
// at 1.5 s, which becomes 3 s, and 1 + 3/4 gives start_bar 1.75. The span of c goes from 5.5 s to
// 11 s, and 1 + 11/4 gives 3.75.
TEST_F(Retempo, HalfTempoStretchesEachSpanAndRetimesEverything) {
    EXPECT_EQ(tempo(studio_, R"("action":"set_tempo","bar":1,"bpm":60,"audio_follows":true)"),
              R"({"changed":true,"refused":null,"detail":{"stretched_takes":3}})");
    const json::Value doc = session(studio_);
    EXPECT_EQ(json::to_compact(*doc.get("bpm")), "60.0");
    const json::Value& voix = track(doc, 0);
    // One span for a and b (source 0.5 .. 3.5 s, at 1.5 s), one for c (source 1.5 .. 3.5 s, at 5.5 s).
    EXPECT_EQ(json::to_compact(*voix.get("takes")),
              R"([{"file":"pistes/Voix/prise_1.wav","start_bar":1,"date":"d1"},)"
              R"({"file":"pistes/Voix/prise_2.wav","start_bar":1.75,"date":"d1","latency_samples":0,)"
              R"("analysis":{},"engine":"","retempo_of":"pistes/Voix/prise_1.wav"},)"
              R"({"file":"pistes/Voix/prise_3.wav","start_bar":3.75,"date":"d1","latency_samples":0,)"
              R"("analysis":{},"engine":"","retempo_of":"pistes/Voix/prise_1.wav"}])");
    // Clip a starts 0.5 s into its span, hence start_s 1.0 in the stretched take. Its pitch edit
    // moves from 0.5 to 1.0 s, so edits are scaled but not shifted by the span's start. The fade
    // of 0.8 s is not scaled.
    EXPECT_EQ(json::to_compact(*voix.get("clips")),
              R"([{"take":1,"position_s":4.0,"start_s":1.0,"duration_s":2.0,"gain_db":0.0,"fade_in_s":0.8,)"
              R"("fade_out_s":0.0,"name":"a","normalization_lufs":null,)"
              R"("pitch":{"key":0,"edits":[{"start_s":1.0,"duration_s":0.5,"cents":20}]}},)"
              R"({"take":1,"position_s":6.0,"start_s":3.0,"duration_s":2.0,"gain_db":0.0,"fade_in_s":0.0,)"
              R"("fade_out_s":0.0,"name":"b","normalization_lufs":null},)"
              R"({"take":2,"position_s":12.0,"start_s":1.0,"duration_s":2.0,"gain_db":0.0,"fade_in_s":0.0,)"
              R"("fade_out_s":0.0,"name":"c","normalization_lufs":null}])");
    // Automation points move with the music, from 4 s to 8 s. Their values are left alone, down to
    // the integer form of -3.
    EXPECT_EQ(json::to_compact(*voix.get("automation")),
              R"([{"target":"volume","points":[{"position_s":8.0,"value":-3}]}])");
    int channels = 0, rate = 0;
    // The span holds 3 s of source, from 0.5 to 3.5 s, and so gives 6 s at half tempo. The span of
    // c holds 2 s and gives 4 s.
    EXPECT_EQ(frames_of(studio_ / "pistes/Voix/prise_2.wav", &channels, &rate), 6 * 48000);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(frames_of(studio_ / "pistes/Voix/prise_3.wav"), 4 * 48000);
    // The bass span starts at the take's start (margin cut) and ends at its end.
    const json::Value& basse = track(doc, 1);
    // The clip uses 0.2 to 2.7 s of a 3 s take, so the 0.5 s margins are cut to 0 and 3 s. The
    // span then starts at -0.2 s, which becomes -0.4 s, and 1 - 0.4/4 gives start_bar 0.9, before
    // the first bar.
    EXPECT_EQ(json::to_compact(basse.get("takes")->as_array()[1]),
              R"({"file":"pistes/Basse/prise_2.wav","start_bar":0.9,"date":"d2","latency_samples":0,)"
              R"("analysis":{},"engine":"","retempo_of":"pistes/Basse/prise_1.wav"})");
    EXPECT_EQ(json::to_compact(*basse.get("clips")),
              R"([{"take":1,"position_s":0.0,"start_s":0.4,"duration_s":5.0,"gain_db":0.0,"fade_in_s":0.0,)"
              R"("fade_out_s":0.0,"name":"","normalization_lufs":null}])");
    EXPECT_EQ(frames_of(studio_ / "pistes/Basse/prise_2.wav", &channels, &rate), 6 * 44100);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(rate, 44100);
    // The instrument track and its MIDI clips keep their bars.
    EXPECT_EQ(json::to_compact(track(doc, 2)), json::to_compact(track(parsed(kSong), 2)));
}

TEST_F(Retempo, DoubleTempoShortensClipsAndTheirFades) {
    EXPECT_EQ(tempo(studio_, R"("action":"set_tempo","bar":1,"bpm":240,"audio_follows":true)"),
              R"({"changed":true,"refused":null,"detail":{"stretched_takes":3}})");
    const json::Value doc = session(studio_);
    const json::Value& voix = track(doc, 0);
    const json::Array& clips = voix.get("clips")->as_array();
    ASSERT_EQ(clips.size(), 3u);
    // The fade of 0.8 s no longer fits a clip of 0.5 s and comes out as 0.25 s, half the clip.
    // Halving it with the tempo would have given 0.4 s.
    EXPECT_EQ(json::to_compact(clips[0]),
              R"({"take":1,"position_s":1.0,"start_s":0.25,"duration_s":0.5,"gain_db":0.0,"fade_in_s":0.25,)"
              R"("fade_out_s":0.0,"name":"a","normalization_lufs":null,)"
              R"("pitch":{"key":0,"edits":[{"start_s":0.25,"duration_s":0.125,"cents":20}]}})");
    EXPECT_EQ(json::to_compact(*clips[2].get("position_s")), "3.0");
    EXPECT_EQ(frames_of(studio_ / "pistes/Voix/prise_2.wav"), 72000);  // 3 s of source in 1.5 s
}

TEST_F(Retempo, TheSameTempoChangesNothing) {
    const std::string before = slurp(studio_ / "session.json");
    const auto files = pistes(studio_);
    EXPECT_EQ(tempo(studio_, R"("action":"set_tempo","bar":1,"bpm":120,"audio_follows":true)"),
              tool_harness::kUnchanged);
    EXPECT_EQ(slurp(studio_ / "session.json"), before);
    EXPECT_EQ(pistes(studio_), files);
}

// "Voix" comes before "Basse" in the track list, so stretching track by track until the frozen one
// is met would leave new files behind. The unchanged list shows that the check comes first. In the
// default song, "Synth" and "Gel" are frozen too but hold no audio clips, and they do not stop the
// edit.
TEST_F(Retempo, AFrozenAudioTrackRefusesBeforeAnyFileIsWritten) {
    std::string text(kSong);
    // The count 33 is the exact length of the text searched for; change both together, or the JSON
    // breaks.
    text.replace(text.find(R"("name": "Basse", "kind": "audio",)"), 33, R"("name": "Basse", "frozen": true,)");
    const fs::path studio = make_song("frozen", text);
    const auto files = pistes(studio);
    EXPECT_EQ(tempo(studio, R"("action":"set_tempo","bar":1,"bpm":60,"audio_follows":true)"),
              refused("session", "track.frozen", R"({"track":"Basse"})"));
    EXPECT_EQ(slurp(studio / "session.json"), text);
    EXPECT_EQ(pistes(studio), files);
}

// The bass clip ends at 2.5 s and the change comes at bar 3, which is 4 s, yet its missing take
// still refuses the whole edit.
TEST_F(Retempo, ATakeThatIsMissingRefusesAndKeepsTheTempo) {
    fs::remove(studio_ / "pistes/Basse/prise_1.wav");
    const std::string before = slurp(studio_ / "session.json");
    const json::Value r = parsed(tempo(studio_, R"("action":"set_tempo","bar":3,"bpm":90,"audio_follows":true)"));
    EXPECT_EQ(json::to_compact(*r.get("refused")->get("key")), R"("session.broken")");
    // Only the start of the detail is compared: the path and the colon are fixed, the reason after
    // them is left open.
    EXPECT_TRUE(r.get("refused")->get("params")->get("detail")->as_string().starts_with(
        (studio_ / "pistes/Basse/prise_1.wav").string() + ": "));
    EXPECT_EQ(slurp(studio_ / "session.json"), before);
}

TEST_F(Retempo, TheSettingsAndTempoEditsAgree) {
    const fs::path other = make_song("other", kSong);
    EXPECT_EQ(tempo(studio_, R"("action":"set_tempo","bar":1,"bpm":90,"audio_follows":true)"),
              R"({"changed":true,"refused":null,"detail":{"stretched_takes":3}})");
    EXPECT_EQ(answer(other, R"({"family":"project","op":"settings","bpm":90,"audio_follows":true})"),
              R"({"changed":true,"refused":null,"detail":{"stretched_takes":3}})");
    // The two studios lie in different folders, but takes are stored relative to the studio, so
    // equal edits must give equal bytes.
    EXPECT_EQ(slurp(other / "session.json"), slurp(studio_ / "session.json"));
    EXPECT_EQ(pistes(other), pistes(studio_));
    for (const std::string& f : pistes(studio_)) {
        // The first takes are plain copies of the same source, and the 16-bit bass one would fail
        // the format check in frames_of.
        if (f.ends_with(".wav") && !f.ends_with("prise_1.wav")) {
            EXPECT_EQ(frames_of(other / f), frames_of(studio_ / f)) << f;
        }
    }
}

TEST_F(Retempo, ATempoChangeLaterInTheSongMovesOnlyWhatFollowsIt) {
    // 120 until bar 3 (4 s), then 60: clip c (6..7 s) moves to 8..10 s; a keeps its place.
    EXPECT_EQ(parsed(tempo(studio_, R"("action":"set_tempo","bar":3,"bpm":60,"audio_follows":true)")).get("changed")->as_bool(),
              true);
    const json::Value doc = session(studio_);
    EXPECT_EQ(json::to_compact(*doc.get("tempo_changes")), R"([{"bar":3.0,"bpm":60.0,"ramp":false}])");
    const json::Array& clips = track(doc, 0).get("clips")->as_array();
    EXPECT_DOUBLE_EQ(clips[0].get("position_s")->number().as_double(), 2.0);
    EXPECT_DOUBLE_EQ(clips[0].get("duration_s")->number().as_double(), 1.0);
    // Clip c starts 2 s after the change at 4 s. Those 2 s last twice as long at 60 BPM, so it
    // lands at 4 + 4 = 8 s.
    EXPECT_DOUBLE_EQ(clips[2].get("position_s")->number().as_double(), 8.0);
    EXPECT_DOUBLE_EQ(clips[2].get("duration_s")->number().as_double(), 2.0);
}

}  // namespace
