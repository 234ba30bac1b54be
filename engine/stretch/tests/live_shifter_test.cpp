// The live pitch shifter through its five plain functions, with the real
// library: latency, silence after create and swap, pass-through, swapping
// rules, pitch actually moved, and no heap or lock calls while processing.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "stretch/live_ratio.hpp"
#include "stretch/stretch_shim.hpp"
#include "testing/counting_hooks.hpp"

namespace stretch_shim {
namespace {

// Streams synthetic tones and short bursts through the live shifter and judges the output by
// onset, loudness and strongest frequency. Shifter owns a handle for the length of a test, sine()
// and run() produce and stream the signal, and the small measuring helpers inspect the interleaved
// result. Most checks depend on the reported latency, which is in frames and has to be multiplied
// by the channel count to index samples. The table at the end tests the ratio quantiser directly,
// without a shifter.
constexpr double kRate = 48000.0;

struct Shifter {
    // The handle may be null when creation fails, and destroying null is allowed, so tests can
    // assert on h after construction.
    explicit Shifter(int channels = 2, int max_block = 8192, double rate = kRate)
        : h(create_live_shifter(rate, channels, max_block)) {}
    ~Shifter() { destroy_live_shifter(h); }
    // A copy would destroy the same handle twice.
    Shifter(const Shifter&) = delete;
    Shifter& operator=(const Shifter&) = delete;
    LiveShifter* h;
};

// A stereo sine (right channel at half amplitude) starting at frame `from`.
std::vector<float> sine(std::size_t frames, double hz, std::size_t from = 0, int channels = 2, double rate = kRate) {
    std::vector<float> s(frames * static_cast<std::size_t>(channels));
    for (std::size_t f = 0; f < frames; ++f) {
        // Adding `from` to the frame index lets a later call continue the phase of an earlier one.
        const double v = 0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f + from) / rate);
        for (int c = 0; c < channels; ++c) s[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                                                 static_cast<float>(c == 0 ? v : v / 2);
    }
    return s;
}

// Runs the whole signal through in blocks; returns the output.
std::vector<float> run(LiveShifter* h, const std::vector<float>& in, int block, double ratio, int formant = 1,
                       int channels = 2) {
    std::vector<float> out(in.size());
    const std::size_t step = static_cast<std::size_t>(block) * static_cast<std::size_t>(channels);
    for (std::size_t at = 0; at < in.size(); at += step) {
        // Counts samples, not frames; the last block may be shorter, and dividing by the channel
        // count below gives its frames.
        const std::size_t n = std::min(step, in.size() - at);
        process_live_shifter(h, in.data() + at, out.data() + at, static_cast<std::int32_t>(n / channels), ratio,
                             formant);
    }
    return out;
}

// The strongest frequency of channel 0 over [from, to) frames: the peak of
// the Hann-windowed spectrum, searched in 2 Hz steps, then refined to 0.1 Hz.
double frequency(const std::vector<float>& s, std::size_t from, std::size_t to, int channels = 2) {
    // Correlates the signal with a cosine and a sine at one frequency, which is a single DFT bin
    // at an arbitrary place. The phase does not matter because both parts are squared and added.
    const auto power = [&](double hz) {
        double re = 0.0, im = 0.0;
        const double w = 2.0 * std::numbers::pi * hz / kRate;
        const double n = static_cast<double>(to - from);
        for (std::size_t f = from; f < to; ++f) {
            const double k = static_cast<double>(f - from);
            // Tapers both ends to zero; a tone that does not complete whole cycles in the range
            // would otherwise leak across the spectrum.
            const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / n);
            const double v = hann * s[f * static_cast<std::size_t>(channels)];
            re += v * std::cos(w * k);
            im -= v * std::sin(w * k);
        }
        return re * re + im * im;
    };
    // Starting below zero lets the first candidate win even on silence, which then reports 50 Hz.
    double best = 50.0, best_power = -1.0;
    // Over the 24000 frames used below, half a second, the main lobe of the window is about 8 Hz
    // wide, so steps of 2 Hz cannot miss a peak.
    for (double hz = 50.0; hz <= 2000.0; hz += 2.0) {
        const double p = power(hz);
        if (p > best_power) best_power = p, best = hz;
    }
    const double coarse = best;
    // The coarse winner stays in place unless a finer candidate is stronger.
    for (double hz = coarse - 2.0; hz <= coarse + 2.0; hz += 0.1) {
        const double p = power(hz);
        if (p > best_power) best_power = p, best = hz;
    }
    return best;
}

