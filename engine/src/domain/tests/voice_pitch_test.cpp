/*
 * Feeds detect_f0 windows of known pitch and compares the answer in cents, so one tolerance fits
 * low and high notes alike. Computed sines, silence and noise need nothing beyond the test itself,
 * while the sox and MIDI tests skip when their tools are missing. Those two slide a window over
 * longer audio and count the windows that are both voiced and close enough.
 */
#include "domain/voice_pitch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "domain/line/tests/reference_audio.hpp"
#include "testing/support.hpp"

namespace {

using voice::pitch::detect_f0;

// Both constants belong together: 1024 samples are 64 ms only at 16000 Hz.
constexpr float kRate = 16000;
constexpr std::size_t kWindow = 1024;  // 64 ms

// The peak is 0.5 and the phase starts at zero. The rate given here must match the one passed to
// detect_f0, or the found frequency is scaled by their ratio.
std::vector<float> sine(double hz, std::size_t n, double rate = kRate) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / rate));
    return x;
}

// Input without a usable period or lag range must come back as unvoiced. Only the flag is checked,
// not the frequency that goes with it. In the last row 8000 and 7000 Hz are periods of 2 and about
// 2.3 samples.
TEST(VoicePitch, UnusableWindows) {
    struct Case {
        const char* name;
        std::vector<float> x;
        float low, high;
    };
    for (const Case& c : std::vector<Case>{
             {"silence", std::vector<float>(kWindow, 0.0f), 80, 1000},
             {"empty", {}, 80, 1000},
             // 8 samples: the longest lag is n/2 = 4, no more than one above the shortest (2)
             {"too short", sine(2000, 8), 80, 1000},
             {"a range of two lags", sine(200, kWindow), 7000, 8000},
         }) {
        EXPECT_FALSE(detect_f0(c.x, kRate, c.low, c.high).voiced) << c.name;
    }
}

// The error in cents is 1200 * log2(found / true). Ten cents are about 0.58 percent, so 440 Hz may
// be off by roughly 2.5 Hz.
TEST(VoicePitch, SinesAreFoundWithinTenCents) {
    struct Case {
        double hz;
        float rate;
        std::size_t n;
    };
    // The window grows with the rate to keep its length: 2822 samples at 44100 Hz and 3072 at
    // 48000 Hz are again about 64 ms.
    for (const Case& c : {Case{100, kRate, kWindow}, Case{220, kRate, kWindow}, Case{440, kRate, kWindow},
                          Case{880, kRate, kWindow}, Case{146.83, 44100, 2822}, Case{659.26, 48000, 3072}}) {
        const auto r = detect_f0(sine(c.hz, c.n, c.rate), c.rate, 80, 1000);
        ASSERT_TRUE(r.voiced) << c.hz;
        EXPECT_LT(std::abs(1200 * std::log2(r.hz / c.hz)), 10) << c.hz << " got " << r.hz;
    }
}

TEST(VoicePitch, FrequencyLimitsBelowOneHertzCountAsOne) {
    const auto x = sine(300, kWindow);
    const auto a = detect_f0(x, kRate, 0.0f, 0.5f);  // T1 = max(16000, 2) > T2 = 512: unvoiced
    EXPECT_FALSE(a.voiced);
    // A lag of 512 samples corresponds to 31.25 Hz, so the period of 300 Hz, about 53 samples, is
    // well within reach.
    const auto b = detect_f0(x, kRate, -5.0f, 4000.0f);  // the longest lag is n/2
    ASSERT_TRUE(b.voiced);
    EXPECT_NEAR(b.hz, 300, 1.0);
}

// Independent random samples have no period, yet a window may look periodic by chance, so 5 of 50
// are tolerated. The fixed seed repeats the run, though the numbers drawn by normal_distribution
// can differ between standard libraries.
TEST(VoicePitch, NoiseIsUnvoiced) {
    std::mt19937 gen(9);
    std::normal_distribution<float> d(0, 0.3f);
    int voiced = 0;
    for (int w = 0; w < 50; ++w) {
        std::vector<float> x(kWindow);
        for (float& v : x) v = d(gen);
        voiced += detect_f0(x, kRate, 80, 1000).voiced;
    }
    EXPECT_LE(voiced, 5);
}

