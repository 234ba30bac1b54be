// Round-trip calibration: the click, the capture, the analysis and whole
// calibrations over looped-back virtual devices.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "adapters/device/tests/device_test_support.hpp"
#include "application/latency/latency.hpp"

namespace {

using device_test::ScopedHost;

TEST(LatencyCalibration, ClickPlaceAndWindow) {
    EXPECT_EQ(latency::click_start(48000), 24000u);
    EXPECT_EQ(latency::click_start(44100), 22050u);
    EXPECT_EQ(latency::click_start(11025), 5512u);
    EXPECT_EQ(latency::analysis_window(44100), 66150u);

    latency::ClickSource s;
    s.click_start = 22050;
    s.channels = 2;
    // The buffer covers frames 22000 to 22099, so the 48 click frames lie wholly inside it, at j
    // 50 to 97, with silence checked on both sides.
    s.frame = 22000;
    // The fill of 5.0 is neither silence nor click level, so a sample that write_click left alone
    // would fail the checks.
    std::vector<float> buf(2 * 100 + 1, 5.0f);  // a last, partial frame
    latency::write_click(buf.data(), buf.size(), s);
    EXPECT_EQ(s.frame, 22100u);  // whole frames only
    for (std::size_t j = 0; j < 100; ++j) {
        const bool on = 22000 + j >= 22050 && 22000 + j <= 22097;
        EXPECT_EQ(buf[2 * j], on ? 0.8f : 0.0f) << j;
        EXPECT_EQ(buf[2 * j + 1], 0.0f);
    }
    EXPECT_EQ(buf[200], 0.0f);  // written like a full frame, silent here

    latency::ClickSource i;
    i.click_start = 0;
    i.channels = 1;
    std::vector<std::int16_t> i16(4);
    latency::write_click(i16.data(), i16.size(), i);
    EXPECT_EQ(i16[3], 26214);
    // The same source goes on at frame 4, still within the 48 click frames, so the 32-bit buffer
    // must hold the click from its first sample.
    std::vector<std::int32_t> i32(2);
    latency::write_click(i32.data(), i32.size(), i);
    EXPECT_EQ(i32[0], 1717986944);
}

TEST(LatencyCalibration, CaptureKeepsTheFirstChannel) {
    latency::ClickCapture mono;
    mono.channels = 1;
    // The negative extreme must map to exactly -1.0; 16384 is half of 32768 and must give 0.5.
    const std::int16_t m[] = {-32768, 16384, 0};
    latency::capture_first_channel(m, 3, mono);
    EXPECT_EQ(mono.samples, (std::vector<float>{-1.0f, 0.5f, 0.0f}));

    latency::ClickCapture stereo;
    stereo.channels = 2;
    // The sevens sit in the second channel and must not turn up in the result. 1073741824 is half
    // of 2147483648, hence 0.5, and the five samples make three captured values.
    const std::int32_t s[] = {1073741824, 7, -1073741824, 7, 1073741824};  // a short last frame included
    latency::capture_first_channel(s, 5, stereo);
    EXPECT_EQ(stereo.samples, (std::vector<float>{0.5f, -0.5f, 0.5f}));
}

TEST(LatencyCalibration, OnsetAnalysis) {
    // The nearest float under kSilence. Together with the case at exactly 0.0001 it pins the limit
    // down: a peak equal to kSilence counts as a click, the next smaller one does not.
    const float below = std::nextafter(0.0001f, 0.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each row gives a recording, a window and the expected index. In the row with window 3 and a
    // late 0.8 the click lies outside the window, so the peak is 0 and no onset is found. In the
    // NaN row the peak is 0.8, the threshold 0.4, and the negative sample at index 2 is the first
    // to reach it.
    const struct {
        std::vector<float> capture;
        std::size_t window;
        std::optional<std::size_t> onset;
    } cases[] = {
        {{0.0f, 0.0f, 0.0001f}, 10, 2},
        {{0.0f, 0.0f, below}, 10, std::nullopt},
        {{}, 10, std::nullopt},
        {{0.0f, 0.3f, 0.5f, 0.9f}, 3, 1},         // only the window: peak 0.5, threshold 0.25
        {{0.0f, 0.3f, 0.5f}, 100, 1},             // shorter than the window
        {{0.0f, 0.0f, 0.0f, 0.8f}, 3, std::nullopt},
        {{nan, 0.0f, -0.8f, 0.8f}, 10, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(latency::find_onset(c.capture, c.window), c.onset) << c.capture.size();
}

TEST(LatencyCalibration, MedianOfRuns) {
    const struct {
        std::vector<double> runs;
        // Sorted, the first row is 99, 100, 100, 101, 250, so the outlier does not shift the
        // middle value of 100. The second sorts to -9, -8, -7, -7, -3 and gives -7. The single
        // halves check rounding on both sides of zero.
        std::int64_t want;
    } cases[] = {{{100, 101, 99, 250, 100}, 100}, {{-7, -7, -3, -9, -8}, -7}, {{2.5}, 3}, {{-2.5}, -3}};
    for (const auto& c : cases) EXPECT_EQ(latency::median_run(c.runs), c.want);
    // No values means no median, which has to come back as an error and not as a latency of 0.
    EXPECT_EQ(devices::format_device_error(latency::median_run({}).error()), "no calibration run");
}

struct Loopback {
    std::uint64_t frames;
    std::string out_format, in_format;
    std::uint32_t buffer;
    std::uint16_t out_channels, in_channels;
};

// GoogleTest finds this function by its name and argument type and uses it to show the parameter
// in failure messages.
void PrintTo(const Loopback& p, std::ostream* os) {
    *os << p.frames << " frames, " << p.out_format << " to " << p.in_format << ", buffer " << p.buffer;
}

class LatencyLoopback : public ::testing::TestWithParam<Loopback> {};

// A ScopedHost with a scripted WASAPI device has to be in place before the call, since the lookup
// result is dereferenced at once.
devices::DeviceRecord only_device() { return *devices::find_device("WASAPI", ""); }

TEST_P(LatencyLoopback, CalibratesToTheLoopbackFrames) {
    const Loopback& p = GetParam();
    virtual_sound::Script script;
    auto d = device_test::duplex("Cable", "cable", p.out_channels, p.in_channels);
    d.output = device_test::dir(p.out_channels, p.out_format, p.buffer);
    d.input = device_test::dir(p.in_channels, p.in_format, p.buffer);
    // The scripted delay is also the expected answer, so the calibration must return it to the
    // exact frame, with nothing added for buffer size or sample format.
    d.loopback_frames = p.frames;
    script.wasapi.push_back(d);
    ScopedHost host(script);
    auto got = latency::calibrate_round_trip(only_device());
    ASSERT_TRUE(got) << devices::format_device_error(got.error());
    EXPECT_EQ(*got, static_cast<std::int64_t>(p.frames));
}

// The rows mix sample formats, channel counts and buffer sizes. A delay of 1234 frames is no
// multiple of its 512-frame buffer, so the onset cannot be right merely by falling on a buffer
// edge.
INSTANTIATE_TEST_SUITE_P(LatencyCalibration, LatencyLoopback,
                         ::testing::Values(Loopback{0, "f32", "f32", 512, 2, 2}, Loopback{64, "i16", "i32", 256, 2, 1},
                                           Loopback{1234, "i32", "i16", 512, 8, 4},
                                           Loopback{480, "f32", "i16", 1000, 2, 2}),
                         [](const ::testing::TestParamInfo<Loopback>& i) {
                             const Loopback& p = i.param;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and wants them unique; the differing frame counts see to
                             // that, as in frames_64_i16_to_i32.
                             return "frames_" + std::to_string(p.frames) + "_" + p.out_format + "_to_" + p.in_format;
                         });

TEST(LatencyCalibration, Refusals) {
    // The clock runs over the whole table, so the limits at the end apply to the sum of all cases.
    // Those with a bad format, no input or a busy device must fail before one_run reaches its
    // sleep.
    const auto t0 = std::chrono::steady_clock::now();
    const struct {
        std::string_view script, error;
    } cases[] = {
        {R"({"wasapi": [{"name": "Open", "output": {}, "input": {}}]})",
         "no click recorded: is output 1 cabled to input 1?"},
        {R"({"wasapi": [{"name": "Deep", "output": {"format": "i24"}, "input": {}, "loopback_frames": 0}]})",
         "unsupported sample format i24"},
        {R"({"wasapi": [{"name": "Deep In", "output": {}, "input": {"format": "i24"}, "loopback_frames": 0}]})",
         "unsupported sample format i24"},
        {R"({"wasapi": [{"name": "Render", "direction": "output", "output": {}, "loopback_frames": 0}]})",
         "stream: Device does not support input"},
        {R"({"wasapi": [{"name": "Held", "output": {}, "input": {}, "stream_error": "device busy"}]})",
         "stream: The requested device is temporarily busy. Another application or stream may be using it. The card "
         "is held by another program: close it, or pick that sound server's own host instead of the raw driver."},
    };
    for (const auto& c : cases) {
        ScopedHost host(c.script);
        auto got = latency::calibrate_round_trip(only_device());
        ASSERT_FALSE(got) << c.script;
        EXPECT_EQ(devices::format_device_error(got.error()), c.error);
    }
    // Only the missing cable made a run: one of 1.7 s, no second.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1700);
    EXPECT_LT(ms, 3400);
}

TEST(LatencyCalibration, FailureInTheFourthRunDiscardsTheOthers) {
    // Unplugged after the third run's click, so the fourth run cannot start.
    ScopedHost host(R"({"wasapi": [{"name": "Flaky", "output": {}, "input": {}, "loopback_frames": 32,
                                    "unplug_after_ms": 4600}]})");
    const auto t0 = std::chrono::steady_clock::now();
    auto got = latency::calibrate_round_trip(only_device());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(got);
    EXPECT_EQ(devices::format_device_error(got.error()),
              "stream: The requested audio device is not available. It may have been disconnected.");
    // Three full recordings have passed, and the fourth run has to fail before its own recording
    // time is spent.
    EXPECT_GE(ms, 3 * 1700);
    EXPECT_LT(ms, 4 * 1700);
}

}  // namespace