std::size_t first_loud(const std::vector<float>& s, float threshold) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::abs(s[i]) >= threshold) return i;
    // The size stands for "never loud". The result is a sample index, equal to a frame index only
    // for mono data, which is what the callers pass.
    return s.size();
}

bool all_zero(const std::vector<float>& s, std::size_t from, std::size_t to) {
    // The bounds are sample indices and are cut at the vector's end, so a range lying wholly past
    // it counts as silent.
    for (std::size_t i = from; i < to && i < s.size(); ++i)
        if (s[i] != 0.0f) return false;
    return true;
}

// Below -54 dB of the test tones: the phase vocoder's window smears a faint
// trace (about -86 dB) of what comes ahead of it.
bool quiet(const std::vector<float>& s, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < s.size(); ++i)
        if (std::abs(s[i]) >= 1e-3f) return false;
    return true;
}

// None of the five functions reports whether the worker has finished, so the tests can only give
// it a fixed time.
void wait_primed() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

TEST(LiveShifter, InvalidArgumentsGiveNull) {
    struct Case {
        int channels;
        int max_block;
    };
    for (const Case c : {Case{0, 512}, Case{3, 512}, Case{-1, 512}, Case{2, 0}, Case{1, -5}}) {
        LiveShifter* h = create_live_shifter(kRate, c.channels, c.max_block);
        EXPECT_EQ(h, nullptr) << c.channels << " " << c.max_block;
        destroy_live_shifter(h);
    }
}

TEST(LiveShifter, NullHandleIsHarmless) {
    // The 7.0 values are markers: if they are still there afterwards, nothing was written.
    std::vector<float> in = {0.5f, 0.5f}, out = {7.0f, 7.0f};
    process_live_shifter(nullptr, in.data(), out.data(), 1, 1.0, 0);
    swap_live_shifter(nullptr);
    destroy_live_shifter(nullptr);
    EXPECT_EQ(live_shifter_latency(nullptr), 0);
    EXPECT_EQ(out, (std::vector<float>{7.0f, 7.0f}));
}

TEST(LiveShifter, ZeroFramesWriteNothing) {
    Shifter s(1, 64);
    ASSERT_NE(s.h, nullptr);
    std::vector<float> in = {0.5f}, out = {7.0f};
    process_live_shifter(s.h, in.data(), out.data(), 0, 1.0, 0);
    // A negative count has to behave like zero.
    process_live_shifter(s.h, in.data(), out.data(), -3, 1.0, 0);
    EXPECT_EQ(out[0], 7.0f);
}

