/*
 * Checks the clip renderer on short takes written to WAV files: fades, crossfades, covered clips,
 * normalisation, failing takes and extreme times. The fixture synthesises a take, WavTakes feeds
 * it to render_clips, and the tests read the returned segments sample by sample. In a take of one
 * constant level, a sample off that level lies in a fade, so fade lengths can be counted in
 * frames. Sines serve where the place read in the take or its loudness matters.
 */
#include "domain/clip_render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "adapters/wav.hpp"
#include "domain/loudness.hpp"
#include "testing/support.hpp"

namespace clip_render {
namespace {

namespace fs = std::filesystem;
using clip_stack::Clip;

// Takes as WAV files, read through the WAV reader once per take and measured
// with the loudness meter; counts what the renderer asks.
class WavTakes : public TakeSource {
public:
    explicit WavTakes(std::vector<fs::path> files) : files_(std::move(files)) {}

    std::expected<TakeAudio, std::string> load_take(std::uint64_t take) override {
        // Counted before the cache lookup, so this is the number of requests, not of files
        // decoded.
        ++loads;
        if (auto it = decoded_.find(take); it != decoded_.end()) return it->second;
        if (take >= files_.size())
            return std::unexpected("clip plays take " + std::to_string(take) + ", which the track does not have");
        auto wav = wav::read_wav_f32(files_[take]);
        if (!wav) return std::unexpected(wav.error().display());
        // Kept for measure_loudness, which is given no rate. A take must therefore be loaded
        // before it is measured, and the takes of one source must share a sample rate, since the
        // last one decoded sets it.
        rate = wav->sample_rate;
        return decoded_[take] = TakeAudio{wav->samples, wav->channels};
    }
    std::optional<double> measure_loudness(std::uint64_t, std::uint64_t, std::span<const float> samples,
                                           std::uint16_t channels) override {
        return loudness::integrated_lufs(samples.data(), samples.size(), channels, rate);
    }

    int loads = 0;
    std::uint32_t rate = 0;

private:
    std::vector<fs::path> files_;
    std::map<std::uint64_t, TakeAudio> decoded_;
};

// Writes the takes of a test into its temporary directory. The name alone picks the file, so takes
// within one test need different names.
class ClipRender : public ::testing::Test {
protected:
    // A take of `seconds` at `rate`, every sample `level` (a sine when hz > 0).
    fs::path take(std::string name, double seconds, std::uint32_t rate, std::uint16_t channels = 1,
                  float level = 0.5f, double hz = 0) {
        const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
        std::vector<float> s(frames * channels);
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < channels; ++c)
                s[f * channels + c] =
                    hz > 0 ? static_cast<float>(level * std::sin(2 * std::numbers::pi * hz * f / rate)) : level;
        const fs::path p = dir_.path() / (name + ".wav");
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does
        // not compile in a function that returns a path.
        EXPECT_TRUE(wav::write_wav_24bit(p, s, channels, rate));
        return p;
    }

