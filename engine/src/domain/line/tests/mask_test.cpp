#include "domain/line/mask.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "domain/line/tests/reference_audio.hpp"
#include "testing/support.hpp"

namespace {

using line::mask::band_gain;
using line::mask::BandMode;
using line::mask::FollowMode;
using line::mask::isolate_line;

// Amplitude of the sinusoid at f in x[from, to), by projection.
double amplitude_at(const std::vector<float>& x, double f, std::uint32_t rate, std::size_t from, std::size_t to) {
    double c = 0, s = 0;
    for (std::size_t i = from; i < to; ++i) {
        c += x[i] * std::cos(2 * M_PI * f * i / rate);
        s += x[i] * std::sin(2 * M_PI * f * i / rate);
    }
    return 2 * std::hypot(c, s) / static_cast<double>(to - from);
}

std::vector<float> tones(std::size_t n, std::uint32_t rate, std::vector<std::pair<double, double>> parts) {
    std::vector<float> x(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        for (auto [f, a] : parts) x[i] += static_cast<float>(a * std::sin(2 * M_PI * f * i / rate));
    return x;
}

float peak(const std::vector<float>& x) {
    float p = 0;
    for (float v : x) p = std::max(p, std::abs(v));
    return p;
}

// Follow mode with a range the tracker cannot analyse: only fallback notes give targets.
const FollowMode kBlindFollow{1000, 1000, 1000};

TEST(BandGain, RaisedCosineSkirts) {
    struct Case {
        float f, low, high, gain, tol;
    };
    for (const Case& c : {
             Case{200, 200, 800, 1, 0}, Case{800, 200, 800, 1, 0}, Case{450, 200, 800, 1, 0},
             Case{188.7749f, 200, 800, 0.5f, 1e-4f}, Case{847.5749f, 200, 800, 0.5f, 1e-4f},
             Case{178.17f, 200, 800, 0, 0}, Case{898.0f, 200, 800, 0, 0}, Case{100, 200, 800, 0, 0},
             Case{5000, 200, 800, 0, 0}, Case{400, 800, 200, 0, 0}, Case{400, 400, 400, 0, 0},
             Case{400, 0, 800, 0, 0}, Case{400, -5, 800, 0, 0}, Case{0, 200, 800, 0, 0}, Case{-1, 200, 800, 0, 0},
         }) {
        EXPECT_NEAR(band_gain(c.f, c.low, c.high), c.gain, c.tol) << c.f << " " << c.low << " " << c.high;
    }
    // Within the skirts the factor rises and falls monotonically, as 0.5 - 0.5 cos.
    for (float x = -1.0f / 6; x < 0; x += 0.01f) {
        const float f = 200 * std::exp2(x);
        EXPECT_NEAR(band_gain(f, 200, 800), 0.5 - 0.5 * std::cos(M_PI * (x + 1.0 / 6) * 6), 2e-4) << x;
    }
}

TEST(IsolateLine, TransformSize) {
    struct Case {
        std::uint32_t rate;
        std::size_t n;
    };
    for (const Case& c : {Case{48000, 2048}, Case{44100, 2048}, Case{96000, 4096}, Case{16000, 512}, Case{0, 64},
                          Case{10, 64}})
        EXPECT_EQ(line::mask::fft_size(c.rate), c.n) << c.rate;
}

TEST(IsolateLine, BandModeKeepsTheBandAndScalesToAPeakOfPointSix) {
    const std::uint32_t rate = 48000;
    for (double level : {0.01, 0.3, 2.0}) {
        const auto x = tones(rate, rate, {{300, level}, {3000, level}, {60, level}});
        const auto out = isolate_line(x, rate, BandMode{200, 800}, {}, 0);
        ASSERT_EQ(out.samples.size(), x.size());
        EXPECT_NEAR(peak(out.samples), 0.6f, 1e-6) << level;
        const double keep = amplitude_at(out.samples, 300, rate, 4800, 43200);
        const double high = amplitude_at(out.samples, 3000, rate, 4800, 43200);
        const double low = amplitude_at(out.samples, 60, rate, 4800, 43200);
        EXPECT_GT(keep, 0.55) << level;  // the peak sits on the onset's ripple, a little above the tone
        EXPECT_LE(keep, 0.6) << level;
        EXPECT_LT(20 * std::log10(high / keep), -60) << level;
        EXPECT_LT(20 * std::log10(low / keep), -60) << level;
        EXPECT_EQ(out.report.line_present, 1.0f);
        EXPECT_EQ(out.report.gap_filled, 0.0f);
        EXPECT_EQ(out.report.low_hz, 200.0f);
        EXPECT_EQ(out.report.high_hz, 800.0f);
    }
}

TEST(IsolateLine, AnEmptyBandSilencesEverything) {
    const auto x = tones(24000, 48000, {{300, 0.5}});
    for (const BandMode& band : {BandMode{800, 200}, BandMode{0, 800}, BandMode{500, 500}}) {
        const auto out = isolate_line(x, 48000, band, {}, 0);
        EXPECT_EQ(out.samples, std::vector<float>(x.size(), 0.0f));
        EXPECT_EQ(out.report.line_present, 1.0f);
        EXPECT_EQ(out.report.gap_filled, 0.0f);
        EXPECT_EQ(out.report.low_hz, band.low_hz);
        EXPECT_EQ(out.report.high_hz, band.high_hz);
    }
}

TEST(IsolateLine, FollowWithoutVoicedFramesResynthesisesTheInput) {
    const auto x = tones(24000, 48000, {{300, 0.2}, {2500, 0.1}});
    const auto out = isolate_line(x, 48000, kBlindFollow, {}, 0);
    EXPECT_EQ(out.report.line_present, 0.0f);
    EXPECT_EQ(out.report.gap_filled, 0.0f);
    EXPECT_EQ(out.report.low_hz, 0.0f);
    EXPECT_EQ(out.report.high_hz, 0.0f);
    const float scale = 0.6f / peak(x);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(out.samples[i], x[i] * scale, 1e-5) << i;
}

TEST(IsolateLine, FallbackNotesGiveTheTargetWithTheTuning) {
    const std::uint32_t rate = 48000;
    // A 440 Hz tone with an unrelated 1234 Hz tone over it (117 cents from the third harmonic).
    const auto x = tones(rate, rate, {{440, 0.3}, {1234, 0.3}});
    struct Case {
        std::vector<line::Note> notes;
        float tuning;
        float target;
    };
    for (const Case& c : std::vector<Case>{
             {{{0.0, 1.0, 69, 100}}, 0.0f, 440.0f},
             {{{0.0, 1.0, 69, 100}}, 0.25f, 446.3998f},
             {{{0.0, 1.0, 57, 100}, {0.0, 1.0, 69, 100}}, 0.0f, 440.0f},  // the later note wins
             {{{0.0, 1.0, 69, 100}, {0.0, 1.0, 57, 100}}, 0.0f, 220.0f},
         }) {
        const auto out = isolate_line(x, rate, kBlindFollow, c.notes, c.tuning);
        EXPECT_NEAR(out.report.low_hz, c.target, 0.01) << c.target;
        EXPECT_NEAR(out.report.high_hz, c.target, 0.01) << c.target;
        EXPECT_GT(out.report.line_present, 0.99f);
        EXPECT_EQ(out.report.gap_filled, 0.0f);
        const double kept = amplitude_at(out.samples, 440, rate, 4800, 43200);
        const double other = amplitude_at(out.samples, 1234, rate, 4800, 43200);
        EXPECT_LT(20 * std::log10(other / kept), -40) << c.target;
    }
}

// The mask opens at most four hops (and a frame's reach) before the first
// voiced frame and closes after the last.
TEST(IsolateLine, MaskFollowsTheNoteInTime) {
    const std::uint32_t rate = 48000;
    const auto x = tones(2 * rate, rate, {{440, 0.3}});
    const auto out = isolate_line(x, rate, kBlindFollow, std::vector<line::Note>{{0.5, 1.5, 69, 100}}, 0);
    const auto rms = [&](double a, double b) {
        double s = 0;
        const std::size_t i0 = a * rate, i1 = b * rate;
        for (std::size_t i = i0; i < i1; ++i) s += out.samples[i] * out.samples[i];
        return std::sqrt(s / (i1 - i0));
    };
    const double inside = rms(0.6, 1.4);
    const double reach = (4 * 256 + 2048) / 48000.0;  // hold plus a frame
    EXPECT_NEAR(inside, 0.6 / std::sqrt(2), 0.01);
    EXPECT_LT(20 * std::log10(rms(0.0, 0.5 - reach) / inside), -80);
    EXPECT_LT(20 * std::log10(rms(1.5 + 2048 / 48000.0, 2.0) / inside), -80);
    EXPECT_GT(rms(0.5 - 0.01, 0.5) / inside, 0.3);  // already open just before the note
}

// Track G fills gaps only with frequencies below low_hz. Track A is made
// blind by a range of fewer than three lags (990 to 1000 Hz), so that every
// target comes from track G (100 to 1000 Hz).
TEST(IsolateLine, GapFillingFromTheLowerTrack) {
    const std::uint32_t rate = 48000;
    struct Case {
        double tone;
        bool filled;
    };
    for (const Case& c : {Case{120, true}, Case{250, true}, Case{995, false}}) {
        const auto x = tones(rate, rate, {{c.tone, 0.3}});
        const auto out = isolate_line(x, rate, FollowMode{990, 1000, 100}, {}, 0);
        if (c.filled) {
            EXPECT_GT(out.report.gap_filled, 0.95f) << c.tone;
            EXPECT_EQ(out.report.gap_filled, out.report.line_present) << c.tone;
            EXPECT_NEAR(out.report.low_hz, c.tone, c.tone * 0.01) << c.tone;
            EXPECT_NEAR(out.report.high_hz, c.tone, c.tone * 0.01) << c.tone;
        } else {
            EXPECT_EQ(out.report.gap_filled, 0.0f) << c.tone;
            EXPECT_EQ(out.report.line_present, 0.0f) << c.tone;
        }
    }
}

TEST(IsolateLine, TinyTargetsCoverEveryBinWithoutEndlessHarmonics) {
    // A tuning of -700 semitones puts the target near 1e-17 Hz: every bin lies
    // within 60 cents of some harmonic, so the mask passes the signal.
    const auto x = tones(24000, 48000, {{300, 0.2}, {2500, 0.1}});
    const auto out = isolate_line(x, 48000, kBlindFollow, std::vector<line::Note>{{0.0, 1.0, 69, 100}}, -700.0f);
    EXPECT_GT(out.report.line_present, 0.99f);
    EXPECT_GT(out.report.low_hz, 0.0f);
    EXPECT_LT(out.report.low_hz, 1e-10f);
    const double a = amplitude_at(out.samples, 300, 48000, 4800, 19200);
    const double b = amplitude_at(out.samples, 2500, 48000, 4800, 19200);
    EXPECT_NEAR(b / a, 0.5, 0.05);
}

// A General MIDI melody over a bass line and a pad, both rendered by
// fluidsynth: following the melody's pitch brings the mix much closer to the
// melody alone.
TEST(IsolateLine, FollowModeSeparatesAMelodyFromItsAccompaniment) {
    if (auto m = refaudio::missing_for_midi(); !m.empty()) GTEST_SKIP() << "missing:" << m;
    testing_support::TempDir dir;
    const std::uint32_t rate = 48000;
    const auto song = refaudio::melody(73, {72, 74, 76, 79, 77, 74, 72, 81}, 10);  // flute
    auto bass = refaudio::melody(32, {36, 43, 41, 38}, 10);                         // acoustic bass
    const auto melody = refaudio::render_midi(dir.path(), "melody", song, rate);
    const auto accompaniment = refaudio::render_midi(dir.path(), "bass", bass, rate);
    const std::size_t n = std::min(melody.size(), accompaniment.size());
    std::vector<float> mix(n);
    for (std::size_t i = 0; i < n; ++i) mix[i] = melody[i] + accompaniment[i];
    const auto sdr = [&](const std::vector<float>& y) {
        // Signal-to-distortion ratio after the best scaling of the melody.
        double xy = 0, xx = 0;
        for (std::size_t i = 0; i < n; ++i) {
            xy += double(y[i]) * melody[i];
            xx += double(melody[i]) * melody[i];
        }
        const double g = xy / xx;
        double err = 0;
        for (std::size_t i = 0; i < n; ++i) err += (y[i] - g * melody[i]) * (y[i] - g * melody[i]);
        return 10 * std::log10(g * g * xx / err);
    };
    const auto out = isolate_line(mix, rate, FollowMode{150, 2000, 80}, {}, 0);
    const double before = sdr(mix), after = sdr(out.samples);
    std::printf("  [flute over bass] SDR %.1f dB -> %.1f dB, present %.2f, %0.1f..%0.1f Hz\n", before, after,
                out.report.line_present, out.report.low_hz, out.report.high_hz);
    EXPECT_GT(after - before, 6.0);
    EXPECT_NEAR(peak(out.samples), 0.6f, 1e-5);
}

}  // namespace

namespace {

// The comb by bin is the comb by harmonic, wherever both can run.
TEST(HarmonicComb, ByBinEqualsByHarmonic) {
    const std::size_t bins = 1025;
    const float bin_hz = 48000.0f / 2048;
    for (float v : {4.0f, 9.7f, 13.0f, 55.0f, 110.0f, 146.83f, 440.0f, 1234.5f, 3999.0f, 4000.0f, 9999.0f}) {
        std::vector<float> a(bins, 0.0f), b(bins, 0.0f);
        line::mask::add_comb_by_harmonic(a.data(), bins, bin_hz, v);
        line::mask::add_comb_by_bin(b.data(), bins, bin_hz, v);
        for (std::size_t k = 0; k < bins; ++k) ASSERT_EQ(a[k], b[k]) << v << " bin " << k;
    }
    // 4000 Hz has the harmonics 4000 and 8000 only.
    std::vector<float> c(bins, 0.0f);
    line::mask::add_comb_by_harmonic(c.data(), bins, bin_hz, 4000.0f);
    for (std::size_t k = 0; k < bins; ++k) {
        const float f = k * bin_hz;
        const bool near = std::abs(1200 * std::log2(f / 4000)) < 60 || std::abs(1200 * std::log2(f / 8000)) < 60;
        EXPECT_EQ(c[k] > 0, near) << k;
    }
}

}  // namespace