TEST(LiveShifter, LatencyIsTheBlockPlusTheStartDelay) {
    Shifter s;
    ASSERT_NE(s.h, nullptr);
    const int latency = live_shifter_latency(s.h);
    EXPECT_GT(latency, 512);
    EXPECT_EQ(latency % 512, 0);
    // A burst lands `latency` frames later.
    const std::size_t frames = 48000, at = 20000;
    std::vector<float> in(frames * 2, 0.0f);
    // Starts at k = 1, so the first non-zero sample is at + 1. The same value goes to both
    // channels, and the silence before it makes the onset clear.
    for (std::size_t k = 1; k <= 95; ++k)
        in[(at + k) * 2] = in[(at + k) * 2 + 1] = static_cast<float>(0.8 * std::sin(0.3 * static_cast<double>(k)));
    const auto out = run(s.h, in, 256, 1.0);
    std::vector<float> left(frames);
    for (std::size_t f = 0; f < frames; ++f) left[f] = out[f * 2];
    float peak = 0.0f;
    for (float v : left) peak = std::max(peak, std::abs(v));
    ASSERT_GT(peak, 0.3f);
    const std::size_t onset = first_loud(left, 0.5f * peak);
    // The + 2 comes from the threshold: the burst's samples begin 0.24, 0.45, and half of its 0.8
    // peak is 0.4, so the second one is the first to count as loud.
    EXPECT_NEAR(static_cast<double>(onset), static_cast<double>(at + 2 + static_cast<std::size_t>(latency)), 8.0);
}

TEST(LiveShifter, OutputIsQuietForTheLatencyAfterCreate) {
    for (int channels : {1, 2}) {
        Shifter s(channels, 1024);
        ASSERT_NE(s.h, nullptr);
        const auto latency = static_cast<std::size_t>(live_shifter_latency(s.h));
        const auto in = sine(latency + 8000, 330.0, 0, channels);
        // Blocks of 1000 frames are no multiple of 512, so the latency has to hold when calls do
        // not line up with it.
        const auto out = run(s.h, in, 1000, 1.0, 1, channels);
        EXPECT_TRUE(quiet(out, 0, latency * static_cast<std::size_t>(channels)));
        // Guards against passing on an output that stays silent throughout.
        EXPECT_FALSE(quiet(out, latency * static_cast<std::size_t>(channels), out.size()));
    }
}

TEST(LiveShifter, CallsAboveTheMaxBlockPassThrough) {
    Shifter s(2, 256);
    ASSERT_NE(s.h, nullptr);
    // One frame above the limit of 256. At the ratios used below, processed audio could not equal
    // the input, so equality shows that it was passed through.
    const auto in = sine(257, 1000.0);
    std::vector<float> out(in.size(), 9.0f);
    process_live_shifter(s.h, in.data(), out.data(), 257, 1.5, 1);
    EXPECT_EQ(out, in);
    std::vector<float> inplace = in;
    process_live_shifter(s.h, inplace.data(), inplace.data(), 257, 0.7, 0);
    EXPECT_EQ(inplace, in);
}

TEST(LiveShifter, InPlaceEqualsSeparateBuffers) {
    Shifter a, b;
    ASSERT_NE(a.h, nullptr);
    ASSERT_NE(b.h, nullptr);
    const auto in = sine(30000, 440.0);
    const auto separate = run(a.h, in, 480, 1.25);
    std::vector<float> inplace = in;
    // 960 samples are 480 stereo frames, the block size of the separate run, so the two runs
    // differ only in their buffers.
    for (std::size_t at = 0; at < inplace.size(); at += 960)
        process_live_shifter(b.h, inplace.data() + at, inplace.data() + at,
                             static_cast<std::int32_t>(std::min<std::size_t>(960, inplace.size() - at) / 2), 1.25, 1);
    EXPECT_EQ(inplace, separate);
}

struct PitchCase {
    double ratio;
    double expected_hz;  // of a 440 Hz input
};

class PitchMoves : public ::testing::TestWithParam<PitchCase> {};

TEST_P(PitchMoves, ToTheQuantisedRatio) {
    const PitchCase c = GetParam();
    Shifter s;
    ASSERT_NE(s.h, nullptr);
    const std::size_t frames = 96000;
    const auto out = run(s.h, sine(frames, 440.0), 512, c.ratio);
    // Measures from 1.0 s to 1.5 s, leaving out the start delay and the beginning of the tone.
    const double hz = frequency(out, 48000, 72000);
    EXPECT_NEAR(hz, c.expected_hz, c.expected_hz * 0.003) << c.ratio;  // 5 cents
}