    testing_support::TempDir dir_{"clip-render"};
};

// A clip with an empty duration plays to the end of its take.
Clip at(std::uint64_t take, double position, double start, std::optional<double> duration) {
    Clip c = Clip::make(take, position, start, 0);
    c.duration_s = duration;
    return c;
}

// The frames of a segment's fade in: up to and with the first frame at full
// level (a ramp of n frames ends with a gain of 1).
std::size_t fade_in_frames(const RenderedClip& r, float level) {
    // Reads channel 0 only. If the level never occurs, the loop stops at the end and the answer is
    // one more than the number of frames, so a wrong level shows up as a failed count.
    std::size_t f = 0;
    while (f * r.channels < r.samples.size() && r.samples[f * r.channels] != level) ++f;
    return f + 1;
}
// The same count taken backwards, with f = 0 at the last frame.
std::size_t fade_out_frames(const RenderedClip& r, float level) {
    const std::size_t frames = r.samples.size() / r.channels;
    std::size_t f = 0;
    while (f < frames && r.samples[(frames - 1 - f) * r.channels] != level) ++f;
    return f + 1;
}

// The level as it comes back from the 24-bit file. The fade counts compare floats exactly, so they
// need this value and not the one that was asked for.
float level_of(const fs::path& file) { return (*wav::read_wav_f32(file)->samples)[0]; }

// The left piece reads 10 ms past the cut, so its fade out lies over the right piece's fade in.
// The outer ends have no neighbour and get the 5 ms floor in place of the 2 ms asked for.
TEST_F(ClipRender, AbuttingPiecesGetPadsAndEveryClipFadesFiveMilliseconds) {
    struct Case {
        std::uint32_t rate;
        std::size_t pad, floor;  // 10 ms and 5 ms in frames
    };
    // Part frames are dropped: 5 ms at 44100 is 220.5 frames and counts as 220.
    for (const Case& c : {Case{44100, 441, 220}, Case{48000, 480, 240}, Case{96000, 960, 480}}) {
        const fs::path file = take("t" + std::to_string(c.rate), 1.0, c.rate, 2);
        const float level = level_of(file);
        WavTakes source({file});
        // Two pieces of one cut clip; automatic fades shorter than the floor.
        auto r = render_clips({at(0, 0, 0, 0.5), at(0, 0.5, 0.5, 0.5)}, c.rate, 0.002, 0.002, source);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->size(), 2u);
        const RenderedClip& left = (*r)[0];
        const RenderedClip& right = (*r)[1];
        EXPECT_EQ(left.channels, 2u);
        // At 44100 that is 22050 + 441 = 22491 frames, times two channels. The right piece gets no
        // extra frames and still starts exactly at the cut.
        EXPECT_EQ(left.samples.size(), (c.rate / 2 + c.pad) * 2) << c.rate;  // reads on 10 ms
        EXPECT_EQ(right.samples.size(), static_cast<std::size_t>(c.rate / 2) * 2);
        EXPECT_EQ(right.start_frame, static_cast<std::int64_t>(c.rate / 2));
        EXPECT_EQ(fade_in_frames(left, level), c.floor);
        EXPECT_EQ(fade_out_frames(left, level), c.pad);
        EXPECT_EQ(fade_in_frames(right, level), c.pad);
        EXPECT_EQ(fade_out_frames(right, level), c.floor);
        EXPECT_EQ(left.samples[0], 0.0f);
        EXPECT_EQ(left.samples.back(), 0.0f);
        // One request per clip, although both play the same take.
        EXPECT_EQ(source.loads, 2);
    }
}

TEST_F(ClipRender, OverlapsCrossfade) {
    const std::uint32_t rate = 48000;
    const fs::path file = take("x", 4.0, rate);
    const float level = level_of(file);
    WavTakes source({file});
    // Covers 0.75 s to 1.75 s of the output, while the clip below ends at 1 s: 0.25 s × 48000 =
    // 12000 shared frames.
    Clip above = at(0, 0.75, 2, 1);
    auto r = render_clips({at(0, 0, 0, 1), above}, rate, 0.01, 0.01, source);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fade_out_frames((*r)[0], level), 12000u);  // the 0.25 s the upper clip covers
    EXPECT_EQ(fade_in_frames((*r)[1], level), 12000u);
    EXPECT_EQ(fade_out_frames((*r)[1], level), 480u);  // the automatic 10 ms

    // A clip's own fade replaces the crossfade on its side only: 0.1 × 48000 = 4800 frames here,
    // while the lower clip still fades over the whole overlap.
    above.fade_in_s = 0.1;  // its own fade, shorter than the overlap
    r = render_clips({at(0, 0, 0, 1), above}, rate, 0.01, 0.01, source);
    ASSERT_TRUE(r);
    EXPECT_EQ(fade_in_frames((*r)[1], level), 4800u);
    EXPECT_EQ(fade_out_frames((*r)[0], level), 12000u);
}

// The segments summed at output frames [0, frames), mono.
std::vector<float> mixed(const std::vector<RenderedClip>& segments, std::size_t frames) {
    std::vector<float> out(frames, 0.0f);
    for (const RenderedClip& r : segments)
        for (std::size_t f = 0; f < r.samples.size() / r.channels; ++f) {
            // Signed, because a segment may start before output frame 0; frames outside the window
            // are dropped.
            const std::int64_t at = r.start_frame + static_cast<std::int64_t>(f);
            if (at >= 0 && at < static_cast<std::int64_t>(frames)) out[static_cast<std::size_t>(at)] += r.samples[f * r.channels];
        }
    return out;
}

