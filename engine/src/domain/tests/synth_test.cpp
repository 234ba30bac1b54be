/*
 * Renders notes and controller events through the built-in synth and compares the samples with
 * closed-form sines, decays and gains. Most tests pass clips to render, which calls render_block
 * over consecutive blocks on one synth, so sounding voices and channel settings must carry from
 * block to block. Pitch is then measured by crossing_hz and level by peak over windows chosen to
 * avoid the note's edges. Other tests call note_on, note_off and stop_all directly and read the
 * voice and channel fields.
 */
#include "domain/synth.hpp"

#include <gtest/gtest.h>

#include "testing/signal.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace {

using synth::ControllerEvent;
using synth::ControllerKind;
using synth::InstrumentClip;
using synth::SynthNote;

constexpr std::uint32_t kRate = 48000;

// Left channel of `frames` frames rendered in blocks of `block` frames.
std::vector<float> render(synth::BuiltinSynth& s, const std::vector<InstrumentClip>& clips, std::size_t frames,
                          std::size_t block = 256, std::vector<float>* right = nullptr) {
    // buf holds interleaved stereo, two floats to a frame: left at 2 * i, right at 2 * i + 1.
    std::vector<float> left(frames), buf(2 * block);
    for (std::size_t first = 0; first < frames; first += block) {
        const std::size_t n = std::min(block, frames - first);
        // Cleared before each call, so the samples read below come from this block alone.
        std::fill(buf.begin(), buf.end(), 0.0f);
        // The span covers only the n frames still wanted. 36000 frames in blocks of 333 end with a
        // block of 36.
        synth::render_block(s, std::span<float>(buf.data(), 2 * n), static_cast<std::int64_t>(first), clips);
        for (std::size_t i = 0; i < n; ++i) {
            left[first + i] = buf[2 * i];
            if (right) right->push_back(buf[2 * i + 1]);
        }
    }
    return left;
}

double crossing_hz(const std::vector<float>& x, std::size_t from, std::size_t to) {
    return testing_support::crossing_hz(x, kRate, from, to);
}

// Largest absolute sample in [from, to). The window should hold at least one crest of the tone, or
// the result reads below the true level.
double peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double p = 0;
    for (std::size_t i = from; i < to; ++i) p = std::max(p, std::abs(double(x[i])));
    return p;
}

TEST(Synth, FreshSynthIsIdleWithDefaults) {
    const auto s = synth::make_synth(kRate);
    EXPECT_EQ(s.sample_rate, kRate);
    EXPECT_EQ(s.next_voice, 0);
    for (const auto& v : s.voices) EXPECT_FALSE(v.active);
    for (const auto& c : s.channels) {
        EXPECT_EQ(c.bend, 1.0);
        EXPECT_EQ(c.volume, 1.0);
        EXPECT_EQ(c.expression, 1.0);
        EXPECT_FALSE(c.sustain);
    }
}

TEST(Synth, SeventeenNotesStealTheFirstVoice) {
    auto s = synth::make_synth(kRate);
    InstrumentClip clip;
    // Note i starts at frame i with pitch 40 + i, so the order in which voices are taken is known.
    // Notes 0 to 15 fill voices 0 to 15, and note 16 wraps round to voice 0.
    for (int i = 0; i < 17; ++i) clip.notes.push_back({i, 1000, static_cast<std::uint8_t>(40 + i), 100, 0});
    std::vector<float> buf(2 * 64, 0.0f);
    synth::render_block(s, buf, 0, std::vector<InstrumentClip>{clip});
    EXPECT_EQ(s.next_voice, 1);
    EXPECT_EQ(s.voices[0].pitch, 56);  // the 17th note
    EXPECT_EQ(s.voices[0].start, 16);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(s.voices[i].pitch, 40 + i) << i;
}

