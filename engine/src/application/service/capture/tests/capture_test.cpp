/*
 * Drives the capture thread without a device: the test itself pushes input blocks into the
 * recorder's producer and then looks at levels, files and preview. A pass runs in a fixed order:
 * start_capture_pass gives the first session frame, blocks are pushed, and run_capture_pass takes
 * that frame back and writes the files. The samples come from ramp, which derives each value from
 * its frame and channel, so lost or shifted audio shows up in the comparison.
 */
#include "application/service/capture/handle.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "adapters/wav.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using capture::InputChannels;
using testing_support::TempDir;

constexpr std::uint32_t kRate = 48000;

// The frame part repeats every 1000 frames and each channel adds 0.0001: frame 1001 on channel 1
// is 0.0011.
std::vector<float> ramp(std::uint64_t from, std::size_t frames, std::size_t channels) {
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c)
            out[f * channels + c] = static_cast<float>((from + f) % 1000) / 1000.0f + c / 10000.0f;
    return out;
}

TEST(CaptureService, ExtractsTheListenedChannels) {
    std::vector<float> four = ramp(0, 3, 4);
    auto pairs = capture::extract_input_channels(four, 4, InputChannels::stereo(0, 5));
    ASSERT_EQ(pairs.size(), 6u);
    // Index 2 is the left sample of the second frame, which is sample 4 of the four-channel input.
    EXPECT_EQ(pairs[2], four[4]);
    // Channel 5 does not exist in four-channel input and reads as silence.
    EXPECT_EQ(pairs[3], 0.0f);
    std::vector<float> ten(10, 1.0f);
    // Ten samples on 3 channels hold three whole frames, and the tenth sample is dropped.
    EXPECT_EQ(capture::extract_input_channels(ten, 3, InputChannels::mono(2)).size(), 3u);
    // A channel count of 0 is treated as 1, so all ten samples come back.
    EXPECT_EQ(capture::extract_input_channels(ten, 0, InputChannels::mono(0)).size(), 10u);
}

TEST(CaptureService, FallbackFrameIsSignedAndClamped) {
    struct Case {
        std::uint64_t position, latency;
        std::int64_t frame;
    };
    // The frame is position minus latency with a floor at 0: 1000 - 200 gives 800, while 100 - 200
    // gives 0.
    for (const Case& c : std::vector<Case>{{1000, 200, 800}, {100, 200, 0}, {200, 200, 0}, {0, 0, 0}})
        EXPECT_EQ(capture::fallback_session_frame(c.position, c.latency), c.frame) << c.position << " " << c.latency;
}

// Keeps a capture thread running for the length of a test and leaves the producer with the test.
struct Running {
    recorder::CaptureProducer producer;
    std::unique_ptr<capture::CaptureHandle> handle;
    explicit Running(std::shared_ptr<std::atomic<std::int64_t>> offset = nullptr) {
        auto made = recorder::new_recorder();
        producer = std::move(made.producer);
        handle = capture::spawn_capture_threads(std::move(made.recorder), std::move(offset), kRate, capture::kPollInterval);
    }
    // Runs even when a failed ASSERT leaves the test early. ErrorsOfAPass has already shut the
    // handle down by then, so shutdown has to accept a second call.
    ~Running() { capture::shutdown(*handle); }
    void push(std::size_t frames, std::size_t channels) {
        // The ramp starts at the producer's position, so successive pushes form one continuous
        // signal.
        auto s = ramp(producer.position, frames, channels);
        recorder::push_input_block(producer, producer.position, s.data(), s.size(), channels);
    }
};

TEST(CaptureService, StatusBeforeAnyInputAndAfterIt) {
    Running r;
    EXPECT_TRUE(capture::status_snapshot(*r.handle).empty());
    EXPECT_FALSE(capture::input_level_dbfs(*r.handle));
    EXPECT_EQ(capture::read_counter(*r.handle), 0u);
    // A constant 0.5 has a level of 20 * log10(0.5), about -6.02 dB, which is checked below.
    std::vector<float> block(512 * 4, 0.5f);
    recorder::push_input_block(r.producer, 0, block.data(), block.size(), 4);
    // The thread meters in its own time, so the test polls, but gives up after 500 waits instead
    // of hanging.
    for (int i = 0; i < 500 && capture::read_counter(*r.handle) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(capture::read_counter(*r.handle), 4u);
    auto levels = capture::status_snapshot(*r.handle);
    ASSERT_EQ(levels.size(), 4u);
    ASSERT_TRUE(levels[3]);
    EXPECT_NEAR(*levels[3], -6.02f, 0.01f);
    capture::set_listen_input(*r.handle, InputChannels::mono(1));
    EXPECT_TRUE(capture::input_level_dbfs(*r.handle));
}

TEST(CaptureService, APassRecordsFromItsStartFrameIntoACaptureFile) {
    TempDir dir;
    Running r;
    r.push(1000, 2);  // before the pass: metered, not recorded
    const std::int64_t first = capture::start_capture_pass(*r.handle, InputChannels::stereo(0, 1), kRate, 5000, 0, {});
    EXPECT_EQ(first, 5000);
    r.push(3000, 2);
    auto pass = capture::run_capture_pass(*r.handle, dir.path() / "caps", {InputChannels::mono(1)}, kRate, first, 7);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(pass->frames, 3000u);
    EXPECT_EQ(pass->first_session_frame, 5000);
    ASSERT_EQ(pass->files.size(), 1u);
    EXPECT_TRUE(capture::is_capture_file_name(fs::path(pass->files[0]).filename().string()));
    auto w = wav::read_wav_f32(pass->files[0]);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->channels, 1);
    ASSERT_EQ(w->samples->size(), 3000u);
    // The 1000 frames pushed before the pass are not in the file, so its first frame matches ramp
    // frame 1000. Odd indices pick channel 1, the one recorded.
    auto expected = ramp(1000, 3000, 2);
    EXPECT_EQ((*w->samples)[0], expected[1]);
    EXPECT_EQ((*w->samples)[2999], expected[2 * 2999 + 1]);

    auto preview = capture::preview_since(*r.handle, 0, std::nullopt);
    // The finished pass leaves the preview inactive: peaks are withheld while the total stays
    // readable. The last 120 of the 3000 frames don't fill a bucket and are not counted.
    EXPECT_FALSE(preview.active);
    EXPECT_TRUE(preview.peaks.empty());
    EXPECT_EQ(preview.total_peaks, 3u);  // 3000 frames in buckets of 960
}

