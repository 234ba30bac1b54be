// The clip edit "warp" through the plevik tool, on takes that sox makes;
// rendered takes are read back with libsndfile.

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

// One decoded sound file. samples holds frames * channels floats, and the default value, with no
// samples, is what a failed read hands back.
struct Sound {
    int channels = 0;
    int rate = 0;
    sf_count_t frames = 0;
    int subformat = 0;
    std::vector<float> samples;  // interleaved
};

// Decodes a whole file to floats. The caller gets a plain copy, since the handle is closed before
// returning.
Sound read_sound(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    Sound s;
    // A gtest ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // and an empty Sound goes back. The helpers below survive it: onset_s gives -1 and frequency
    // gives 0.
    if (!f) {
        ADD_FAILURE() << "libsndfile cannot open " << p << ": " << sf_strerror(nullptr);
        return s;
    }
    s.channels = info.channels;
    s.rate = info.samplerate;
    s.frames = info.frames;
    // The mask drops the container and byte-order bits, so the result compares directly with
    // SF_FORMAT_PCM_24.
    s.subformat = info.format & SF_FORMAT_SUBMASK;
    // libsndfile counts a frame as one sample per channel, so the buffer needs frames * channels
    // floats while the read below is asked for frames.
    s.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, s.samples.data(), info.frames);
    sf_close(f);
    return s;
}

// Seconds of the first frame whose first channel reaches half the peak.
double onset_s(const Sound& s) {
    float peak = 0;
    for (std::size_t i = 0; i < s.samples.size(); i += s.channels) peak = std::max(peak, std::fabs(s.samples[i]));
    for (std::size_t i = 0; i < s.samples.size(); i += s.channels)
        if (std::fabs(s.samples[i]) >= 0.5f * peak) return static_cast<double>(i / s.channels) / s.rate;
    // Reached when there are no samples. Pure silence has peak 0, which frame 0 already meets, so
    // it yields 0 instead.
    return -1;
}

// Frequency of the first channel between two times, from its rising zero crossings.
double frequency(const Sound& s, double from, double to) {
    // The window is turned into frame numbers and used without a bounds check, so both times must
    // lie inside the sound.
    const auto a = static_cast<std::size_t>(from * s.rate), b = static_cast<std::size_t>(to * s.rate);
    std::vector<double> rises;
    for (std::size_t i = a + 1; i < b; ++i) {
        const float x0 = s.samples[(i - 1) * s.channels], x1 = s.samples[i * s.channels];
        // A straight line between the two samples places the crossing between frames: x0 = -0.25
        // and x1 = 0.75 give -0.25 / -1 = 0.25 of a frame after i - 1.
        if (x0 < 0 && x1 >= 0) rises.push_back(static_cast<double>(i - 1) + x0 / (x0 - x1));
    }
    // One crossing bounds no period, and the division below would have a zero span.
    if (rises.size() < 2) return 0;
    // n crossings enclose n - 1 periods: 441 rises spread over 44100 frames at 44100 Hz give 440.
    return (rises.size() - 1) * s.rate / (rises.back() - rises.front());
}

// Takes are indexed from 0 here, while requests and answers number clips and takes from 1. The
// second clip starts 0.5 s into its take, so clip time and take time differ there.
constexpr std::string_view kSong = R"({
  "name": "Essai", "bpm": 120, "sr": 48000, "time_signature": "4/4",
  "tracks": [
    {"name": "Voix", "kind": "audio",
     "takes": [{"file": "pistes/Voix/prise_1.wav", "start_bar": 1, "date": "d1"},
               {"file": "pistes/Voix/prise_2.wav", "start_bar": 1, "date": "d2"}],
     "clips": [{"take": 0, "position_s": 2, "start_s": 0, "duration_s": 4, "name": "click"},
               {"take": 1, "position_s": 8, "start_s": 0.5, "duration_s": 3, "name": "sine"}]}
  ]
})";