// Sox tones and General MIDI notes from fluidsynth at 16 kHz, cut into 64 ms
// windows every 10 ms inside each note, over a singer's range. (Sharp
// waveforms above about 750 Hz, a period of some 20 samples, are found an
// octave low: the difference at the next whole lag stays above 0.15.)
TEST(VoicePitch, SoxTonesInWindows) {
    if (auto m = refaudio::missing_for_sox(); !m.empty()) GTEST_SKIP() << "missing:" << m;
    testing_support::TempDir dir;
    for (const char* wave : {"sawtooth", "square", "triangle"})
        for (double hz : {110.0, 196.0, 392.0, 523.25, 698.46}) {
            const auto y = refaudio::sox_make(dir.path(), "tone", 16000,
                                              std::string("synth 0.5 ") + wave + " " + std::to_string(hz) + " gain -6");
            int ok = 0, total = 0;
            // A step of 160 samples is 10 ms. A tone of 8000 samples gives 44 windows, the last
            // one starting at 6880.
            for (std::size_t at = 0; at + kWindow <= y.size(); at += 160, ++total) {
                const auto r = detect_f0(std::span<const float>(y).subspan(at, kWindow), kRate, 80, 1000);
                // An unvoiced window counts as a miss, and the test of the flag comes first so
                // that its frequency is not used.
                ok += r.voiced && std::abs(1200 * std::log2(r.hz / hz)) < 10;
            }
            EXPECT_EQ(ok, total) << wave << " " << hz;
        }
}

TEST(VoicePitch, GeneralMidiNotesRenderedByFluidsynth) {
    if (auto m = refaudio::missing_for_midi(); !m.empty()) GTEST_SKIP() << "missing:" << m;
    testing_support::TempDir dir;
    struct Case {
        const char* name;
        int program;
        std::vector<int> pitches;
        double min_share;
    };
    // The lowest accepted share is set per instrument. The pitches run from 40 to 79, about 82 to
    // 784 Hz, inside the 60 to 1100 Hz searched below.
    for (const Case& c : std::vector<Case>{{"voice oohs", 53, {48, 52, 55, 57, 60, 64, 67, 69}, 0.95},
                                           {"flute", 73, {67, 69, 72, 74, 76, 77, 79, 72}, 0.95},
                                           {"clarinet", 71, {50, 53, 57, 60, 62, 65, 69, 72}, 0.95},
                                           {"trombone", 57, {40, 43, 45, 48, 50, 52, 55, 57}, 0.9}}) {
        const auto song = refaudio::melody(c.program, c.pitches, 8);
        const auto y = refaudio::render_midi(dir.path(), "notes", song, 16000);
        int ok = 0, total = 0;
        for (const auto& note : song.notes) {
            // Windows wholly inside the note, clear of its attack.
            for (double t = note.start_s + 0.05; t + 0.064 <= note.end_s; t += 0.01, ++total) {
                const std::size_t at = static_cast<std::size_t>(t * 16000);
                // Leaving here skips the loop's increment, so a window reaching past the rendered
                // audio is not counted in the total.
                if (at + kWindow > y.size()) break;
                const auto r = detect_f0(std::span<const float>(y).subspan(at, kWindow), kRate, 60, 1100);
                // Fifty cents are half a semitone, so a hit is closer to the intended note than to
                // either neighbour.
                ok += r.voiced && std::abs(1200 * std::log2(r.hz / refaudio::hz_of_midi(note.pitch))) < 50;
            }
        }
        const double share = static_cast<double>(ok) / total;
        std::printf("  [%s] %d of %d windows within 50 cents (%.3f)\n", c.name, ok, total, share);
        EXPECT_GE(share, c.min_share) << c.name;
    }
}

}  // namespace
