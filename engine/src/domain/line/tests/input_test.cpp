/*
 * Checks how audio enters the analysis: mixing channels to mono, cutting a window in seconds and
 * reading a WAV file as mono. Mixing and cutting are tested on vectors with exact expected values.
 * Reading is tested on files written by sox or by the WAV writer into a temporary directory, with
 * tolerances that fit the sample format. Refused requests are checked for both the error kind and
 * the wording.
 */
#include "domain/line/input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "adapters/line_wav.hpp"
#include "adapters/wav.hpp"
#include "domain/line/tests/reference_audio.hpp"
#include "testing/support.hpp"

namespace {

using line::cut_window;
using line::mono_mix;

TEST(MonoMix, MeansOfEachFrame) {
    struct Case {
        std::vector<float> interleaved;
        std::uint16_t channels;
        std::vector<float> mono;
    };
    for (const Case& c : {
             Case{{0.5f, 0.25f, 0.5f, 0.25f}, 2, {0.375f, 0.375f}},
             Case{{0.1f, -0.2f, 0.3f}, 1, {0.1f, -0.2f, 0.3f}},
             Case{{0.5f, 0.25f, 0.75f}, 2, {0.375f, 0.375f}},  // the lone last sample divided by 2
             Case{{1.0f, 3.0f}, 0, {1.0f, 3.0f}},                // no channel count counts as one
             Case{{}, 2, {}},
         }) {
        // Exact comparison works because 0.375 and its summands are exact in binary, and a single
        // channel must pass through unaltered.
        EXPECT_EQ(mono_mix(c.interleaved, c.channels), c.mono) << c.channels << " " << c.interleaved.size();
    }
}

TEST(CutWindow, Refusals) {
    // At 48000 Hz this is exactly one second, so a window from 1.0 s begins at the end and holds
    // nothing.
    const std::vector<float> x(48000, 0.5f);
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double from;
        std::optional<double> duration;
        const char* message;
    };
    // The rows fix the order of the checks: from_s, then duration_s, then emptiness. A start of
    // 2.0 s with a negative duration is therefore reported for its duration. NaN fails every
    // ordered comparison and has to be refused like a value out of range.
    for (const Case& c : {
             Case{-0.001, 1.0, "from_s must be >= 0"},
             Case{nan, std::nullopt, "from_s must be >= 0"},
             Case{inf, 1.0, "from_s must be >= 0"},
             Case{-inf, 1.0, "from_s must be >= 0"},
             Case{-0.001, -1.0, "from_s must be >= 0"},  // from_s is checked first
             Case{nan, nan, "from_s must be >= 0"},
             Case{0.0, 0.0, "duration_s must be > 0"},
             Case{0.0, -0.0, "duration_s must be > 0"},
             Case{0.0, -2.0, "duration_s must be > 0"},
             Case{0.0, nan, "duration_s must be > 0"},
             Case{0.0, inf, "duration_s must be > 0"},
             Case{2.0, -1.0, "duration_s must be > 0"},  // before the emptiness check
             Case{1.0, std::nullopt, "empty window"},
             Case{1.0, 0.5, "empty window"},
             Case{5.0, std::nullopt, "empty window"},
             Case{0.0, 0.00001, "empty window"},  // 0.48 samples round to none
         }) {
        const auto r = cut_window(x, 48000, c.from, c.duration);
        ASSERT_FALSE(r) << c.from;
        EXPECT_EQ(r.error().kind, line::ServiceErrorKind::invalid_request);
        EXPECT_EQ(r.error().message, c.message) << c.from;
    }
}

TEST(CutWindow, Windows) {
    std::vector<float> x(48000);
    // Each sample holds its own index, exactly representable in a float up to 2^24, so the first
    // and last values show where the window was cut.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
    struct Case {
        double from;
        std::optional<double> duration;
        std::size_t first, count;
    };
    // Negative zero compares equal to 0 and is a valid start. From 0.9 s, sample 43200, only 4800
    // samples are left of the second asked for. A duration of 1e300 s makes a sample count that
    // fits no integer type, so it has to be limited before it is converted.
    for (const Case& c : {
             Case{-0.0, std::nullopt, 0, 48000},
             Case{0.00001, std::nullopt, 0, 48000},       // 0.48 rounds to 0
             Case{0.0000105, std::nullopt, 1, 47999},     // 0.504 rounds to 1
             Case{0.5, 0.25, 24000, 12000},
             Case{0.9, 1.0, 43200, 4800},                 // cut at the end
             Case{0.25, 1e300, 12000, 36000},             // a huge duration still ends at the end
             Case{0.0, 0.0000105, 0, 1},
         }) {
        const auto r = cut_window(x, 48000, c.from, c.duration);
        // The message is streamed only when the assertion fails, so error() isn't called on a
        // result that holds a window.
        ASSERT_TRUE(r) << c.from << " " << r.error().message;
        ASSERT_EQ(r->size(), c.count) << c.from;
        EXPECT_EQ(r->front(), static_cast<float>(c.first)) << c.from;
        EXPECT_EQ(r->back(), static_cast<float>(c.first + c.count - 1)) << c.from;
    }
}