// Ratios 4.0 and 0.1 check the clamp to one octave, 880 and 220 Hz. Zero, negative, NaN and
// infinite ratios must all leave the tone at 440 Hz.
INSTANTIATE_TEST_SUITE_P(Ratios, PitchMoves,
                         ::testing::Values(PitchCase{1.0, 440.0}, PitchCase{std::pow(2.0, 3.0 / 12.0), 523.25},
                                           PitchCase{std::pow(2.0, -5.0 / 12.0), 329.63}, PitchCase{2.0, 880.0},
                                           PitchCase{0.5, 220.0}, PitchCase{4.0, 880.0}, PitchCase{0.1, 220.0},
                                           PitchCase{0.0, 440.0}, PitchCase{-2.0, 440.0},
                                           PitchCase{std::numeric_limits<double>::quiet_NaN(), 440.0},
                                           PitchCase{std::numeric_limits<double>::infinity(), 440.0}));

TEST(LiveShifter, SwapGivesQuietForTheLatencyThenTheNewAudio) {
    Shifter s;
    ASSERT_NE(s.h, nullptr);
    const auto latency = static_cast<std::size_t>(live_shifter_latency(s.h));
    run(s.h, sine(20000, 440.0), 512, 1.0);
    swap_live_shifter(s.h);
    // Another pitch and a distant starting phase, as after a jump in the source.
    const auto after = run(s.h, sine(latency + 6000, 660.0, 100000), 512, 1.0);
    EXPECT_TRUE(quiet(after, 0, latency * 2));
    // Sound has to follow the quiet stretch, otherwise a dead instance would pass too.
    EXPECT_FALSE(quiet(after, latency * 2, after.size()));
}

TEST(LiveShifter, SecondSwapWithoutPrimingHasNoEffect) {
    Shifter s;
    ASSERT_NE(s.h, nullptr);
    const auto latency = static_cast<std::size_t>(live_shifter_latency(s.h));
    // Fills the active instance with sound first, so that a wrong return to it would be heard.
    run(s.h, sine(30000, 440.0), 512, 1.0);
    swap_live_shifter(s.h);
    swap_live_shifter(s.h);  // the left instance is not primed yet: ignored
    // Had it switched back, the old instance's audio would come out at once.
    const auto after = run(s.h, sine(latency, 440.0, 30000), 512, 1.0);
    // The run is exactly one latency long, so all of it must be quiet.
    EXPECT_TRUE(quiet(after, 0, after.size()));
}

TEST(LiveShifter, SwapWorksAgainOnceTheWorkerPrimed) {
    Shifter s;
    ASSERT_NE(s.h, nullptr);
    const auto latency = static_cast<std::size_t>(live_shifter_latency(s.h));
    // Several rounds make each instance take its turn as the active one, including after it has
    // been primed again by the worker.
    for (int round = 0; round < 3; ++round) {
        const auto played = run(s.h, sine(latency + 20000, 440.0), 512, 1.0);
        EXPECT_FALSE(quiet(played, latency * 2, played.size())) << round;
        // Without the pause the swap might find no primed instance and be ignored, and the tone
        // would simply play on.
        wait_primed();
        swap_live_shifter(s.h);
        const auto after = run(s.h, sine(latency, 440.0), 512, 1.0);
        EXPECT_TRUE(quiet(after, 0, after.size())) << round;
    }
}

TEST(LiveShifter, PitchedAudioAfterASwapStartsNoEarlierThanItsSmear) {
    // Shifted audio is smeared by the library's analysis window, so its very
    // beginning shows up a little before the aligned position; the first
    // block and all but the smear of the latency stay silent.
    constexpr std::size_t kSmear = 2048;
    for (double ratio : {0.5, 0.8, 1.1, 1.5, 2.0}) {
        Shifter s;
        ASSERT_NE(s.h, nullptr);
        const auto latency = static_cast<std::size_t>(live_shifter_latency(s.h));
        run(s.h, sine(20000, 440.0), 512, ratio);
        swap_live_shifter(s.h);
        const auto after = run(s.h, sine(latency + 4000, 440.0), 512, ratio);
        // The difference is unsigned, so the latency has to be larger than kSmear; the factor 2
        // turns stereo frames into samples.
        EXPECT_TRUE(all_zero(after, 0, 2 * (latency - kSmear))) << ratio;
        EXPECT_FALSE(all_zero(after, 2 * latency, after.size())) << ratio;
    }
}