// The order in the list decides which clip is heard, not the position. The takes differ in level,
// so the sum tells who plays: 0.25 is the first take, 0.5 the second, and 0.75 would mean both at
// full level.
TEST_F(ClipRender, LaterClipsSilenceTheClipsTheyCover) {
    const std::uint32_t rate = 48000;
    const fs::path first = take("first", 6.0, rate, 1, 0.25f);
    const fs::path second = take("second", 6.0, rate, 1, 0.5f);
    struct Case {
        const char* name;
        std::vector<Clip> clips;
        std::vector<std::pair<double, float>> heard;  // at a time in seconds, the level
    };
    const std::vector<Case> cases{
        {"a second take over the first", {at(0, 0, 0, 3), at(1, 0, 0, 3)}, {{0.5, 0.5f}, {1.5, 0.5f}, {2.9, 0.5f}}},
        {"a later clip inside", {at(0, 0, 0, 5), at(1, 1, 1, 1)}, {{0.5, 0.25f}, {1.5, 0.5f}, {2.5, 0.25f}, {3.5, 0.25f}}},
        {"a later clip over the start", {at(0, 1, 1, 2), at(1, 0, 0, 2)}, {{0.5, 0.5f}, {1.5, 0.5f}, {2.5, 0.25f}}},
        {"three takes", {at(0, 0, 0, 3), at(0, 0, 0, 3), at(1, 0, 0, 3)}, {{1.5, 0.5f}}},
    };
    for (const Case& c : cases) {
        WavTakes source({first, second});
        auto r = render_clips(c.clips, rate, 0.01, 0.01, source);
        ASSERT_TRUE(r) << r.error();
        const std::vector<float> heard = mixed(*r, 6 * rate);
        for (auto [t, level] : c.heard)
            EXPECT_FLOAT_EQ(heard[static_cast<std::size_t>(t * rate)], level) << c.name << " at " << t;
        // Never louder than the louder take, fades included.
        for (std::size_t f = 0; f < heard.size(); ++f) ASSERT_LE(heard[f], 0.5f + 1e-6f) << c.name << " frame " << f;
    }

    // The earlier clip fades out over the later one's fade in and back in over its fade out.
    WavTakes source({first, second});
    // The lower clip starts at frame 0, so its sample index is also the output frame; the later
    // clip covers frames 48000 to 95999. Its fade in is capped at half its length, 24000 frames,
    // so 12000 frames in the lower clip has a gain of 0.5, and 0.25 × 0.5 = 0.125.
    auto r = render_clips({at(0, 0, 0, 5), at(1, 1, 1, 1)}, rate, 0.01, 0.01, source);
    ASSERT_TRUE(r);
    const RenderedClip& lower = (*r)[0];
    EXPECT_EQ(lower.samples[rate], 0.25f);         // where the later one's ramp is at 0
    EXPECT_NEAR(lower.samples[rate + 12000], 0.125f, 0.001f);  // halfway through its fade in over half its length
    EXPECT_EQ(lower.samples[rate + 30000], 0.0f);
    EXPECT_EQ(lower.samples[2 * rate - 1], 0.25f);
    EXPECT_NEAR(lower.samples[2 * rate - 240], 0.125f, 0.001f);  // halfway through its 10 ms fade out
}

TEST_F(ClipRender, CrossfadesOfCutPiecesAndOverlapsAreUnchanged) {
    const std::uint32_t rate = 48000;
    // A sine, since a constant level would look the same when read from the wrong place in the
    // take.
    const fs::path file = take("x", 4.0, rate, 1, 0.5f, 440);
    const auto audio = wav::read_wav_f32(file);
    struct Case {
        const char* name;
        std::vector<Clip> clips;
        std::vector<std::pair<double, double>> fades;  // per clip, in seconds
        // Only the first of two cut pieces reads on, by the 10 ms it needs for its fade out.
        std::vector<double> extra;                     // seconds read past the clip
    };
    Clip above = at(0, 0.75, 2, 1);
    const std::vector<Case> cases{
        {"cut pieces", {at(0, 0, 0, 0.5), at(0, 0.5, 0.5, 0.5)}, {{0.01, 0.01}, {0.01, 0.01}}, {0.01, 0}},
        {"over the end", {at(0, 0, 0, 1), above}, {{0.01, 0.25}, {0.25, 0.01}}, {0, 0}},
    };
    for (const Case& c : cases) {
        WavTakes source({file});
        auto r = render_clips(c.clips, rate, 0.01, 0.01, source);
        ASSERT_TRUE(r) << r.error();
        for (std::size_t k = 0; k < c.clips.size(); ++k) {
            const Clip& clip = c.clips[k];
            const auto first = static_cast<std::size_t>(std::llround(clip.start_s * rate));
            const auto n = static_cast<std::size_t>(std::llround((*clip.duration_s + c.extra[k]) * rate));
            // The slice has to stay inside the 4 s take, as the iterators are not checked. The
            // furthest one runs from frame 96000 to 144000 of 192000.
            std::vector<float> expected(audio->samples->begin() + first, audio->samples->begin() + first + n);
            // The expected samples go through the same fade function at 0 dB, so the vectors can
            // be compared exactly; what is tested is the range read and the fade lengths chosen.
            apply_gain_and_fades(expected, 1, rate, c.fades[k].first, c.fades[k].second, 0.0);
            EXPECT_EQ((*r)[k].samples, expected) << c.name << " clip " << k;
        }
    }
}