// Gives each test a fresh song with two real takes. Tests send edits through warp() or answer(),
// then judge the result from session.json and the files on disk.
class WarpTool : public tool_harness::ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        studio_ = root_ / "song" / "studio";
        spit(studio_ / "session.json", kSong);
        // sox does not create missing folders, so this must come before the takes are made.
        fs::create_directories(studio_ / "pistes" / "Voix");
        // A 5 ms burst at 1 s in 4 s of stereo silence, and a mono 440 Hz sine at 44.1 kHz.
        sox("-r 48000 -c 2 -b 24 '" + take(1) + "' synth 0.005 sine 2000 pad 1 2.995");
        // This take is 16-bit, yet its rendered version is expected in 24-bit, so the output depth
        // is not taken from the source.
        sox("-r 44100 -c 1 -b 16 '" + take(2) + "' synth 4 sine 440 vol 0.5");
    }
    // Input is sox's null file, so args start with the output format and path, followed by the
    // effects. A failed ASSERT leaves only this helper; gtest then skips the test body if the call
    // came from SetUp.
    void sox(const std::string& args) {
        const std::string cmd = "sox -q -n " + args;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    std::string take(int n) const { return (studio_ / ("pistes/Voix/prise_" + std::to_string(n) + ".wav")).string(); }

    // fields is the inside of a JSON object without braces. It must not be empty, because the text
    // before it ends in a comma.
    std::string warp(std::string_view fields) {
        return answer(studio_, std::string(R"({"family":"clips","op":"warp","track":"Voix",)") + std::string(fields) + "}");
    }
    // Read from disk at each call, so checks see what the tool actually saved.
    json::Value session() const { return parsed(slurp(studio_ / "session.json")); }
    // The reference points into doc, so doc must outlive it. clip() and take_record() pass a
    // temporary, which lasts until their string is built.
    const json::Value& voix(const json::Value& doc) const { return doc.get("tracks")->as_array()[0]; }
    std::string clip(int n) const { return json::to_compact(voix(session()).get("clips")->as_array()[n - 1]); }
    std::string take_record(int n) const { return json::to_compact(voix(session()).get("takes")->as_array()[n - 1]); }

    // Maps each path to its contents, so comparing two maps reveals a file added, removed or
    // changed. A dangling link appears with empty contents; folders are left out.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(studio_ / "pistes"))
            if (!e.is_directory()) out[fs::relative(e.path(), studio_).string()] = e.is_regular_file() ? slurp(e.path()) : "";
        return out;
    }

    fs::path studio_;
};

TEST_F(WarpTool, AMarkerMovesTheClickAndTheTakeIsRecorded) {
    // A marker pairs a source time with the time it should play at. The answer's take 3 is the
    // entry stored at index 2.
    EXPECT_EQ(warp(R"("clip":1,"markers":[[1.0,1.5]])"), R"({"changed":true,"refused":null,"detail":{"take":3,"markers":1}})");
    // The new take starts where the clip sits: at 120 bpm in 4/4 a bar lasts 2 s, so position 2 s
    // is bar 2. The date comes from the source take.
    EXPECT_EQ(take_record(3), R"({"file":"pistes/Voix/prise_3.wav","start_bar":2.0,"date":"d1","latency_samples":0,)"
                              R"("analysis":{"edit":"warp"},"engine":"","warp_of":"pistes/Voix/prise_1.wav"})");
    // Audio after the last marker keeps its own length: 1.5 + (4 - 1) = 4.5 s. The "warp" object
    // keeps the source region and markers, which later edits need to get back to the original.
    EXPECT_EQ(clip(1), R"({"take":2,"position_s":2.0,"start_s":0.0,"duration_s":4.5,"gain_db":0.0,"fade_in_s":0.0,)"
                       R"("fade_out_s":0.0,"name":"click","normalization_lufs":null,)"
                       R"("warp":{"take":0,"start_s":0.0,"duration_s":4.0,"rendered_s":4.5,"markers":[[1.0,1.5]]}})");
    const Sound s = read_sound(studio_ / "pistes/Voix/prise_3.wav");
    EXPECT_EQ(s.frames, 216000);  // exactly 4.5 s
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.rate, 48000);
    EXPECT_EQ(s.subformat, SF_FORMAT_PCM_24);
    EXPECT_NEAR(onset_s(s), 1.5, 0.010);
}