TEST(LiveShifter, PitchedBurstLandsNearTheLatency) {
    // The stretcher's own delay grows as the pitch goes down, so shifted
    // audio comes out somewhat later below unity and earlier above it: at
    // 48 kHz about 950 frames late an octave down and 700 early an octave up.
    struct Case {
        double ratio;
        double lo, hi;  // onset minus the aligned position, frames
    };
    // The bounds are signed: negative means earlier than the latency predicts, positive later.
    // Unity gets a narrow window because its timing is what the latency describes.
    for (const Case c : {Case{0.5, 700, 1200}, Case{0.8, 150, 450}, Case{1.0, -8, 8}, Case{1.25, -400, -100},
                         Case{2.0, -900, -450}}) {
        // With one channel, sample indices are frame indices and need no conversion.
        Shifter s(1, 512);
        ASSERT_NE(s.h, nullptr);
        const int latency = live_shifter_latency(s.h);
        const std::size_t frames = 60000, at = 30000;
        std::vector<float> in(frames, 0.0f);
        for (std::size_t k = 1; k <= 95; ++k) in[at + k] = static_cast<float>(0.8 * std::sin(0.3 * static_cast<double>(k)));
        const auto out = run(s.h, in, 512, c.ratio, 0, 1);
        float peak = 0.0f;
        for (float v : out) peak = std::max(peak, std::abs(v));
        // Makes sure that a burst came through at all before its onset is measured.
        ASSERT_GT(peak, 0.2f) << c.ratio;
        const double onset = static_cast<double>(first_loud(out, 0.5f * peak));
        // Uses the same + 2 as the latency test, for the second sample of the burst that first
        // passes half the peak.
        const double offset = onset - static_cast<double>(at + 2 + static_cast<std::size_t>(latency));
        EXPECT_GE(offset, c.lo) << c.ratio;
        EXPECT_LE(offset, c.hi) << c.ratio;
    }
}

TEST(LiveShifter, RepeatedJumpsNeitherGapNorCreep) {
    // Ratio jumps across unity every three blocks for half a minute: the
    // output never falls silent, and back at unity a burst lands where the
    // latency says.
    Shifter s(1, 512);
    ASSERT_NE(s.h, nullptr);
    const auto latency = static_cast<std::size_t>(live_shifter_latency(s.h));
    // 3000 blocks are 1536000 frames, 32 s at 48 kHz; the 400 settling blocks add about 4.3 s at
    // unity.
    const std::size_t jumping = 3000 * 512, settle = 400 * 512, tail = 60000;
    std::vector<float> in(jumping + settle + tail, 0.0f);
    for (std::size_t f = 0; f < jumping + settle; ++f)
        in[f] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 300.0 * static_cast<double>(f) / kRate));
    // The 20000 silent frames ahead of the burst separate it from the end of the tone, and the
    // 40000 after it leave room for the delay.
    const std::size_t at = jumping + settle + 20000;
    for (std::size_t k = 1; k <= 95; ++k) in[at + k] = static_cast<float>(0.8 * std::sin(0.3 * static_cast<double>(k)));
    std::vector<float> out(in.size());
    for (std::size_t b = 0; b * 512 < in.size(); ++b) {
        // Blocks 0 to 2 run at 1.25, blocks 3 to 5 at 0.8, and so on; from the end of the jumping
        // part on, the ratio is 1.0.
        const double ratio = b * 512 < jumping ? ((b / 3) % 2 ? 0.8 : 1.25) : 1.0;
        const std::size_t n = std::min<std::size_t>(512, in.size() - b * 512);
        process_live_shifter(s.h, in.data() + b * 512, out.data() + b * 512, static_cast<std::int32_t>(n), ratio, 0);
    }
    // No run of 256 silent frames while the tone plays.
    std::size_t run = 0, longest = 0;
    // Skips the start delay plus a margin for the tone to build up.
    for (std::size_t f = latency + 4096; f < jumping + settle; ++f) {
        // A zero crossing gives only a few samples this small, and any louder sample resets the
        // count. One period of the 300 Hz tone is 160 frames, so 256 silent frames cannot belong
        // to a steady tone.
        run = std::abs(out[f]) < 1e-4f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LT(longest, 256u);
    float peak = 0.0f;
    // Both the peak and the onset search start at the burst's input position, so the much longer
    // tone before it cannot set the threshold.
    for (std::size_t f = at; f < out.size(); ++f) peak = std::max(peak, std::abs(out[f]));
    std::size_t onset = at;
    while (onset < out.size() && std::abs(out[onset]) < 0.5f * peak) ++onset;
    // Far wider than the 8 frames allowed for a shifter that never left unity, yet a drift adding
    // up over a thousand ratio changes would exceed it.
    EXPECT_NEAR(static_cast<double>(onset), static_cast<double>(at + 2 + latency), 300.0);
}

