/*
 * Checks normalize_levels, which measures the loudness and peak of a track's clips from the WAV
 * takes they point into, and round_tenth, which shapes those numbers. Most tests write a synthetic
 * take under a temporary studio folder, build the session JSON as text, parse it with doc and
 * compare the answer with levels worked out from the sine's amplitude. The take has to be on disk
 * before the call, since the session holds only its relative path. Further tests pin the refusals
 * and check that the session read passes both answers and refusals through.
 */
#include "application/plevik/reads/levels.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "adapters/wav.hpp"
#include "application/plevik/reads/read.hpp"
#include "domain/line/tests/reference_audio.hpp"
#include "domain/loudness.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace levels {
namespace {

namespace fs = std::filesystem;
// Ties seconds to frames in the synthetic takes: 2.0 s is frame 96000 and 5.0 s is frame 240000,
// the bounds used in the direct measurement below.
constexpr std::uint32_t kRate = 48000;

// A parse failure is recorded with the offending text, and a default Value is returned so that the
// empty result is never dereferenced.
json::Value doc(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// A take whose first `loud_s` seconds are a 1 kHz sine of amplitude 0.9 and
// the rest one of amplitude 0.1.
std::vector<float> two_level_take(double seconds, double loud_s, std::size_t channels = 1) {
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        // The comparison is strict, so with loud_s 2.0 frame 95999 is the last loud one and 96000
        // the first quiet one. A loud_s of 0.0 makes the whole take quiet.
        const double a = f < loud_s * kRate ? 0.9 : 0.1;
        const auto x = static_cast<float>(a * std::sin(2.0 * std::numbers::pi * 1000.0 * f / kRate));
        for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = x;
    }
    return out;
}

// ASSERT_TRUE needs a void function and leaves only this helper when it fails, so the calling test
// still runs on.
void write(const fs::path& p, const std::vector<float>& v, std::uint16_t channels = 1) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(wav::write_wav_24bit(p, v, channels, kRate));
}

// Splices raw JSON for clips and takes into a document where "Vox" is the second track, so finding
// it by name means passing over "Other". By default there is one take, which makes 0 the only
// valid take index.
std::string session(const std::string& clips, const std::string& takes = R"([{"file":"takes/a.wav"}])") {
    return R"({"tracks":[{"name":"Other","clips":[]},{"name":"Vox","takes":)" + takes + R"(,"clips":)" + clips +
           "}]}";
}

// The reference points into v, so v must outlive it. A missing "clips" key is not handled, so
// callers assert first that an answer came back.
const json::Array& clips_of(const json::Value& v) { return v.get("clips")->as_array(); }
double num(const json::Value& c, std::string_view key) { return c.get(key)->number().as_double(); }

class Levels : public ::testing::Test {
protected:
    testing_support::TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialised in declaration
    // order.
    fs::path studio_ = dir_.path() / "studio";
};

TEST_F(Levels, ClipStartingInsideTheTakeMeasuresFromThere) {
    write(studio_ / "takes" / "a.wav", two_level_take(5.0, 2.0));
    const auto r = normalize_levels(
        studio_, doc(session(R"([{"take":0,"position_s":0,"start_s":2.0,"gain_db":-1.5,"normalization_lufs":-23}])")),
        "Vox");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("track")->as_string(), "Vox");
    ASSERT_EQ(clips_of(*r).size(), 1u);
    const json::Value& c = clips_of(*r)[0];
    EXPECT_EQ(c.get("clip")->number().u, 1u);
    EXPECT_NEAR(num(c, "peak_dbfs"), -20.0, 0.05);  // only the quiet frames 96000..240000
    // A mono 1 kHz sine reads about 3 LU under its peak level, so amplitude 0.1 (-20 dBFS) gives
    // -23. The clip's gain of -1.5 dB is reported but not applied to the measurement, which would
    // otherwise read -24.5.
    EXPECT_NEAR(num(c, "lufs"), -23.0, 0.15);
    EXPECT_EQ(num(c, "gain_db"), -1.5);
    EXPECT_EQ(num(c, "normalization_lufs"), -23.0);

    // The same frames of the decoded file, measured directly.
    auto take = wav::read_wav_f32(studio_ / "takes" / "a.wav");
    ASSERT_TRUE(take);
    const auto& s = *take->samples;
    const auto direct = loudness::integrated_lufs(s.data() + 96000, 240000 - 96000, 1, kRate);
    ASSERT_TRUE(direct);
    // Exact equality holds only if the clip covers precisely frames 96000 to 240000 and the result
    // is rounded to tenths.
    EXPECT_EQ(num(c, "lufs"), round_tenth(*direct));
    std::vector<std::string> keys;
    for (const auto& [k, v] : c.as_object()) keys.push_back(k);
    // Pins the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"clip", "lufs", "peak_dbfs", "gain_db", "normalization_lufs"}));
}