// Files written by sox are read as the mean of their channels at their own
// rate: the same samples as sox's own mix down to one channel.
TEST(ReadMonoWav, FilesMadeBySox) {
    if (auto m = refaudio::missing_for_sox(); !m.empty()) GTEST_SKIP() << "missing:" << m;
    testing_support::TempDir dir;
    struct Case {
        const char* name;
        std::string make;
        std::uint32_t rate;
        std::size_t frames;
        double tolerance;
    };
    // The frame counts are rate times length: 44100 * 0.1 = 4410. The tolerance follows the
    // format: a 16-bit step is about 3e-5, so 1e-4 allows some three steps, while 24-bit and float
    // files are held to 1e-6.
    for (const Case& c : {
             Case{"stereo16.wav", "-r 44100 -c 2 -b 16 {} synth 0.1 sine 300 sine 500 gain -3", 44100, 4410, 1e-4},
             Case{"mono24.wav", "-r 48000 -c 1 -b 24 {} synth 0.05 square 440 gain -6", 48000, 2400, 1e-6},
             Case{"float.wav", "-r 96000 -c 2 -e floating-point -b 32 {} synth 0.01 sine 100 sawtooth 3000", 96000,
                  960, 1e-6},
         }) {
        const auto path = dir.path() / c.name;
        std::string cmd = "sox -n " + c.make;
        // The format options stand before the placeholder because sox applies them to the file
        // that follows. Each command must contain {}, since replace throws when find comes back
        // without a position.
        cmd.replace(cmd.find("{}"), 2, refaudio::quote(path));
        ASSERT_EQ(refaudio::run(cmd), 0) << cmd;
        const auto sig = line::read_mono_wav(path);
        ASSERT_TRUE(sig) << sig.error().message;
        EXPECT_EQ(sig->sample_rate, c.rate);
        const auto want = refaudio::sox_read_mono(path, c.rate);
        ASSERT_EQ(want.size(), c.frames) << c.name;
        ASSERT_EQ(sig->samples.size(), c.frames) << c.name;
        for (std::size_t i = 0; i < c.frames; ++i) ASSERT_NEAR(sig->samples[i], want[i], c.tolerance) << c.name << " " << i;
    }
}

TEST(ReadMonoWav, StereoFramesAreAveraged) {
    testing_support::TempDir dir;
    const auto path = dir.path() / "stereo.wav";
    // Three interleaved frames with the means 0.375, 0.375 and -0.25. Storing them in 24 bits
    // rounds a little, hence the tolerance.
    const std::vector<float> frames = {0.5f, 0.25f, 0.5f, 0.25f, -1.0f, 0.5f};
    ASSERT_TRUE(wav::write_wav_24bit(path, frames, 2, 48000));
    const auto sig = line::read_mono_wav(path);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->samples.size(), 3u);
    EXPECT_NEAR(sig->samples[0], 0.375f, 1e-6);
    EXPECT_NEAR(sig->samples[1], 0.375f, 1e-6);
    EXPECT_NEAR(sig->samples[2], -0.25f, 1e-6);
}

TEST(ReadMonoWav, FramesComeBackSampleForSample) {
    testing_support::TempDir dir;
    const auto path = dir.path() / "mono.wav";
    std::vector<float> x(1000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * i) * 0.8f;
    ASSERT_TRUE(wav::write_wav_24bit(path, x, 1, 22050));
    const auto sig = line::read_mono_wav(path);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->sample_rate, 22050u);
    ASSERT_EQ(sig->samples.size(), x.size());
    // One and a half steps of a 24-bit sample leave room for rounding on writing and for a
    // slightly different scale on reading. The amplitude of 0.8 keeps the wave clear of clipping,
    // which would exceed that bound.
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(sig->samples[i], x[i], 1.5 / 8388607) << i;
}

TEST(ReadMonoWav, FailuresNameThePathAndTheReason) {
    testing_support::TempDir dir;
    const auto missing = dir.path() / "none.wav";
    auto r = line::read_mono_wav(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, line::ServiceErrorKind::invalid_request);
    const std::string prefix = "cannot read " + missing.string() + ": ";
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
    // The reason is taken from a direct read of the same path, so the test follows the WAV
    // reader's wording and fixes only how the message is put together.
    EXPECT_EQ(r.error().message, prefix + wav::read_wav_f32(missing).error().display());

    const auto text = dir.path() / "text.wav";
    // This file exists and can be opened, so the failure has to come from its contents.
    testing_support::write_text(text, "not a wave file at all");
    r = line::read_mono_wav(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cannot read " + text.string() + ": " + wav::read_wav_f32(text).error().display());
}

}  // namespace