TEST(Synth, VelocityAndDuration) {
    auto s = synth::make_synth(kRate);
    // Arguments after the synth are start, duration, pitch, velocity and channel. Velocity is
    // clamped to 1..127, and a duration of 0 still gives an end one frame after the start.
    synth::note_on(s, 0, 0, 60, 0, 0);
    EXPECT_EQ(s.voices[0].velocity, 1);
    EXPECT_EQ(s.voices[0].end, 1);  // one frame before its release
    synth::note_on(s, 0, 10, 60, 250, 0);
    EXPECT_EQ(s.voices[1].velocity, 127);
    // A start at the end of time still ends after it (saturating, no overflow).
    const auto top = std::numeric_limits<std::int64_t>::max();
    synth::note_on(s, top - 5, 100, 60, 90, 0);
    EXPECT_EQ(s.voices[2].end, top);
    EXPECT_GT(s.voices[2].end, s.voices[2].start);
}

TEST(Synth, MelodicToneFrequencyLevelAndRelease) {
    for (int pitch : {45, 69, 81}) {
        auto s = synth::make_synth(kRate);
        const std::vector<InstrumentClip> clips = {{{{0, 24000, static_cast<std::uint8_t>(pitch), 127, 0}}, {}}};
        std::vector<float> right;
        // 333 does not divide 24000, so the note's end falls inside a block and the release must
        // begin mid-block.
        const auto y = render(s, clips, 36000, 333, &right);
        EXPECT_EQ(y, right);  // the same value on both sides
        const double hz = 440 * std::exp2((pitch - 69) / 12.0);
        EXPECT_NEAR(crossing_hz(y, 1000, 23000), hz, hz * 1e-4) << pitch;
        // Settled level 0.28 * (0.7 + 0.3 e^(-t/0.12)) near t = 0.45 s.
        const double want = 0.28 * (0.7 + 0.3 * std::exp(-0.45 / 0.12));
        // The window is centred on frame 21600, which is 0.45 s, and its 1200 frames hold more
        // than two cycles of the lowest tone, 110 Hz.
        EXPECT_NEAR(peak(y, 21000, 22200), want, want * 0.01) << pitch;
        // After the end at 24000 the level falls as e^(-30 (t - d)) and stops at 24000 + 4800.
        const double d = 0.02;
        const double tail = want * std::exp(-30 * d) * (0.7 + 0.3 * std::exp(-0.52 / 0.12)) / 0.7107;
        // 24960 is 0.02 s after the end. The 5% allows for the decay across the window: 60 frames
        // earlier the tone is e^(0.0375), about 3.8%, louder.
        EXPECT_NEAR(peak(y, 24960 - 60, 24960 + 60), tail, tail * 0.05) << pitch;
        for (std::size_t i = 28800; i < y.size(); ++i) ASSERT_EQ(y[i], 0.0f) << i;
        EXPECT_FALSE(s.voices[0].active);
    }
}

TEST(Synth, DrumChannelSoundsADecayingSine) {
    auto s = synth::make_synth(kRate);
    const std::vector<InstrumentClip> clips = {{{{0, 100, 36, 127, 9}}, {}}};
    const auto y = render(s, clips, 9600);
    EXPECT_NEAR(crossing_hz(y, 0, 4800), 178.0, 0.2);
    // 0.28 sin(2 pi 178 t) e^(-t / 0.018) at full velocity, frame by frame.
    for (std::size_t i = 0; i < 4900; ++i) {
        const double t = static_cast<double>(i) / kRate;
        ASSERT_NEAR(y[i], 0.28 * std::sin(2 * M_PI * 178 * t) * std::exp(-t / 0.018), 1e-6) << i;
    }
    for (std::size_t i = 100 + 4800; i < y.size(); ++i) ASSERT_EQ(y[i], 0.0f) << i;
}

TEST(Synth, PitchBend) {
    struct Case {
        std::uint16_t value;
        double semitones;
    };
    // The bend is 2 * (value - 8192) / 8192 semitones: 4096 gives -1, and 16383 stops just short
    // of +2.
    for (const Case& c : {Case{0, -2}, Case{8192, 0}, Case{16383, 2 * 8191.0 / 8192}, Case{4096, -1}}) {
        auto s = synth::make_synth(kRate);
        const std::vector<InstrumentClip> clips = {
            {{{0, 48000, 69, 100, 3}}, {{0, c.value, 3, ControllerKind::pitch_bend, 0}}}};
        const auto y = render(s, clips, 24000);
        const double want = 440 * std::exp2(c.semitones / 12);
        EXPECT_NEAR(crossing_hz(y, 100, 24000), want, want * 1e-4) << c.value;
    }
}