TEST(ClipRenderFades, FloorHalfLengthCapAndShape) {
    struct Case {
        std::size_t frames;
        std::uint32_t rate;
        double fade_in, fade_out;
        std::size_t in, out;
    };
    // Each fade is raised to 5 ms, then capped at half the frames. For 720 frames at 48000, the 1
    // s fade in becomes 360 and the absent fade out becomes 240.
    const std::vector<Case> cases{
        {720, 48000, 1.0, 0.0, 360, 240},  // 15 ms: capped at half; the 5 ms floor
        {721, 48000, 1.0, 1.0, 360, 360},  // odd: half rounds down
        {7, 48000, 1.0, 1.0, 3, 3},
        {1000, 44100, 0.0, 0.0, 220, 220},
        {2000, 96000, 0.0, 0.0, 480, 480},
    };
    for (const Case& c : cases) {
        std::vector<float> s(c.frames, 1.0f);
        apply_gain_and_fades(s, 1, c.rate, c.fade_in, c.fade_out, 0.0);
        // Counts the frames below full level; the first full one is added in the check, as it
        // closes the ramp. This holds for ramps of two frames or more, so the one-frame case below
        // compares values instead.
        std::size_t in = 0, out = 0;
        while (in < s.size() && s[in] != 1.0f) ++in;
        while (out < s.size() && s[s.size() - 1 - out] != 1.0f) ++out;
        EXPECT_EQ(in + 1, c.in) << c.frames << " at " << c.rate;
        EXPECT_EQ(out + 1, c.out) << c.frames << " at " << c.rate;
        EXPECT_EQ(s.front(), 0.0f);
        EXPECT_EQ(s.back(), 0.0f);
    }
    // Half of 7 rounds down to 3, and a ramp of 3 frames has the gains 0, 0.5 and 1.
    std::vector<float> seven(7, 1.0f);
    apply_gain_and_fades(seven, 1, 48000, 1.0, 1.0, 0.0);
    EXPECT_EQ(seven, (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f, 1.0f, 0.5f, 0.0f}));
    std::vector<float> three(3, 1.0f);  // fades of one frame silence it
    apply_gain_and_fades(three, 1, 48000, 1.0, 1.0, 0.0);
    EXPECT_EQ(three, (std::vector<float>{0.0f, 1.0f, 0.0f}));

    // 1000 frames of two channels. The 240-frame floor fades take the first and last 480 samples,
    // so sample 1000, in frame 500, shows the gain alone: 6 dB is 10^(6/20), about 1.995.
    std::vector<float> stereo(2000, 0.5f);
    apply_gain_and_fades(stereo, 2, 48000, 0.0, 0.0, 6.0);
    EXPECT_FLOAT_EQ(stereo[1000], 0.5f * static_cast<float>(std::pow(10.0, 0.3)));
    EXPECT_EQ(stereo[0], 0.0f);
    EXPECT_EQ(stereo[1], 0.0f);  // both channels of frame 0
}

