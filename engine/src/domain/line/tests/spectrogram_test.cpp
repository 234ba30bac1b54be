#include "domain/line/spectrogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "domain/line/tests/reference_audio.hpp"
#include "testing/support.hpp"

namespace {

using namespace line::spectrogram;

TEST(Spectrogram, FftSizeFollowsTheRate) {
    struct Case {
        std::uint32_t rate;
        std::size_t n;
    };
    for (const Case& c : {Case{48000, 4096}, Case{44100, 4096}, Case{96000, 8192}, Case{22050, 2048},
                          Case{16000, 1024}, Case{8000, 512}, Case{100, 64}, Case{0, 64}})
        EXPECT_EQ(fft_size(c.rate), c.n) << c.rate;
}

TEST(Spectrogram, RowTableAt48kHz) {
    const double bw = 48000.0 / 4096;
    const auto edges = row_edges(120.0, 4000.0 / 120.0, 96);
    ASSERT_EQ(edges.size(), 97u);
    EXPECT_DOUBLE_EQ(edges.front(), 120.0);
    EXPECT_NEAR(edges.back(), 4000.0, 1e-9);
    EXPECT_NEAR(edges[1], 124.46, 0.005);
    EXPECT_NEAR(edges[2], 129.09, 0.005);
    EXPECT_NEAR(edges[95], 3856.5, 0.05);
    const auto rows = row_bins(edges, bw, 2048);
    ASSERT_EQ(rows.size(), 96u);
    EXPECT_TRUE(rows[0].interpolate);
    EXPECT_EQ(rows[0].lo_bin, 10u);
    EXPECT_EQ(rows[0].hi_bin, 11u);
    EXPECT_NEAR(rows[0].weight, std::sqrt(120.0 * edges[1]) / bw - 10, 1e-6);
    EXPECT_NEAR(rows[0].weight, 0.4287, 1e-4);
    EXPECT_EQ(rows[1], (BandBins{false, 0.0f, 11, 11}));
    EXPECT_EQ(rows[95], (BandBins{false, 0.0f, 330, 341}));
}

TEST(Spectrogram, EmptyAndSilentWindows) {
    EXPECT_TRUE(render_spectrogram({}, 48000, 120, 4000, 96, 600).empty());
    const std::vector<float> silence(48000, 0.0f);
    EXPECT_TRUE(render_spectrogram(silence, 48000, 120, 4000, 0, 600).empty());
    EXPECT_TRUE(render_spectrogram(silence, 48000, 120, 4000, 96, 0).empty());
    EXPECT_EQ(render_spectrogram(silence, 48000, 120, 4000, 96, 600), std::vector<std::uint8_t>(96 * 600, 0));
}

// Two tones of which one is 6.02 dB below the other, drawn on 2 rows
// (one per tone): the loud one 255, the quiet one 233.
TEST(Spectrogram, LevelScale) {
    std::vector<float> x(48000);
    // Bin centres 43 and 171 of 4096 at 48 kHz, each alone in its row.
    const double f1 = 43 * 48000.0 / 4096, f2 = 171 * 48000.0 / 4096;
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 0.4f * std::sin(2 * M_PI * f1 * i / 48000) + 0.2f * std::sin(2 * M_PI * f2 * i / 48000);
    const auto img = render_spectrogram(x, 48000, 400, 2400, 2, 1);
    ASSERT_EQ(img.size(), 2u);
    EXPECT_EQ(img[1], 255);                                                    // low row, the loud tone
    EXPECT_EQ(img[0], std::round(255 * (70 + 20 * std::log10(0.5)) / 70));  // 233
    EXPECT_EQ(img[0], 233);
}

// A window of 3 frames drawn on 600 columns: columns 0-199 show frame 0, 200-399 frame 1, 400-599 frame 2.
TEST(Spectrogram, FewFramesRepeatOverColumns) {
    // 2048..3071 samples at 48 kHz: 3 frames (hop 1024). Frame 1 alone has a click.
    std::vector<float> x(2100, 0.0f);
    for (std::size_t i = 0; i < 2100; ++i) x[i] = 1e-3f * std::sin(0.05f * i);
    x[1024] = 1.0f;
    const auto img = render_spectrogram(x, 48000, 120, 4000, 4, 600);
    ASSERT_EQ(img.size(), 4u * 600);
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 600; ++c) {
            const std::size_t frame = c / 200;
            EXPECT_EQ(img[r * 600 + c], img[r * 600 + frame * 200]) << r << " " << c;
        }
    // The click frame is bright in every row, the others are far darker somewhere.
    for (std::size_t r = 0; r < 4; ++r) EXPECT_GT(img[r * 600 + 300], 200) << r;
}

// A sox sweep: the brightest row of each column follows the sweep's frequency.
TEST(Spectrogram, SoxSweepIsFollowedByTheBrightestRow) {
    if (auto m = refaudio::missing_for_sox(); !m.empty()) GTEST_SKIP() << "missing:" << m;
    testing_support::TempDir dir;
    const auto x = refaudio::sox_make(dir.path(), "sweep", 48000, "synth 4 sine 150:3500 gain -6");
    const std::size_t rows = 96, cols = 80;
    const auto img = render_spectrogram(x, 48000, 120, 4000, rows, cols);
    ASSERT_EQ(img.size(), rows * cols);
    const double ratio = 4000.0 / 120.0;
    std::size_t good = 0, counted = 0;
    for (std::size_t c = 2; c + 2 < cols; ++c) {
        std::size_t best = 0;
        for (std::size_t r = 0; r < rows; ++r)
            if (img[r * cols + c] > img[best * cols + c]) best = r;
        // sox's sine sweep is linear in frequency from 150 to 3500 Hz over 4 s.
        const double t = (c + 0.5) / cols * 4.0;
        const double f = 150 + (3500 - 150) * t / 4.0;
        const double band = std::log(f / 120.0) / std::log(ratio) * rows;  // fractional band index
        const double row = rows - 1 - std::floor(band);
        ++counted;
        if (std::abs(static_cast<double>(best) - row) <= 2) ++good;
        EXPECT_GE(img[best * cols + c], 240) << c;  // each column's tone within 4 dB of the loudest cell
    }
    EXPECT_GE(good, counted * 9 / 10);
}

}  // namespace
