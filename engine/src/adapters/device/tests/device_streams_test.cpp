// The output and input callbacks, and building the streams on scripted devices.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "adapters/device/streams.hpp"
#include "adapters/device/tests/device_test_support.hpp"
#include "domain/renderer/renderer.hpp"
#include "testing/support.hpp"

namespace {

using device_test::ScopedHost;

// Plays a ramp and records the block sizes it was asked for; its position
// advances with the frames while `playing`.
class RampSource final : public streams::BlockSource {
public:
    // The source only borrows `asked`, so the vector must outlive it. The tests keep the vector as
    // a local declared before the render state that owns the source.
    explicit RampSource(std::vector<std::size_t>* asked, bool playing = false, std::int64_t position = 0)
        : asked_(asked), playing_(playing), position_(position) {}
    void render(float* out, std::size_t samples) noexcept override {
        asked_->push_back(samples);
        // The ramp counts samples, not frames, and wraps at 1000, so sample 1200 reads 0.2.
        // `next_` carries over between calls, so a block rendered in several chunks holds the same
        // ramp as one rendered whole.
        for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(next_++ % 1000) / 1000.0f;
        // Blocks are interleaved stereo whatever the device's channel count, so 1024 samples move
        // the position by 512 frames.
        if (playing_) position_ += static_cast<std::int64_t>(samples / 2);
    }
    std::int64_t play_position() const noexcept override { return position_; }
    // Moves the position without rendering, the way a transport jump falls between two callbacks.
    void locate(std::int64_t to) { position_ = to; }

private:
    std::vector<std::size_t>* asked_;
    bool playing_;
    std::int64_t position_;
    std::size_t next_ = 0;
};

// The cells are shared atomics starting at zero, so a test reads through the same state what the
// callback stored in it.
streams::OutputRender output_state(std::unique_ptr<streams::BlockSource> s, std::size_t channels) {
    return {std::move(s), std::make_shared<std::atomic<std::uint64_t>>(0),
            std::make_shared<std::atomic<std::int64_t>>(0), channels, std::make_shared<std::atomic<std::int64_t>>(0)};
}

TEST(DeviceStreams, OutputCallbackRendersIn512FrameChunks) {
    // `asked` is in stereo samples, so the channel count of the device does not change it. 1000
    // frames split into 512 and 488, which asks for 1024 and 976; 1300 frames split into 512, 512
    // and 276, and the last one asks for 552.
    const struct {
        std::size_t channels, frames;
        std::vector<std::size_t> asked;
    } cases[] = {{2, 1000, {1024, 976}}, {8, 1000, {1024, 976}}, {2, 512, {1024}}, {6, 1300, {1024, 1024, 552}}};
    for (const auto& c : cases) {
        std::vector<std::size_t> asked;
        auto st = output_state(std::make_unique<RampSource>(&asked), c.channels);
        // Filled with 9 so that a channel the callback failed to overwrite would show up as
        // something other than silence.
        std::vector<float> buf(c.frames * c.channels, 9.0f);
        // The lower bound is read from steady_clock, so the callback's stamp must use the same
        // clock for the two to compare.
        const auto before = std::chrono::steady_clock::now().time_since_epoch();
        streams::render_to_device(buf.data(), buf.size(), st);
        EXPECT_EQ(asked, c.asked) << c.channels << "x" << c.frames;
        EXPECT_EQ(st.output_frames->load(), c.frames);
        // The callback stamps its time for the device watch.
        EXPECT_GE(st.last_callback_ns->load(), std::chrono::duration_cast<std::chrono::nanoseconds>(before).count());
        // Frame 600: its left and right come from the ramp, the rest is silence.
        const std::size_t f = 600 % c.frames;
        // In a 1000-frame block, frame 600 lies in the second chunk and its left sample is ramp
        // value 1200, read as 0.2; this also proves that the chunks join without a gap. With 512
        // frames, f becomes 88 and the value 0.176.
        EXPECT_EQ(buf[f * c.channels], static_cast<float>((2 * f) % 1000) / 1000.0f);
        for (std::size_t k = 2; k < c.channels; ++k) EXPECT_EQ(buf[f * c.channels + k], 0.0f);
    }
}

// The frame count is the buffer length divided by the channels, rounded down, and both the writes
// and the counter follow it.
TEST(DeviceStreams, PartialFrameIsNeitherWrittenNorCounted) {
    std::vector<std::size_t> asked;
    auto st = output_state(std::make_unique<RampSource>(&asked), 2);
    // 201 samples on two channels are 100 whole frames and one sample over; the 77 in that last
    // place must survive.
    std::vector<std::int16_t> buf(2 * 100 + 1, 77);
    streams::render_to_device(buf.data(), buf.size(), st);
    EXPECT_EQ(st.output_frames->load(), 100u);
    EXPECT_EQ(buf.back(), 77);
    std::vector<std::int32_t> one(1, 5);
    streams::render_to_device(one.data(), 1, st);
    EXPECT_EQ(st.output_frames->load(), 100u);
    EXPECT_EQ(one[0], 5);
    // One request in total: the 200 samples of the first call fit in one chunk, and the call
    // without a whole frame never reaches the source.
    EXPECT_EQ(asked.size(), 1u);
}

// The offset is the source position after the block minus all frames sent to the device so far. It
// stays constant while the transport runs and falls by the block length while it is stopped.
TEST(DeviceStreams, OffsetCellFollowsTheTransport) {
    std::vector<std::size_t> asked;
    auto stopped_source = std::make_unique<RampSource>(&asked, false, 4000);
    auto stopped = output_state(std::move(stopped_source), 2);
    std::vector<float> buf(2 * 256);
    streams::render_to_device(buf.data(), buf.size(), stopped);
    EXPECT_EQ(stopped.output_offset->load(), 4000 - 256);
    streams::render_to_device(buf.data(), buf.size(), stopped);
    EXPECT_EQ(stopped.output_offset->load(), 4000 - 512);
    streams::render_to_device(buf.data(), 0, stopped);  // empty: refreshed all the same
    EXPECT_EQ(stopped.output_offset->load(), 4000 - 512);

    auto owned = std::make_unique<RampSource>(&asked, true, 1000);
    // Ownership moves into the render state on the next line, so the raw pointer is taken first;
    // it stays valid as long as `playing` lives.
    RampSource* playing_source = owned.get();
    auto playing = output_state(std::move(owned), 2);
    for (int i = 0; i < 3; ++i) {
        streams::render_to_device(buf.data(), buf.size(), playing);
        EXPECT_EQ(playing.output_offset->load(), 1000);
    }
    // Three blocks of 256 have put the device count at 768. The next block takes the position from
    // 9768 to 10024 and the count to 1024, which leaves an offset of 9000.
    playing_source->locate(9000 + 768);  // a jump of 8000 frames
    streams::render_to_device(buf.data(), buf.size(), playing);
    EXPECT_EQ(playing.output_offset->load(), 9000);
}

TEST(DeviceStreams, RealRendererDrivesTheOutput) {
    auto made = renderer::create_renderer(std::make_unique<renderer::RenderProject>(), {});
    ASSERT_TRUE(made);
    auto st = output_state(streams::renderer_source(std::move(made->second)), 2);
    // Starts at 3 so that silence has to be written; a callback that merely skipped the block
    // would fail the last check.
    std::vector<float> buf(2 * 1000, 3.0f);
    streams::render_to_device(buf.data(), buf.size(), st);
    EXPECT_EQ(st.output_frames->load(), 1000u);
    EXPECT_EQ(st.output_offset->load(), -1000);  // stopped at 0
    for (float x : buf) ASSERT_EQ(x, 0.0f);      // an empty project is silent
}

TEST(DeviceStreams, InputCallbackPacksAndConverts) {
    // At most 16 channels are kept, so the 18-channel device loses its last two. 600 and 1024
    // frames each need two chunks while 100 frames need one, in line with chunks of 512 frames.
    const struct {
        std::size_t channels, frames;
        std::uint64_t want_channels;
        std::size_t chunks;
    } cases[] = {{18, 600, 16, 2}, {1, 100, 1, 1}, {2, 1024, 2, 2}};
    for (const auto& c : cases) {
        streams::InputCapture cap;
        cap.producer = recorder::new_capture_producer(8);
        cap.channels = c.channels;
        std::vector<std::int16_t> buf(c.frames * c.channels);
        // The first channel of a frame holds the lowest value and the others the highest, so
        // reading a sample from the wrong channel changes the result. With one channel, every
        // sample is -32768.
        for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::int16_t>(i % c.channels == 0 ? -32768 : 32767);
        streams::capture_from_device(buf.data(), buf.size(), cap);
        // The position advances in frames, not samples: 600 for the 18-channel case, although the
        // buffer holds 10800 samples.
        EXPECT_EQ(cap.producer.position, c.frames);
        ASSERT_EQ(cap.producer.ring->size(), c.chunks);
        const recorder::RecordChunk* chunk = cap.producer.ring->front();
        EXPECT_EQ(chunk->channels, c.want_channels);
        EXPECT_EQ(chunk->samples[0], -1.0f);
        if (c.want_channels > 1) {
            EXPECT_EQ(chunk->samples[c.want_channels - 1], 0.999969482421875f);
        }
    }
    streams::InputCapture cap;
    cap.producer = recorder::new_capture_producer(8);
    // An empty callback may come with a null buffer; it must leave the ring without a chunk.
    streams::capture_from_device(static_cast<const float*>(nullptr), 0, cap);
    EXPECT_EQ(cap.producer.ring->size(), 0u);
}

// Studio builds with both directions. Each other device brings one obstacle: no input side, too
// few output channels, a 24-bit format on either side, or an error on opening the stream.
constexpr std::string_view kDevices = R"({
  "wasapi": [
    {"name": "Studio", "id": "studio", "output": {"channels": 2, "format": "i32"}, "input": {"channels": 2, "format": "i16"}},
    {"name": "Speakers", "id": "spk", "direction": "output", "output": {"channels": 2}},
    {"name": "Mono", "id": "mono", "output": {"channels": 1}},
    {"name": "Deep", "id": "deep", "output": {"channels": 2, "format": "i24"}},
    {"name": "Deep In", "id": "deepin", "output": {"channels": 2}, "input": {"channels": 2, "format": "i24"}},
    {"name": "Held", "id": "held", "output": {"channels": 2}, "stream_error": "device busy"}
  ]
})";

