#include "domain/line/preview.hpp"

#include <gtest/gtest.h>

#include "testing/signal.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace {

using line::Note;
using line::preview::render_preview;
using line::preview::to_synth_notes;

using testing_support::crossing_hz;

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / (to - from));
}

TEST(ToSynthNotes, Conversion) {
    const double nan = std::nan("");
    struct Case {
        Note note;
        std::int64_t start, length;
        std::uint8_t velocity;
    };
    for (const Case& c : {
             Case{{0.5, 1.0, 60, 100}, 24000, 24000, 100},
             Case{{1.0, 1.0, 60, 100}, 48000, 1, 100},       // no length: one frame
             Case{{1.0, 0.5, 60, 100}, 48000, 1, 100},       // end before start
             Case{{-0.5, 0.25, 60, 100}, 0, 12000, 100},     // starts at frame 0
             Case{{0.0, 0.1, 60, 0}, 0, 4800, 1},            // velocity 0 plays at 1
             Case{{0.0, 0.1, 60, 200}, 0, 4800, 127},
             Case{{0.00001, 0.0000105, 60, 90}, 0, 1, 90},  // 0.48 and 0.504 frames round to 0 and 1
             Case{{nan, nan, 60, 90}, 0, 1, 90},
             Case{{1e300, 1e301, 60, 90}, std::numeric_limits<std::int64_t>::max(), 1, 90},
         }) {
        const auto s = to_synth_notes(std::vector<Note>{c.note}, 48000);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].start_frame, c.start) << c.note.start_s;
        EXPECT_EQ(s[0].length_frames, c.length) << c.note.start_s;
        EXPECT_EQ(s[0].velocity, c.velocity);
        EXPECT_EQ(s[0].pitch, 60);
        EXPECT_EQ(s[0].channel, 0);
    }
}

TEST(RenderPreview, SilenceOfTheRequestedLength) {
    for (std::size_t len : {0u, 1u, 511u, 512u, 513u, 48000u})
        EXPECT_EQ(render_preview({}, 48000, len, std::nullopt, 1.0f, 1.0f), std::vector<float>(len, 0.0f));
}

// One note of pitch 69 at velocity 127: 440 Hz, at the synth's level
// 0.28 (0.7 + 0.3 e^(-t/0.12)) times the MIDI gain, from its first frame.
TEST(RenderPreview, NotesSoundAtTheirPitchLevelAndFrame) {
    const std::uint32_t rate = 48000;
    for (float gain : {1.0f, 0.5f}) {
        const std::vector<Note> notes = {{0.0146, 0.6, 69, 127}};  // frame 700.8 -> 701, inside the second block
        const auto y = render_preview(notes, rate, rate, std::nullopt, 1.0f, gain);
        ASSERT_EQ(y.size(), rate);
        for (std::size_t i = 0; i < 701; ++i) ASSERT_EQ(y[i], 0.0f) << i;
        EXPECT_NE(y[701], 0.0f);
        EXPECT_NEAR(crossing_hz(y, rate, 4800, 28800), 440.0, 0.05);
        // 0.4 .. 0.5 s after the start the level has settled close to 0.7.
        const double t = 0.45;
        const double want = gain * 0.28 * (0.7 + 0.3 * std::exp(-t / 0.12)) / std::sqrt(2.0);
        EXPECT_NEAR(rms(y, 701 + 19200, 701 + 24000), want, want * 0.01);
        // Released at 0.6 s, silent from 0.6 s + 0.1 s on.
        EXPECT_EQ(rms(y, 28800 + 4800, 48000), 0.0);
    }
}

TEST(RenderPreview, MixingGainsAndSoftClipping) {
    const std::uint32_t rate = 8000;
    std::vector<float> line(1000);
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = 0.9f * std::sin(0.05f * i);
    line[10] = 1.0f;

    // Line only, peak exactly 1: left as mixed.
    auto y = render_preview({}, rate, 1000, line, 1.0f, 1.0f);
    EXPECT_EQ(y, line);
    // A longer line is cut, a shorter one leaves the rest silent.
    y = render_preview({}, rate, 600, line, 0.5f, 1.0f);
    ASSERT_EQ(y.size(), 600u);
    for (std::size_t i = 0; i < 600; ++i) ASSERT_EQ(y[i], line[i] * 0.5f);
    y = render_preview({}, rate, 1500, line, 1.0f, 1.0f);
    for (std::size_t i = 1000; i < 1500; ++i) ASSERT_EQ(y[i], 0.0f);
    // Peak 1.01: every sample through tanh, the quiet ones too.
    y = render_preview({}, rate, 1000, line, 1.01f, 1.0f);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_FLOAT_EQ(y[i], std::tanh(line[i] * 1.01f)) << i;
    // A line gain of 0 and a MIDI gain of 0 silence their sources.
    const std::vector<Note> notes = {{0.0, 0.1, 60, 100}};
    y = render_preview(notes, rate, 1000, line, 0.0f, 0.0f);
    EXPECT_EQ(y, std::vector<float>(1000, 0.0f));
    // The synth and the line add.
    const auto synth_only = render_preview(notes, rate, 1000, std::nullopt, 1.0f, 0.5f);
    const auto line_only = render_preview({}, rate, 1000, line, 0.25f, 1.0f);
    y = render_preview(notes, rate, 1000, line, 0.25f, 0.5f);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_FLOAT_EQ(y[i], synth_only[i] + line_only[i]) << i;
}

}  // namespace