TEST_F(WarpTool, ASineKeepsItsPitchAtTheTakesRate) {
    // Source 0.5 .. 3.5 s of the take: the first second stretched to 1.4 s.
    EXPECT_EQ(parsed(warp(R"("clip":2,"markers":[[1.0,1.4],[2.0,2.2]])")).get("changed")->as_bool(), true);
    const Sound s = read_sound(studio_ / "pistes/Voix/prise_3.wav");
    EXPECT_EQ(s.rate, 44100);
    EXPECT_EQ(s.channels, 1);
    // 2.2 s up to the last marker plus the untouched last second makes 3.2 s, or 141120 frames.
    EXPECT_EQ(s.frames, std::llround(3.2 * 44100));
    EXPECT_EQ(s.subformat, SF_FORMAT_PCM_24);
    // One window inside each segment, clear of the markers at 1.4 and 2.2 s. Plain resampling
    // would give about 314 Hz in the first (440 / 1.4) and 550 Hz in the second (440 / 0.8), far
    // outside the tolerance.
    for (auto [from, to] : {std::pair{0.2, 1.2}, std::pair{1.5, 2.1}, std::pair{2.3, 3.0}})
        EXPECT_NEAR(frequency(s, from, to), 440.0, 4.0) << from;
    // sox agrees on the length.
    FILE* p = ::popen(("soxi -s '" + (studio_ / "pistes/Voix/prise_3.wav").string() + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    ::pclose(p);
    EXPECT_EQ(std::stoll(line), std::llround(3.2 * 44100));
}

TEST_F(WarpTool, ARepeatWritesNothingAndUnwarpRestoresTheSource) {
    warp(R"("clip":1,"markers":[[1.0,1.5]],"added":[0.5,1],"ignored":[2.5])");
    const std::string warped = clip(1);
    // Taken after the first render, so it already includes prise_3.wav.
    const auto before = files();
    const std::string session_before = slurp(studio_ / "session.json");
    // A marker 0.1 microseconds away counts as the same, so the existing take is reused. The
    // request omits the two lists, and the unchanged session below shows that omission keeps them.
    EXPECT_EQ(warp(R"("clip":1,"markers":[[1.0000001,1.5]])"), tool_harness::detail(R"({"take":3,"markers":1,"rendered":false})"));
    EXPECT_EQ(files(), before);
    EXPECT_EQ(slurp(studio_ / "session.json"), session_before);
    EXPECT_NE(warped.find(R"("warp_marks":{"take":0,"start_s":0.0,"duration_s":4.0,"added":[0.5,1.0],"ignored":[2.5]})"),
              std::string::npos) << warped;

    // No markers: the source region again, the user lists kept for it.
    const std::string restored = warp(R"("clip":1)");
    EXPECT_EQ(parsed(restored).get("detail")->get("take")->number().u, 1u) << restored;
    // The duration returns from 4.5 to 4.0 s and the "warp" object is gone.
    EXPECT_EQ(clip(1), R"({"take":0,"position_s":2.0,"start_s":0.0,"duration_s":4.0,"gain_db":0.0,"fade_in_s":0.0,)"
                       R"("fade_out_s":0.0,"name":"click","normalization_lufs":null,)"
                       R"("warp_marks":{"take":0,"start_s":0.0,"duration_s":4.0,"added":[0.5,1.0],"ignored":[2.5]}})");
    // Empty lists remove them.
    warp(R"("clip":1,"added":[],"ignored":[])");
    EXPECT_EQ(clip(1).find("warp_marks"), std::string::npos);
    EXPECT_EQ(files(), before);  // the rendered take stays on disk
}

TEST_F(WarpTool, NumberingSkipsExistingFilesAndNeverReplacesThem) {
    spit(studio_ / "pistes/Voix/prise_3.wav", "an older recording");
    // The link's target does not exist, so a check that follows links would call number 4 free,
    // and writing there would create gone.wav.
    fs::create_symlink("gone.wav", studio_ / "pistes/Voix/prise_4.wav");
    warp(R"("clip":1,"markers":[[1.0,1.2]])");
    EXPECT_EQ(slurp(studio_ / "pistes/Voix/prise_3.wav"), "an older recording");
    EXPECT_FALSE(fs::exists(studio_ / "pistes/Voix/gone.wav"));
    // The record is third in the list but its file is number 5: list position and file number are
    // independent.
    EXPECT_EQ(parsed(take_record(3)).get("file")->as_string(), "pistes/Voix/prise_5.wav");
    EXPECT_EQ(read_sound(studio_ / "pistes/Voix/prise_5.wav").frames, std::llround(4.2 * 48000));
}

TEST_F(WarpTool, RefusalsLeaveTheSessionAndWriteNothing) {
    // One refusal: an optional change to the song, the request, and the expected answer.
    struct Case {
        std::string from, to;  // a change to the song's text, when from is not empty
        std::string edit;      // the fields after "op"
        std::string want;      // the whole answer, or the start of a "session.broken" detail
    };
    // Starts with a comma because it is appended after a "track" field.
    const std::string markers = R"(,"clip":1,"markers":[[1,2]])";
    // The second case puts two markers 2 ms apart in the source and is refused at the later one's
    // played time, 2.5. The fifth starts the clip at 9 s in a 4 s take.
    const std::vector<Case> cases = {
        {"", "", R"("track":"Voix","clip":3,"markers":[[1,2]])",
         refused("session", "session.clip_unknown", R"({"clip":3,"count":2,"track":"Voix"})")},
        {"", "", R"("track":"Voix","clip":1,"markers":[[1,2],[1.002,2.5]])",
         refused("clip", "clip.warp_markers", R"({"at_s":2.5})")},
        {R"({"file": "pistes/Voix/prise_1.wav", )", "{", R"("track":"Voix")" + markers,
         refused("session", "session.broken", R"({"detail":"a clip reads the missing take 1"})")},
        {"pistes/Voix/prise_1.wav", "pistes/Voix/absent.wav", R"("track":"Voix")" + markers, "wav: "},
        {R"("start_s": 0, "duration_s": 4)", R"("start_s": 9, "duration_s": 1)",
         R"("track":"Voix","clip":1,"markers":[[0.5,0.6]])", "stretch: "},
        {R"("name": "Voix")", R"("name": "../../x")", R"("track":"../../x")" + markers,
         refused("session", "track.file_outside_song", R"({"track":"../../x","file":"pistes/../../x/prise_3.wav"})")},
        {R"("name": "Voix")", R"("name": "Autre")", R"("track":"Autre")" + markers, "wav: "},  // no pistes/Autre
    };
    for (const Case& c : cases) {
        std::string text(kSong);
        // Only the first match changes. A from text absent from kSong would make replace throw, so
        // edits to the song must keep these strings in step.
        if (!c.from.empty()) text.replace(text.find(c.from), c.from.size(), c.to);
        spit(studio_ / "session.json", text);
        // Taken per case, after the song is rewritten from kSong, so no case depends on an earlier
        // one.
        const auto before = files();
        const std::string got = answer(studio_, R"({"family":"clips","op":"warp",)" + c.edit + "}");
        // Whole answers start with a brace; other entries give only the beginning of the detail
        // text.
        if (c.want.starts_with("{")) {
            EXPECT_EQ(got, c.want);
        } else {
            const json::Value r = parsed(got);
            // Stops here if nothing was refused, since the lookups below need an object.
            ASSERT_TRUE(r.get("refused")->is_object()) << got;
            EXPECT_EQ(r.get("refused")->get("key")->as_string(), "session.broken") << got;
            EXPECT_TRUE(r.get("refused")->get("params")->get("detail")->as_string().starts_with(c.want)) << got;
        }
        EXPECT_EQ(slurp(studio_ / "session.json"), text) << c.edit;
        EXPECT_EQ(files(), before) << c.edit;
    }
}

TEST_F(WarpTool, TakesThatAreNoStereoWavAreRefused) {
    sox("-r 48000 -c 3 -b 16 '" + take(1) + "' synth 1 sine 440");
    std::string got = answer(studio_, R"({"family":"clips","op":"warp","track":"Voix","clip":1,"markers":[[0.5,0.7]]})");
    // The x delimiter is needed because the text itself contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    EXPECT_EQ(got, refused("session", "session.broken", R"x({"detail":"wav has 3 channels (1 or 2 expected)"})x"));
    // Starts like a WAV file but has no valid structure after the first four letters.
    spit(take(1), "RIFF but not really");
    got = answer(studio_, R"({"family":"clips","op":"warp","track":"Voix","clip":1,"markers":[[0.5,0.7]]})");
    EXPECT_TRUE(parsed(got).get("refused")->get("params")->get("detail")->as_string().starts_with("wav: ")) << got;
}

}  // namespace