// Keeps the metrics next to the streams so that a test can read the counters the streams were
// built with.
struct Built {
    std::expected<streams::DeviceStreams, devices::DeviceError> streams;
    std::shared_ptr<renderer::RenderMetrics> metrics;
};

// Without `listen` no capture is requested. Without `input` the record `in` stays empty, and the
// capture then comes from the output device itself, as the Studio case shows. Both names must
// exist in the installed script, because the lookups are dereferenced directly.
Built build(std::string_view output, std::optional<streams::InputChannels> listen,
            std::optional<std::string_view> input = std::nullopt) {
    auto out = devices::find_device("WASAPI", output);
    std::optional<devices::DeviceRecord> in;
    if (input) in = *devices::find_device("WASAPI", *input);
    std::optional<streams::CaptureRequest> capture;
    if (listen) capture = streams::CaptureRequest{recorder::new_capture_producer(), *listen};
    auto made = renderer::create_renderer(std::make_unique<renderer::RenderProject>(), {});
    auto metrics = made->first.metrics;
    return {streams::build_streams(*out, in, 48000, streams::renderer_source(std::move(made->second)),
                                   std::move(capture), metrics),
            metrics};
}

// Trouble with the output refuses the whole build. A missing input side or channel only costs the
// input and leaves a log line, but an input in an unsupported format refuses the build as well.
TEST(DeviceStreams, BuildRefusalsAndLostInput) {
    ScopedHost host(kDevices);
    testing_support::TempDir logs;
    // The log is read back at the end, so the variables that steer it are set before the first
    // build: LOCALAPPDATA leads into the temporary folder.
    testing_support::ScopedEnv env;
    env.set("LOCALAPPDATA", logs.path().string());
    env.unset("CORVANE_NO_JOURNAL");

    const struct {
        std::string_view output;
        std::optional<streams::InputChannels> listen;
        std::string error;  // empty: built
        bool input;
    } cases[] = {
        {"Studio", streams::InputChannels{0, 1}, "", true},
        {"Studio", streams::InputChannels{2, std::nullopt}, "", false},  // input 3 on a 2-channel device
        {"Speakers", streams::InputChannels{0, 1}, "", false},           // a render endpoint has no input
        {"Studio", std::nullopt, "", false},
        {"Mono", std::nullopt, "output device needs at least two channels", false},
        {"Deep", std::nullopt, "unsupported sample format i24", false},
        {"Deep In", streams::InputChannels{0, 1}, "unsupported sample format i24", false},
        {"Held", std::nullopt,
         "stream: " + std::string(sound::kind_text(sound::ErrorKind::DeviceBusy)) + std::string(devices::kBusyHint), false},
    };
    for (const auto& c : cases) {
        auto b = build(c.output, c.listen);
        if (!c.error.empty()) {
            ASSERT_FALSE(b.streams) << c.output;
            EXPECT_EQ(devices::format_device_error(b.streams.error()), c.error);
            continue;
        }
        ASSERT_TRUE(b.streams) << c.output << ": " << devices::format_device_error(b.streams.error());
        EXPECT_TRUE(b.streams->output);
        // A build that lost its input still succeeds; the null `input` pointer is how the caller
        // can tell.
        EXPECT_EQ(b.streams->input != nullptr, c.input) << c.output;
    }
    const std::string log = testing_support::read_all(logs.path() / "Corvane" / "device.log");
    EXPECT_NE(log.find("Studio: capture needs at least two input channels; playing without input"), std::string::npos);
    EXPECT_NE(log.find("Speakers: no input (stream: Device does not support input); playing without input"),
              std::string::npos)
        << log;
    // Null stands for no streams at all, and both calls report success for it, so callers need no
    // check of their own.
    EXPECT_TRUE(streams::play_streams(nullptr));
    EXPECT_TRUE(streams::pause_streams(nullptr));
}