TEST_F(ClipRender, NormalisationClampsAtTwentyFourDecibels) {
    const std::uint32_t rate = 48000;
    const fs::path tone = take("tone", 3.0, rate, 1, 0.1f, 997);
    const fs::path silence = take("silence", 3.0, rate, 1, 0.0f);
    const auto tone_audio = wav::read_wav_f32(tone);
    // The clip plays the take from 0.5 s for 2 s.
    const double measured = *loudness::integrated_lufs(tone_audio->samples->data() + rate / 2, 2 * rate, 1, rate);
    struct Case {
        std::uint64_t take;
        double duration;
        double target;
        double gain_db;
    };
    // 24 dB is a factor of about 15.85, which lifts the 0.1 tone past 1.0, so that row also needs
    // output that is not clipped at full scale. The silent row expects 0 at whatever finite gain;
    // it fails on an error or a NaN.
    const std::vector<Case> cases{
        {0, 2.0, measured + 6, 6},
        {0, 2.0, measured + 30, 24},
        {0, 2.0, measured - 40, -24},
        {0, 0.3, -14, 0},  // shorter than a loudness block: no loudness, 0 dB
        {1, 2.0, -14, 0},  // silence has none either
    };
    for (const Case& c : cases) {
        WavTakes source({tone, silence});
        Clip clip = at(c.take, 0, 0.5, c.duration);
        clip.normalization_lufs = c.target;
        auto r = render_clips({clip}, rate, 0.01, 0.01, source);
        ASSERT_TRUE(r) << r.error();
        // The 7 matters: without it the 2 s rows would read take frame 72000, where 997 × 1.5 =
        // 1495.5 periods put the sine at zero and a wrong gain would pass.
        const auto f = static_cast<std::size_t>(c.duration * rate / 2) + 7;  // mid-clip, past the fades
        // The clip starts 0.5 s into the take, so its frame f is take frame f + 24000.
        const float original = c.take == 0 ? (*tone_audio->samples)[f + rate / 2] : 0.0f;
        EXPECT_NEAR((*r)[0].samples[f], original * std::pow(10.0, c.gain_db / 20), 1e-5) << c.target;
    }
}

TEST_F(ClipRender, MissingDurationsAndTakesTheSourceCannotGive) {
    const std::uint32_t rate = 48000;
    const fs::path file = take("x", 2.0, rate);
    WavTakes source({file});
    // The first clip has 2 - 0.5 = 1.5 s of take left to play; the second has 2 - 1.995 s.
    auto r = render_clips({at(0, 1, 0.5, std::nullopt), at(0, 4, 1.995, std::nullopt), at(0, 6, 0, 1)}, rate, 0.01,
                          0.01, source);
    ASSERT_TRUE(r) << r.error();
    // A clip that is not rendered leaves no empty place, so results do not line up with the input
    // by index: here (*r)[1] is the third clip.
    ASSERT_EQ(r->size(), 2u);  // the second gets 5 ms: not rendered
    EXPECT_EQ((*r)[0].samples.size(), static_cast<std::size_t>(1.5 * rate));
    EXPECT_EQ((*r)[0].start_frame, static_cast<std::int64_t>(rate));
    EXPECT_EQ(source.loads, 2 + 2);  // one per clip without duration, one per rendered clip

    WavTakes missing({file});
    // One take that cannot be loaded fails the whole call, even with a playable clip before it,
    // and the source's text comes back unchanged.
    auto failed = render_clips({at(0, 0, 0, 1), at(3, 1, 0, 1)}, rate, 0.01, 0.01, missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "clip plays take 3, which the track does not have");
    WavTakes unsized({file});
    // Without a duration the take is needed to find the clip's length, and a failure there is
    // reported the same way.
    failed = render_clips({at(7, 0, 0, std::nullopt)}, rate, 0.01, 0.01, unsized);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "clip plays take 7, which the track does not have");
}

TEST_F(ClipRender, HugeTimesSaturateInsteadOfWrapping) {
    const std::uint32_t rate = 48000;
    WavTakes source({take("x", 1.0, rate)});
    // In turn: a start far past the take's end, a position and duration beyond 64-bit frames, and
    // a negative position with an endless duration.
    auto r = render_clips({at(0, 0, 1e300, 1), at(0, 1e300, 0, 1e300), at(0, -5, 0.5, 1e300)}, rate, 0.01, 0.01,
                          source);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 3u);
    // A start past the end gives an empty segment that keeps its place in the result, unlike the 5
    // ms clip of the test above.
    EXPECT_TRUE((*r)[0].samples.empty());
    EXPECT_EQ((*r)[1].start_frame, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ((*r)[1].samples.size(), static_cast<std::size_t>(rate));  // to the take's end
    // A negative position is kept, not moved to 0; the length is the 0.5 s left in the take, 24000
    // frames.
    EXPECT_EQ((*r)[2].start_frame, -5 * static_cast<std::int64_t>(rate));
    EXPECT_EQ((*r)[2].samples.size(), static_cast<std::size_t>(rate / 2));
    // The result is unsigned, so NaN and negative times give 0 and huge ones stop at the largest
    // value.
    EXPECT_EQ(seconds_to_frames(std::nan(""), rate), 0u);
    EXPECT_EQ(seconds_to_frames(-1, rate), 0u);
    EXPECT_EQ(seconds_to_frames(1e300, rate), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace clip_render