TEST(Synth, SustainPedalHoldsAndReleases) {
    auto s = synth::make_synth(kRate);
    const std::vector<InstrumentClip> clips = {{{{0, 1000, 60, 100, 0}},
                                                {{0, 127, 0, ControllerKind::control_change, 64},
                                                 {5000, 0, 0, ControllerKind::control_change, 64}}}};
    // The pedal rises at 5000, inside a block of 128. The release counts from there and not from
    // the note's own end at 1000.
    const auto y = render(s, clips, 12000, 128);
    EXPECT_GT(peak(y, 4000, 5000), 0.15);   // still sounding long after its end at 1000
    EXPECT_GT(peak(y, 9700, 9800), 0.0);    // in its release
    for (std::size_t i = 9800; i < y.size(); ++i) ASSERT_EQ(y[i], 0.0f) << i;  // silent from 5000 + 4800
}

TEST(Synth, VolumeAndExpressionScaleTheLevel) {
    struct Case {
        std::uint8_t controller;
        std::uint16_t value;
        double factor;
    };
    // Controllers 7 and 11 scale the level by value / 127; controller 1 leaves it unchanged.
    for (const Case& c : {Case{7, 0, 0.0}, Case{7, 64, 64 / 127.0}, Case{11, 32, 32 / 127.0}, Case{1, 0, 1.0}}) {
        auto plain = synth::make_synth(kRate), changed = synth::make_synth(kRate);
        const std::vector<SynthNote> notes = {{0, 20000, 64, 100, 2}};
        const auto a = render(plain, {{notes, {}}}, 12000);
        const auto b = render(changed, {{notes, {{6000, c.value, 2, ControllerKind::control_change, c.controller}}}}, 12000);
        for (std::size_t i = 0; i < 6000; ++i) ASSERT_EQ(a[i], b[i]);
        // The new gain applies in full from frame 6000, which lies inside a 256-frame block, with
        // no ramp towards it.
        for (std::size_t i = 6000; i < 12000; ++i) ASSERT_NEAR(b[i], a[i] * c.factor, 1e-6) << i;
        EXPECT_TRUE(changed.voices[0].active);  // silenced voices are not ended
    }
}

TEST(Synth, NotesStartAtTheirFrameInsideABlock) {
    auto s = synth::make_synth(kRate);
    const std::vector<InstrumentClip> clips = {{{{300, 100, 60, 100, 0}}, {}}};
    const auto y = render(s, clips, 1024, 512);
    for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(y[i], 0.0f);
    // This tone is already nonzero on its first frame, unlike the drum sine, which starts at 0.
    EXPECT_NE(y[300], 0.0f);
}

TEST(Synth, NoteOffAndStopAll) {
    auto s = synth::make_synth(kRate);
    synth::note_on(s, 100, 100000, 60, 100, 17);  // channel 17 is channel 1
    synth::note_off(s, 60, 1, 50);
    EXPECT_EQ(s.voices[0].end, 100);  // not before its start
    // Moved off its default so that the last check shows stop_all resetting channels as well as
    // ending voices.
    s.channels[4].volume = 0.2;
    synth::stop_all(s);
    EXPECT_FALSE(s.voices[0].active);
    EXPECT_EQ(s.channels[4].volume, 1.0);
}

TEST(Synth, NoRateStaysSilent) {
    // With a rate of 0 there is no time per frame, so the note must leave the buffer at zero.
    auto s = synth::make_synth(0);
    const auto y = render(s, {{{{0, 100, 60, 100, 0}}, {}}}, 512);
    EXPECT_EQ(y, std::vector<float>(512, 0.0f));
}

}  // namespace