TEST(LiveShifter, FormantFlagReachesTheLibraryOnEveryCall) {
    Shifter shifted, preserved, toggled;
    // All three shifters get the same input, ratio and block size, so differences can come only
    // from the flag.
    const auto in = sine(60000, 220.0);
    const auto a = run(shifted.h, in, 512, 1.5, 0);
    const auto b = run(preserved.h, in, 512, 1.5, 1);
    std::vector<float> c(in.size());
    // 1024 samples are 512 stereo frames, the block size of the other two runs. The flag starts at
    // 0 and flips on every call.
    for (std::size_t at = 0, call = 0; at < in.size(); at += 1024, ++call)
        process_live_shifter(toggled.h, in.data() + at, c.data() + at,
                             static_cast<std::int32_t>(std::min<std::size_t>(1024, in.size() - at) / 2), 1.5,
                             static_cast<std::int32_t>(call % 2));
    EXPECT_NE(a, b);
    EXPECT_NE(c, a);
    // A flag read only on the first call would make c equal to a; differing from both a and b
    // shows that later values matter as well.
    EXPECT_NE(c, b);
}

TEST(LiveShifter, ProcessAndSwapMakeNoHeapOrLockCalls) {
    // The rates differ in case an internal size or path depends on them.
    for (const double rate : {22050.0, 44100.0, 48000.0, 96000.0}) {
        Shifter s(2, 8192, rate);
        ASSERT_NE(s.h, nullptr);
        std::vector<float> block(1024 * 2);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
        // Both buffers are allocated before the counting scope opens, and so is the shifter; their
        // own heap use would otherwise spoil the zeros.
        std::vector<float> out(block.size());
        counting_hooks::Counts counts;
        {
            counting_hooks::Scope scope;
            // Every quantised ratio, with the formant flag and block sizes
            // varying, and swaps along the way.
            for (int step = 0; step <= 1200; step += 2) {
                const double ratio = std::pow(2.0, (2.0 * step - 1200.0) / 1200.0);
                // The remainder is at most 768, so a call has 256 to 1024 frames and fits the
                // 1024-frame buffers; step 2, for example, gives 270.
                const int frames = 256 + (step * 7) % 769;
                process_live_shifter(s.h, block.data(), out.data(), frames, ratio, step % 3 == 0);
                process_live_shifter(s.h, block.data(), out.data(), 512, ratio, 1);
                // Nothing waits for the worker here, so a swap may take effect or be ignored;
                // neither case may touch the heap or a lock.
                if (step % 100 == 0) swap_live_shifter(s.h);
            }
            // Has to be read while the scope is still open, hence the variable declared outside
            // it.
            counts = scope.counts();
        }
        EXPECT_EQ(counts.allocations, 0u) << rate;
        EXPECT_EQ(counts.frees, 0u) << rate;
        EXPECT_EQ(counts.locks, 0u) << rate;
        EXPECT_EQ(counts.waits, 0u) << rate;
    }
}