TEST_F(Levels, ThreeClipsOfOneTakeInOrder) {
    write(studio_ / "takes" / "a.wav", two_level_take(5.0, 2.0));
    // The clips cover the loud part, the quiet part and, with no duration_s, everything from the
    // start to the end of the take.
    const auto r = normalize_levels(studio_,
                                    doc(session(R"([{"take":0,"position_s":0,"start_s":0,"duration_s":2},
                                                    {"take":0,"position_s":2,"start_s":2,"duration_s":3},
                                                    {"take":0,"position_s":5,"start_s":0}])")),
                                    "Vox");
    ASSERT_TRUE(r);
    const auto& clips = clips_of(*r);
    ASSERT_EQ(clips.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(clips[i].get("clip")->number().u, i + 1);
    // 20 * log10(0.9) is about -0.92 and is reported as -0.9. The tolerance of 0.06 leaves room
    // for rounding to tenths, which can move a value by 0.05.
    EXPECT_NEAR(num(clips[0], "peak_dbfs"), 20.0 * std::log10(0.9), 0.06);
    EXPECT_NEAR(num(clips[0], "lufs"), -3.0 + 20.0 * std::log10(0.9), 0.15);
    EXPECT_NEAR(num(clips[1], "peak_dbfs"), -20.0, 0.05);
    EXPECT_NEAR(num(clips[2], "peak_dbfs"), 20.0 * std::log10(0.9), 0.06);
    // With the keys left out of the clip, the normalization target is answered as null but the
    // gain as 0.0.
    EXPECT_TRUE(clips[0].get("normalization_lufs")->is_null());
    EXPECT_EQ(num(clips[0], "gain_db"), 0.0);
}

TEST_F(Levels, ClipsReachingPastOrStartingAfterTheEnd) {
    write(studio_ / "takes" / "a.wav", two_level_take(5.0, 0.0));
    // The first clip asks for 10 s of a 5 s take and is cut at the end. The other three select no
    // frames: two start at 6 s, and the last has a negative start and a negative duration.
    const auto r = normalize_levels(studio_,
                                    doc(session(R"([{"take":0,"position_s":0,"start_s":0,"duration_s":10},
                                                    {"take":0,"position_s":0,"start_s":6},
                                                    {"take":0,"position_s":0,"start_s":6,"duration_s":1},
                                                    {"take":0,"position_s":0,"start_s":-3,"duration_s":-1}])")),
                                    "Vox");
    ASSERT_TRUE(r);
    const auto& clips = clips_of(*r);
    ASSERT_EQ(clips.size(), 4u);
    EXPECT_NEAR(num(clips[0], "lufs"), -23.0, 0.15);
    EXPECT_NEAR(num(clips[0], "peak_dbfs"), -20.0, 0.05);
    for (std::size_t i = 1; i < 4; ++i) {
        // A clip without frames is still answered, with the peak at -120 and no loudness, instead
        // of being refused.
        EXPECT_EQ(num(clips[i], "peak_dbfs"), -120.0) << i;
        EXPECT_TRUE(clips[i].get("lufs")->is_null()) << i;
    }
}

TEST_F(Levels, SilenceAndShortClips) {
    write(studio_ / "takes" / "a.wav", std::vector<float>(kRate * 2, 0.0f));
    write(studio_ / "takes" / "b.wav", two_level_take(2.0, 2.0, 2), 2);
    // Digital silence gives the same answer as an empty clip. The second clip has 0.3 s of loud
    // stereo, 14400 frames against the 19200 of a 0.4 s block, so it has a peak but no loudness.
    const auto r = normalize_levels(
        studio_,
        doc(session(R"([{"take":0,"position_s":0},{"take":1,"position_s":0,"start_s":0.5,"duration_s":0.3}])",
                    R"([{"file":"takes/a.wav"},{"file":"takes/b.wav"}])")),
        "Vox");
    ASSERT_TRUE(r);
    const auto& clips = clips_of(*r);
    EXPECT_EQ(num(clips[0], "peak_dbfs"), -120.0);
    EXPECT_TRUE(clips[0].get("lufs")->is_null());
    EXPECT_NEAR(num(clips[1], "peak_dbfs"), 20.0 * std::log10(0.9), 0.06);
    EXPECT_TRUE(clips[1].get("lufs")->is_null());  // shorter than one 0.4 s block
}

// A take recorded by sox at -20 dBFS in stereo: both channels add.
TEST_F(Levels, SoxMadeTake) {
    if (auto m = refaudio::missing_for_sox(); !m.empty()) GTEST_SKIP() << "missing:" << m;
    fs::create_directories(studio_ / "takes");
    // Written at 44100 Hz, unlike the other takes. Each channel alone would read about -23 LUFS,
    // and summing two equal channels adds 3, which gives the expected -20.
    refaudio::run("sox -n -r 44100 -c 2 -b 24 " + refaudio::quote(studio_ / "takes" / "a.wav") +
                  " synth 4 sine 997 gain -20");
    const auto r = normalize_levels(studio_, doc(session(R"([{"take":0,"position_s":0,"start_s":1}])")), "Vox");
    ASSERT_TRUE(r);
    const json::Value& c = clips_of(*r)[0];
    EXPECT_NEAR(num(c, "lufs"), -20.0, 0.15);
    EXPECT_NEAR(num(c, "peak_dbfs"), -20.0, 0.15);
}

// Flattens a result to "kind key params" so one string comparison covers the whole refusal. An
// unexpected answer becomes "answered ..." and shows up in the failure message.
std::string refusal(const std::expected<json::Value, plevik::RefusalDto>& r) {
    if (r) return "answered " + json::to_compact(*r);
    return r.error().kind + " " + r.error().key + " " + json::to_compact(r.error().params);
}

TEST_F(Levels, Refusals) {
    write(studio_ / "takes" / "a.wav", two_level_take(1.0, 1.0));
    // A name that matches no track, a document without "tracks" and a "tracks" that is not an
    // array all end in the same refusal.
    EXPECT_EQ(refusal(normalize_levels(studio_, doc(session("[]")), "Drums")),
              R"(session session.track_unknown {"track":"Drums"})");
    EXPECT_EQ(refusal(normalize_levels(studio_, doc("{}"), "Vox")), R"(session session.track_unknown {"track":"Vox"})");
    EXPECT_EQ(refusal(normalize_levels(studio_, doc(R"({"tracks":{"name":"Vox"}})"), "Vox")),
              R"(session session.track_unknown {"track":"Vox"})");
    EXPECT_EQ(refusal(normalize_levels(studio_, doc(R"({"tracks":[{"name":"Vox"}]})"), "Vox")),
              R"(session session.broken {"detail":"missing field `clips`"})");
    const auto not_array = normalize_levels(studio_, doc(R"({"tracks":[{"name":"Vox","clips":3}]})"), "Vox");
    ASSERT_FALSE(not_array);
    EXPECT_EQ(not_array.error().key, "session.broken");
    EXPECT_FALSE(not_array.error().params.get("detail")->as_string().empty());
    const auto bad_clip = normalize_levels(studio_, doc(session(R"([{"position_s":0}])")), "Vox");
    ASSERT_FALSE(bad_clip);
    // The detail's wording is left open: it is taken from the refusal itself and put back into the
    // expected text, so this checks that detail is the only parameter. The check below requires it
    // to mention "take".
    EXPECT_EQ(refusal(bad_clip), R"(session session.broken {"detail":)" +
                                     json::to_compact(json::Value(bad_clip.error().params.get("detail")->as_string())) +
                                     "}");
    EXPECT_NE(bad_clip.error().params.get("detail")->as_string().find("take"), std::string::npos);

    const std::string three = R"([{"file":"takes/a.wav"},{"file":"takes/a.wav"},{"file":"takes/a.wav"}])";
    // Index 7 lies beyond three takes. A take whose file is not a string and a track with no takes
    // list give the same "missing take".
    EXPECT_EQ(refusal(normalize_levels(studio_, doc(session(R"([{"take":7,"position_s":0}])", three)), "Vox")),
              R"(session session.broken {"detail":"missing take"})");
    EXPECT_EQ(refusal(normalize_levels(studio_, doc(session(R"([{"take":0,"position_s":0}])", R"([{"file":3}])")),
                                       "Vox")),
              R"(session session.broken {"detail":"missing take"})");
    EXPECT_EQ(refusal(normalize_levels(
                  studio_, doc(R"({"tracks":[{"name":"Vox","clips":[{"take":0,"position_s":0}]}]})"), "Vox")),
              R"(session session.broken {"detail":"missing take"})");

    // Reading the absent file directly supplies the error text that the refusal must carry as its
    // detail.
    const auto gone = wav::read_wav_f32(studio_ / "takes" / "gone.wav");
    ASSERT_FALSE(gone);
    EXPECT_EQ(refusal(normalize_levels(studio_,
                                       doc(session(R"([{"take":0,"position_s":0}])", R"([{"file":"takes/gone.wav"}])")),
                                       "Vox")),
              R"(session session.broken {"detail":)" + json::to_compact(json::Value(gone.error().display())) + "}");
    // The first refusal ends the read, even after measured clips.
    EXPECT_EQ(refusal(normalize_levels(studio_, doc(session(R"([{"take":0,"position_s":0},{"take":1,"position_s":0}])")),
                                       "Vox")),
              R"(session session.broken {"detail":"missing take"})");
}

// The session read answers the levels, or their refusal unchanged.
TEST_F(Levels, AnsweredByTheSessionRead) {
    write(studio_ / "takes" / "a.wav", two_level_take(5.0, 2.0));
    plevik::SongRead read{plevik::SongRead::ClipLevels{"Vox"}};
    const auto missing = plevik::read::apply_read(read, studio_);
    // There are two layers: the read itself succeeds, and the refusal travels inside its result.
    // Here session.json has not been written yet.
    ASSERT_TRUE(missing);
    ASSERT_TRUE(missing->refusal);
    EXPECT_EQ(missing->refusal->key, "error.input_not_found");

    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the read below opens it.
    std::ofstream(studio_ / "session.json") << session(R"([{"take":0,"position_s":0,"start_s":2}])");
    const auto answered = plevik::read::apply_read(read, studio_);
    ASSERT_TRUE(answered) << answered.error();
    ASSERT_FALSE(answered->refusal);
    const auto direct = normalize_levels(studio_, doc(session(R"([{"take":0,"position_s":0,"start_s":2}])")), "Vox");
    ASSERT_TRUE(direct);
    EXPECT_EQ(json::to_compact(answered->value), json::to_compact(*direct));
    EXPECT_NEAR(num(clips_of(answered->value)[0], "peak_dbfs"), -20.0, 0.05);

    read = plevik::SongRead{plevik::SongRead::ClipLevels{"Bass"}};
    const auto unknown = plevik::read::apply_read(read, studio_);
    ASSERT_TRUE(unknown);
    ASSERT_TRUE(unknown->refusal);
    EXPECT_EQ(refusal(std::unexpected(*unknown->refusal)), R"(session session.track_unknown {"track":"Bass"})");
}

TEST(LevelsRounding, TenthsHalvesAwayFromZero) {
    EXPECT_EQ(round_tenth(-23.04), -23.0);
    EXPECT_EQ(round_tenth(-23.06), -23.1);
    // 0.25 and -0.25 are exact in binary, so these are true ties: 2.5 tenths must become 3, where
    // rounding half to even would give 2.
    EXPECT_EQ(round_tenth(0.25), 0.3);
    EXPECT_EQ(round_tenth(-0.25), -0.3);
}

}  // namespace
}  // namespace levels
