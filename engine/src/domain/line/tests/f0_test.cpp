/*
 * Checks the pitch tracker from its derived setup and threshold prior up to whole curves. Setup
 * and prior are compared with values worked out independently, then silence, constants and
 * computed tones pin down frame counts, zeros and voicing limits. The last tests track audio from
 * sox and fluidsynth, skip when those tools are missing, and judge shares or means over many
 * frames.
 */
#include "domain/line/f0.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "domain/line/tests/reference_audio.hpp"
#include "testing/support.hpp"

namespace {

using line::f0::derive_setup;
using line::f0::track_f0;

// Frame i belongs to time i * hop_s, which puts the curve on the time axis that the notes of a
// song are scored on.
std::vector<double> frame_times(const line::PitchTrack& t) {
    std::vector<double> v(t.f0_hz.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) * t.hop_s;
    return v;
}

TEST(PitchSetup, DerivedQuantities) {
    struct Case {
        std::uint32_t rate;
        float fmin, fmax;
        double hop_s;
        float f_lo;
        double f_hi;
        std::size_t frame_len, hop, lag_min, lag_max, bins, step;
        bool analysable;
    };
    // First row: the hop is 48000 * 0.01 = 480, the lags run from 48000 / 2000 = 24 to 48000 / 150
    // = 320, and 120 log2(13.33) = 448.4 gives 449 bins. Halving the hop takes step from 21 to 10
    // and leaves lags and bins alone. Equal limits are spread to 1000 and 1001 Hz, whose lags 47
    // and 48 are too few to analyse. Limits of 5 and 30000 Hz are pulled in to 20 Hz and half the
    // rate.
    for (const Case& c : {
             Case{48000, 150, 2000, 0.01, 150, 2000, 4096, 480, 24, 320, 449, 21, true},
             Case{48000, 150, 2000, 0.005, 150, 2000, 4096, 240, 24, 320, 449, 10, true},
             Case{44100, 150, 2000, 0.01, 150, 2000, 4096, 441, 22, 294, 449, 21, true},
             Case{48000, 1000, 1000, 0.01, 1000, 1001, 4096, 480, 47, 48, 1, 1, false},
             Case{48000, 5, 30000, 0.01, 20, 24000, 4096, 480, 2, 2400, 1228, 21, true},
         }) {
        const auto s = derive_setup(c.rate, c.fmin, c.fmax, c.hop_s);
        EXPECT_EQ(s.f_lo, c.f_lo) << c.rate << " " << c.fmin;
        EXPECT_DOUBLE_EQ(s.f_hi, c.f_hi) << c.fmin;
        EXPECT_EQ(s.frame_len, c.frame_len);
        EXPECT_EQ(s.hop, c.hop);
        EXPECT_EQ(s.lag_min, c.lag_min);
        EXPECT_EQ(s.lag_max, c.lag_max);
        // B = floor(120 log2(f_hi / f_lo)) + 1, checked independently
        EXPECT_EQ(s.bins, static_cast<std::size_t>(std::floor(120.0 * std::log2(c.f_hi / c.f_lo))) + 1);
        EXPECT_EQ(s.bins, c.bins);
        EXPECT_EQ(s.step, c.step);
        EXPECT_EQ(s.analysable(), c.analysable);
    }
}

TEST(PitchSetup, NanMinimumCountsAsTwentyHertz) {
    // Comparisons with NaN are false, so a bound written the wrong way round would let it through
    // into the lags and bins. It has to land on the same floor as a minimum of 5 Hz.
    EXPECT_EQ(derive_setup(48000, std::nanf(""), 2000, 0.01).f_lo, 20.0f);
}

TEST(PitchPrior, MatchesTheBetaDistributionIntegratedNumerically) {
    // Beta(2, 18) density s (1 - s)^17 / B(2, 18), integrated by Simpson's rule per bin.
    const auto pdf = [](double s) { return 342.0 * s * std::pow(1.0 - s, 17); };
    const auto prior = line::f0::threshold_prior();
    double total = 0;
    for (int k = 1; k <= 100; ++k) {
        // Entry k - 1 of the prior covers thresholds from (k - 1) / 100 to k / 100, so the hundred
        // bins tile 0 to 1 and their sum must be 1.
        const double a = (k - 1) / 100.0, b = k / 100.0;
        const int steps = 64;
        double acc = pdf(a) + pdf(b);
        // Simpson's rule needs an even number of steps. Inner points weigh 4 and 2 in turn, the
        // two ends already in acc weigh 1, and the sum is scaled by a third of the step width
        // below.
        for (int i = 1; i < steps; ++i) acc += (i % 2 ? 4 : 2) * pdf(a + (b - a) * i / steps);
        const double want = acc * (b - a) / steps / 3.0;
        EXPECT_NEAR(prior[k - 1], want, 1e-6) << k;
        total += prior[k - 1];
    }
    EXPECT_NEAR(total, 1.0, 1e-6);
}

TEST(PitchTrack, FrameCountsAndSilence) {
    struct Case {
        std::size_t samples;
        std::uint32_t rate;
        float fmin, fmax;
        double hop_s;
        std::size_t frames;
        double frame_s;
    };
    // The count is floor(samples / hop) + 1: 10000 / 480 = 20.8 gives 21, no samples give 1, and
    // 48000 / 441 = 108.8 gives 109. The range that can't be analysed keeps its full 101 frames,
    // so callers get a curve of the usual length.
    for (const Case& c : {
             Case{10000, 48000, 150, 2000, 0.01, 21, 0.01},
             Case{0, 48000, 150, 2000, 0.01, 1, 0.01},
             Case{48000, 44100, 150, 2000, 0.01, 109, 441.0 / 44100},
             Case{48000, 48000, 1000, 1000, 0.01, 101, 0.01},  // too narrow a lag range
             Case{4800, 48000, 150, 2000, 0.005, 21, 0.005},
         }) {
        const std::vector<float> silence(c.samples, 0.0f);
        const auto t = track_f0(silence, c.rate, c.fmin, c.fmax, c.hop_s);
        // The loop below indexes both curves up to c.frames, so a wrong length has to stop the
        // test here.
        ASSERT_EQ(t.f0_hz.size(), c.frames) << c.samples;
        ASSERT_EQ(t.voicing.size(), c.frames);
        EXPECT_DOUBLE_EQ(t.hop_s, c.frame_s);
        for (std::size_t i = 0; i < c.frames; ++i) {
            EXPECT_EQ(t.f0_hz[i], 0.0f);
            EXPECT_EQ(t.voicing[i], 0.0f);
        }
    }
}

TEST(PitchTrack, TooNarrowARangeGivesZerosEvenOnATone) {
    std::vector<float> tone(48000);
    // The period of 1000 Hz is 48 samples, which is inside the lags 47 to 48. The zeros therefore
    // come from the narrow range and not from a tone out of reach.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 1000.0 * i / 48000.0);
    const auto t = track_f0(tone, 48000, 1000, 1000, 0.01);
    ASSERT_EQ(t.f0_hz.size(), 101u);
    for (float f : t.f0_hz) EXPECT_EQ(f, 0.0f);
}

TEST(PitchTrack, ARateOfZeroGivesACurveWithoutTimeScale) {
    const std::vector<float> noise(1000, 0.25f);
    const auto t = track_f0(noise, 0, 150, 2000, 0.01);
    EXPECT_EQ(t.hop_s, 0.0);
    // 1000 samples give 1001 frames, the count for a hop of one sample, while hop_s stays 0.
    EXPECT_EQ(t.f0_hz.size(), 1001u);
}

// A frame whose first trough lies below 0.01 wins every threshold (voicing 1);
// one whose troughs all lie at or above 1 collects 0.01 of every weight. A
// constant has the normalised difference 2 tau / (tau + 1), above 1.
TEST(PitchTrack, VoicingAtTheExtremes) {
    std::vector<float> tone(48000), constant(48000, 0.5f);
    // 1600 Hz has a period of exactly 30 samples, so the difference function falls to nearly
    // nothing at a whole lag.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 1600.0 * i / 48000.0);
    const auto a = track_f0(tone, 48000, 150, 2000, 0.01);
    const auto b = track_f0(constant, 48000, 150, 2000, 0.01);
    // Ten hops are 4800 samples, more than the 4096 of a frame, so the frames compared don't reach
    // past the signal. Adding 10 to i instead of subtracting it from the size avoids unsigned
    // wrap-around on a short curve.
    for (std::size_t i = 10; i + 10 < a.voicing.size(); ++i) {
        EXPECT_NEAR(a.voicing[i], 1.0f, 1e-5) << i;
        // 1200 log2 of the ratio is the distance in cents; 2 cents at 1600 Hz are about 1.85 Hz.
        EXPECT_LT(std::abs(1200 * std::log2(a.f0_hz[i] / 1600.0f)), 2.0f) << i;
        EXPECT_NEAR(b.voicing[i], 0.01f, 1e-6) << i;
    }
}

// Tones made by sox, tracked between 150 and 2000 Hz: every frame clear of
// the ends is voiced and within 10 cents, with a voicing above one half.
TEST(PitchTrack, SoxTonesAreTrackedWithinTenCents) {
    if (auto m = refaudio::missing_for_sox(); !m.empty()) GTEST_SKIP() << "missing:" << m;
    testing_support::TempDir dir;
    struct Case {
        std::uint32_t rate;
        const char* wave;
        double hz;
    };
    for (const Case& c : {
             Case{48000, "sine", 160}, Case{48000, "sine", 440}, Case{48000, "sine", 1500},
             Case{44100, "sine", 261.63}, Case{48000, "sawtooth", 196}, Case{48000, "square", 622.25},
             Case{44100, "triangle", 987.77}, Case{22050, "sine", 330},
         }) {
        const auto x = refaudio::sox_make(dir.path(), "tone", c.rate,
                                          std::string("synth 1.5 ") + c.wave + " " + std::to_string(c.hz) + " gain -8");
        // More than a second of audio also guarantees that some frames fall between 0.1 and 1.4 s.
        // Without them the comparisons with inner would hold as 0 == 0.
        ASSERT_GT(x.size(), c.rate);
        const auto t = track_f0(x, c.rate, 150, 2000, 0.01);
        std::size_t inner = 0, close = 0, confident = 0;
        for (std::size_t i = 0; i < t.f0_hz.size(); ++i) {
            const double time = i * t.hop_s;
            if (time < 0.1 || time > 1.4) continue;
            ++inner;
            // An unvoiced frame has f0 0 and counts as a miss, so close == inner demands that no
            // inner frame is unvoiced. At 440 Hz the 10 cents are about 2.5 Hz.
            if (t.f0_hz[i] > 0 && std::abs(1200 * std::log2(t.f0_hz[i] / c.hz)) < 10) ++close;
            if (t.voicing[i] > 0.5f) ++confident;
        }
        EXPECT_EQ(close, inner) << c.wave << " " << c.hz << " at " << c.rate;
        EXPECT_EQ(confident, inner) << c.wave << " " << c.hz;
    }
}

// White noise has no pitch: its frames get a low voicing probability.
TEST(PitchTrack, SoxNoiseGetsALowVoicingProbability) {
    if (auto m = refaudio::missing_for_sox(); !m.empty()) GTEST_SKIP() << "missing:" << m;
    testing_support::TempDir dir;
    const auto x = refaudio::sox_make(dir.path(), "noise", 48000, "synth 2 whitenoise gain -10");
    const auto t = track_f0(x, 48000, 150, 2000, 0.01);
    std::size_t voiced = 0;
    double voicing = 0;
    for (std::size_t i = 0; i < t.f0_hz.size(); ++i) {
        voiced += t.f0_hz[i] > 0;
        voicing += t.voicing[i];
    }
    // The share of voiced frames is only printed. The verdict rests on the mean voicing, because a
    // path may call a frame voiced even where its probability is low.
    const double share = static_cast<double>(voiced) / t.f0_hz.size();
    voicing /= t.f0_hz.size();
    std::printf("  [white noise] mean voicing %.3f, voiced path share %.3f\n", voicing, share);
    EXPECT_LT(voicing, 0.1);
}

// Melodies of General MIDI instruments rendered by fluidsynth: the share of
// note frames tracked within 50 cents, and few voiced frames between phrases.
TEST(PitchTrack, GeneralMidiMelodiesRenderedByFluidsynth) {
    if (auto m = refaudio::missing_for_midi(); !m.empty()) GTEST_SKIP() << "missing:" << m;
    testing_support::TempDir dir;
    struct Case {
        const char* name;
        int program;
        std::vector<int> pitches;
        double min_accuracy;
    };
    // The pitches run from 55 (196 Hz) to 84 (1046.5 Hz), inside the tracked range of 150 to 2000
    // Hz, so no note is missed merely for being out of range. The last number is the accuracy
    // demanded of that instrument.
    const std::vector<Case> cases = {
        {"flute", 73, {72, 74, 76, 79, 77, 74, 72, 84}, 0.9},
        {"clarinet", 71, {60, 62, 64, 65, 67, 64, 60, 57}, 0.9},
        {"violin", 40, {67, 69, 71, 74, 72, 69, 67, 79}, 0.9},
        {"trumpet", 56, {62, 65, 69, 67, 65, 62, 60, 70}, 0.9},
        {"alto sax", 65, {58, 61, 63, 66, 68, 66, 63, 61}, 0.9},
        {"voice oohs", 53, {57, 60, 62, 64, 62, 60, 57, 55}, 0.85},
        {"piano", 0, {60, 64, 67, 72, 71, 67, 64, 62}, 0.85},
        {"nylon guitar", 24, {55, 59, 62, 67, 64, 60, 57, 62}, 0.8},
    };
    for (const Case& c : cases) {
        const auto song = refaudio::melody(c.program, c.pitches, 12);
        const auto x = refaudio::render_midi(dir.path(), "melody", song, 48000);
        // An empty or very short rendering stops here and isn't mistaken for poor tracking.
        ASSERT_GT(x.size(), 48000u) << c.name;
        const auto t = track_f0(x, 48000, 150, 2000, 0.01);
        const auto s = refaudio::score_pitch(frame_times(t), t.f0_hz, song.notes);
        std::printf("  [%s] accuracy %.3f voiced %.3f false alarm %.3f over %zu frames\n", c.name, s.accuracy,
                    s.voiced_recall, s.false_alarm, s.frames);
        EXPECT_GE(s.accuracy, c.min_accuracy) << c.name;
        // Accuracy alone would reward a tracker that calls everything voiced; the bound on false
        // alarms closes that way out.
        EXPECT_LE(s.false_alarm, 0.35) << c.name;
    }
}

}  // namespace