TEST(LiveShifter, TheHooksCountWhatTheyShould) {
    // The counting itself works, so zeros above mean something.
    counting_hooks::Counts counts;
    {
        counting_hooks::Scope scope;
        // Makes two allocations, the vector object and its buffer of 100 ints, and the delete
        // frees both.
        auto* v = new std::vector<int>(100);
        delete v;
        std::mutex m;
        m.lock();
        m.unlock();
        counts = scope.counts();
    }
    // Lower bounds, since the library may allocate more than the two blocks expected; the single
    // lock() is checked exactly.
    EXPECT_GE(counts.allocations, 2u);
    EXPECT_GE(counts.frees, 2u);
    EXPECT_EQ(counts.locks, 1u);
}

TEST(LiveShifter, ManyShiftersLiveAndDieOnTheirOwn) {
    std::vector<LiveShifter*> hs;
    // Alternates between mono and stereo, with all four alive at the same time.
    for (int i = 0; i < 4; ++i) hs.push_back(create_live_shifter(44100.0, 1 + i % 2, 2048));
    for (auto* h : hs) ASSERT_NE(h, nullptr);
    // Every swap sets a worker to priming, so the destruction that follows may have to wait for
    // it.
    for (auto* h : hs) swap_live_shifter(h);
    for (auto* h : hs) destroy_live_shifter(h);  // priming may still be running
}

// ---- the ratio side ----

struct QuantCase {
    double ratio;
    // The expected result in cents after rounding and clamping, not the exact size of the given
    // ratio.
    double cents;
};

class Quantiser : public ::testing::TestWithParam<QuantCase> {};

TEST_P(Quantiser, StepsOfTwoCents) {
    const QuantCase c = GetParam();
    const float q = quantise_pitch_ratio(c.ratio);
    // Both sides are computed in floating point, so the comparison allows a few units in the last
    // place.
    EXPECT_FLOAT_EQ(q, static_cast<float>(std::pow(2.0, c.cents / 1200.0))) << c.ratio;
}

// Rounding goes to the nearest multiple of 2 cents: 7.2 becomes 8, 3.1 becomes 4 and 2.9 becomes
// 2. Ratios 4.0 and 0.25 are two octaves away and clamp to 1200 and -1200; invalid ratios give 0.
INSTANTIATE_TEST_SUITE_P(Table, Quantiser,
                         ::testing::Values(QuantCase{1.0, 0.0}, QuantCase{1.0012, 2.0}, QuantCase{4.0, 1200.0},
                                           QuantCase{0.25, -1200.0}, QuantCase{0.0, 0.0}, QuantCase{-1.0, 0.0},
                                           QuantCase{std::numeric_limits<double>::quiet_NaN(), 0.0},
                                           QuantCase{std::numeric_limits<double>::infinity(), 0.0},
                                           QuantCase{std::pow(2.0, 7.2 / 1200.0), 8.0},
                                           QuantCase{std::pow(2.0, -7.2 / 1200.0), -8.0},
                                           QuantCase{std::pow(2.0, 3.1 / 1200.0), 4.0},
                                           QuantCase{std::pow(2.0, 2.9 / 1200.0), 2.0}));

// Compared bit for bit, unlike the table above, which would accept a value slightly off 1.
TEST(Quantiser, RatioOneIsExact) { EXPECT_EQ(quantise_pitch_ratio(1.0), 1.0f); }

}  // namespace
}  // namespace stretch_shim