TEST(CaptureService, AlignedStartWaitsForTheTarget) {
    auto offset = std::make_shared<std::atomic<std::int64_t>>(10000);
    Running r(offset);
    r.push(512, 2);
    // Input now arriving is at session frame 10512 - 12 = 10500; within 100 of 10550.
    const auto f = capture::start_capture_pass(*r.handle, InputChannels::stereo(0, 1), kRate, 0, 12,
                                               {true, 10550, 100});
    EXPECT_EQ(f, 10500);
    // An unreachable target gives up after the wait with the frame then.
    const auto t0 = std::chrono::steady_clock::now();
    const auto g = capture::start_capture_pass(*r.handle, InputChannels::stereo(0, 1), kRate, 0, 0,
                                               {true, 99999999, 10});
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(240));
    // The latency is 0 here, so the frame is 10000 + 512, without the 12 taken off above.
    EXPECT_EQ(g, 10512);
}

TEST(CaptureService, ErrorsOfAPass) {
    TempDir dir;
    Running r;
    auto none = capture::run_capture_pass(*r.handle, dir.path(), {}, kRate, 0, 1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "at least one capture output is required");
    capture::start_capture_pass(*r.handle, InputChannels::stereo(0, 1), kRate, 0, 0, {});
    // Gives the pass two-channel audio, so that channel indices 2 and 3, reported as input 3+4,
    // are missing.
    r.push(600, 2);
    auto missing = capture::run_capture_pass(*r.handle, dir.path(), {InputChannels::stereo(2, 3)}, kRate, 0, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "input 3+4 is not available: the interface records 2 inputs");
    capture::shutdown(*r.handle);
    // With the thread stopped, a start still answers the frame computed from the given position,
    // 77 - 0, and only the run reports the error.
    EXPECT_EQ(capture::start_capture_pass(*r.handle, InputChannels::stereo(0, 1), kRate, 77, 0, {}), 77);
    auto stopped = capture::run_capture_pass(*r.handle, dir.path(), {InputChannels::mono(0)}, kRate, 0, 1);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "the capture thread has stopped");
}

TEST(CaptureService, OverflowWhileTheThreadStallsKeepsLaterAudioInPlace) {
    TempDir dir;
    // A ring of only 8 chunks, together with the poll of one second below, lets the test overflow
    // it before the thread drains it.
    auto made = recorder::new_recorder(8);
    auto producer = std::move(made.producer);
    auto handle = capture::spawn_capture_threads(std::move(made.recorder), nullptr, kRate, std::chrono::seconds(1));
    capture::start_capture_pass(*handle, InputChannels::stereo(0, 1), kRate, 0, 0, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread is in its long poll
    auto push = [&](std::size_t frames) {
        auto s = ramp(producer.position, frames, 2);
        recorder::push_input_block(producer, producer.position, s.data(), s.size(), 2);
    };
    // Ten chunks of 512 frames meet room for eight, so 1024 frames are dropped.
    push(512 * 10);  // the ring of 8 chunks overflows by 2
    while (handle->dropped_frames->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    push(512);  // after the drain: lands 1024 frames after the last kept chunk
    auto pass = capture::run_capture_pass(*handle, dir.path(), {InputChannels::stereo(0, 1)}, kRate, 0, 1);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(pass->dropped_frames, 1024u);
    // The length includes the gap: 8 chunks kept, 2 lost and 1 pushed later make 5632 frames.
    EXPECT_EQ(pass->frames, 512u * 11);
    auto w = wav::read_wav_f32(pass->files[0]);
    ASSERT_TRUE(w);
    const auto& got = *w->samples;
    const auto want = ramp(0, 512 * 11, 2);
    ASSERT_EQ(got.size(), want.size());
    // These are the edges of the kept audio: frames 0 to 4095 before the gap and 5120 to 5631
    // after it.
    for (std::size_t f : {0u, 4095u, 5120u, 5631u}) EXPECT_EQ(got[2 * f], want[2 * f]) << "frame " << f;
    // Channel 1 of the ramp is never 0, so a zero here can only be the silence that fills the gap.
    for (std::size_t f : {4096u, 4500u, 5119u}) EXPECT_EQ(got[2 * f + 1], 0.0f) << "gap frame " << f;
    capture::shutdown(*handle);
}

}  // namespace