TEST(DeviceStreams, StreamsRunAndCountErrors) {
    ScopedHost host(kDevices);
    auto b = build("Studio", streams::InputChannels{0, 1});
    ASSERT_TRUE(b.streams);
    auto& s = *b.streams;
    EXPECT_EQ(s.output_frames->load(), 0u);  // built, not started
    ASSERT_TRUE(streams::play_streams(&s));
    // The callbacks run outside this thread, so the test polls. The deadline turns a stream that
    // never starts into failed expectations instead of a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((s.output_frames->load() < 2048 || s.capture_position->load() < 2048) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(s.output_frames->load(), 2048u);
    EXPECT_GE(s.capture_position->load(), 2048u);
    // The count moves by whole device blocks, which are 512 frames here although the script names
    // no buffer size.
    EXPECT_EQ(s.output_frames->load() % 512, 0u);

    // The result of 2 is the number of streams that got the error: the output and the input of the
    // same device. `stream_errors` counts both.
    EXPECT_EQ(host.host().report_stream_error("studio", {sound::ErrorKind::Xrun, std::nullopt}), 2u);
    EXPECT_EQ(s.stream_errors->load(), 2u);
    EXPECT_EQ(b.metrics->xruns.load(), 1u);  // the output's error only
    const auto at_error = s.output_frames->load();
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s.output_frames->load() < at_error + 1024 && std::chrono::steady_clock::now() < later)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(s.output_frames->load(), at_error + 1024);  // errors never stop a stream
    ASSERT_TRUE(streams::pause_streams(&s));
    // Read only after the pause has returned. A 512-frame block at 48000 Hz lasts about 10.7 ms,
    // so the 40 ms wait leaves room for three more callbacks if the stream were still running.
    const auto held = s.output_frames->load();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(s.output_frames->load(), held);
}

}  // namespace
