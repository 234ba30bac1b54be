// The runtime on the NullBackend: the clock loops its output back into the
// recorder, and the seed's transport is restored.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "application/service/block_clock.hpp"
#include "application/service/engine_runtime.hpp"
#include "adapters/wav.hpp"
#include "testing/support.hpp"

namespace {

// Fills a stereo interleaved buffer from a fixed seed, so two runs of a test see the same samples.
// The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 and subtracting 0.5 puts
// the values in [-0.5, 0.5).
std::shared_ptr<renderer::AudioBuffer> noise(std::size_t frames) {
    auto b = std::make_shared<renderer::AudioBuffer>();
    b->channels = 2;
    b->samples.resize(2 * frames);
    std::uint32_t x = 777;
    for (float& s : b->samples) s = static_cast<float>((x = x * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
    return b;
}

// Builds a one-track project around a shared buffer: the runtime under test and the reference
// renderer read the same samples. The track gets a matching entry in instruments.
std::unique_ptr<renderer::RenderProject> project(const std::shared_ptr<renderer::AudioBuffer>& buffer) {
    auto p = std::make_unique<renderer::RenderProject>();
    renderer::RenderTrack t;
    t.id = 1;
    t.gain_db = -6;
    t.clips.push_back({buffer, 0});
    p->tracks.push_back(std::move(t));
    p->instruments.emplace_back();
    return p;
}

// The same project rendered block by block off any clock.
std::vector<float> rendered(const std::shared_ptr<renderer::AudioBuffer>& buffer, std::size_t blocks, std::size_t frames) {
    auto made = renderer::create_renderer(project(buffer), service::steady_block_clock());
    EXPECT_TRUE(made);
    // Queued before the first block is rendered, so the reference plays from its first frame.
    EXPECT_TRUE(renderer::commands::push_command_blocking(made->first, renderer::command::play()));
    // Two floats per frame, so block b starts at b * frames * 2.
    std::vector<float> out(blocks * frames * 2);
    for (std::size_t b = 0; b < blocks; ++b) renderer::mix::render_block(*made->second, out.data() + b * frames * 2, frames * 2);
    return out;
}

// A row of the loopback test: the delay in frames, which may be negative, and the number of input
// channels.
struct LoopCase {
    std::int64_t delay;
    std::uint64_t channels;
};

// The runtime's capture thread drains the recorder: a capture pass holds a
// stretch of the rendered output that ends the delay before the clock's.
TEST(EngineRuntime, NullClockFeedsTheRenderedOutputToTheCaptureThreadLate) {
    const auto buffer = noise(48000);
    // The negative delay has to behave like no delay. The four-channel row is recorded through its
    // first pair, the mono row through its single channel.
    const LoopCase cases[] = {{0, 2}, {700, 2}, {-50, 2}, {0, 4}, {300, 1}};
    for (const auto& c : cases) {
        testing_support::TempDir dir;
        service::RuntimeSeed seed;
        seed.project = project(buffer);
        seed.playing = true;
        service::NullChoice params{256, c.delay, c.channels, 48000};
        auto rt = service::build_null_runtime(std::move(seed), params, std::nullopt);
        ASSERT_TRUE(rt) << rt.error().to_message();
        EXPECT_TRUE(rt->on_null_backend());
        EXPECT_EQ(rt->block_frames, 256u);
        EXPECT_EQ(rt->host, "null");
        EXPECT_EQ(rt->input_id, "null");
        ASSERT_TRUE(rt->capture);
        // A one-channel input has no second channel to pair with, so that row takes channel 0
        // alone.
        const auto input = c.channels == 1 ? capture::InputChannels::mono(0) : capture::InputChannels::stereo(0, 1);
        // The clock is already running here, so the frame at which the take begins isn't known.
        // Only its end can be worked out, once the clock has stopped.
        capture::start_capture_pass(*rt->capture, input, 48000, 0, 0, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // The clock stops before its counter is read. A running clock would move the counter
        // between the reads below.
        rt->null_backend->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the capture thread drains the ring
        const auto frames = rt->null_backend->shared().frame_counter.load();
        // A delay of 700 gives a lag of 700, and -50 gives 0.
        const auto lag = static_cast<std::uint64_t>(std::max<std::int64_t>(c.delay, 0));
        // The subtractions below are unsigned and would wrap if fewer frames than the lag had been
        // played.
        ASSERT_GT(frames, lag + 256) << c.delay;
        EXPECT_EQ(capture::read_counter(*rt->capture), c.channels) << c.delay;
        // The recorder's position trails the clock by the lag: after 2560 frames with a delay of
        // 700 it stands at 1860.
        EXPECT_EQ(rt->recorder.published_position->load(), frames - lag);
        auto pass = capture::run_capture_pass(*rt->capture, dir.path(), {input}, 48000, 0, 1);
        ASSERT_TRUE(pass) << pass.error();
        auto take = wav::read_wav_f32(pass->files.front());
        ASSERT_TRUE(take);
        const std::size_t ch = take->channels;
        ASSERT_EQ(ch, c.channels == 1 ? 1u : 2u);
        const std::size_t take_frames = take->samples->size() / ch;
        ASSERT_GT(take_frames, 0u);
        ASSERT_LE(take_frames, frames - lag);
        // Counts back from the end of the recorded stretch. With 2560 frames, a lag of 700 and a
        // take of 1000 frames, the take begins at output frame 860.
        const std::size_t start = frames - lag - take_frames;
        // The reference covers the same number of 256-frame blocks as the clock played, starting
        // at frame 0.
        const auto want = rendered(buffer, frames / 256, 256);
        for (std::size_t i = 0; i < take_frames; ++i) {
            for (std::size_t k = 0; k < ch; ++k) {
                // Compared bit for bit, since both sides run the same renderer on the same input.
                // The reference has two channels throughout, so a mono take is held against its
                // left channel.
                ASSERT_EQ((*take->samples)[i * ch + k], want[(start + i) * 2 + k]) << "delay " << c.delay << " at " << i;
            }
        }
    }
}

TEST(EngineRuntime, SpreadChannels) {
    const std::vector<float> stereo{0.8f, -0.4f, 0.2f, 0.6f, 0.9f};  // odd trailing sample
    struct Case {
        std::size_t channels;
        std::vector<float> want;
    };
    const Case cases[] = {
        {0, {0.8f, 0.2f}},
        {1, {0.8f, 0.2f}},
        {2, {0.8f, -0.4f, 0.2f, 0.6f}},
        {3, {0.8f, -0.4f, 0.4f, 0.2f, 0.6f, 0.1f}},
        {4, {0.8f, -0.4f, 0.4f, -0.2f, 0.2f, 0.6f, 0.1f, 0.3f}},
        {6, {0.8f, -0.4f, 0.4f, -0.2f, 0.8f / 3, -0.4f / 3, 0.2f, 0.6f, 0.1f, 0.3f, 0.2f / 3, 0.2f}},
    };
    // The length passed is in samples, not frames: five samples make two whole frames, and the 0.9
    // left over appears in no result.
    for (const auto& c : cases) EXPECT_EQ(null_backend::spread_channels(stereo.data(), stereo.size(), c.channels), c.want) << c.channels;
}

// Builds a runtime from a seed with a position and a loop region, once playing and once stopped,
// and checks that both survive the start.
TEST(EngineRuntime, SeedRestoresTheTransport) {
    const auto buffer = noise(48000);
    for (bool playing : {true, false}) {
        service::RuntimeSeed seed;
        seed.project = project(buffer);
        seed.playing = playing;
        seed.position = 4800;
        seed.loop_region = std::pair<std::int64_t, std::int64_t>{4800, 9600};
        auto rt = service::build_null_runtime(std::move(seed), service::engine_null_choice(), std::nullopt);
        ASSERT_TRUE(rt);
        // The loop is 4800 frames, 100 ms at 48 kHz, so 150 ms is long enough to pass its end.
        // Without the loop the position would be near 4800 + 7200 = 12000.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto pos = rt->renderer.transport->position.load();
        const bool plays = rt->renderer.transport->playing.load();
        rt->null_backend->stop();
        EXPECT_EQ(plays, playing);
        if (playing) {
            // Looping inside the restored region.
            EXPECT_GE(pos, 4800u);
            // The loop's end is exclusive.
            EXPECT_LT(pos, 9600u);
        } else {
            // The clock runs in this case too, but a stopped transport must not move.
            EXPECT_EQ(pos, 4800u);
        }
    }
}

// 129 tracks are one more than the limit. The build has to answer with a project error that names
// both numbers, not with a runtime.
TEST(EngineRuntime, TooManyTracksIsAProjectError) {
    auto p = std::make_unique<renderer::RenderProject>();
    for (std::uint32_t t = 1; t <= 129; ++t) {
        renderer::RenderTrack track;
        track.id = t;
        p->tracks.push_back(std::move(track));
        p->instruments.emplace_back();
    }
    service::RuntimeSeed seed;
    seed.project = std::move(p);
    auto rt = service::build_null_runtime(std::move(seed), service::engine_null_choice(), std::nullopt);
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().kind(), service::ServiceError::Kind::Project);
    EXPECT_EQ(rt.error().to_message(), "129 tracks exceed the maximum of 128");
}

// Filling the list to one below the limit leaves room for one of the three events. The first one,
// at position 0, is kept, and the two after it are counted as dropped.
TEST(EngineRuntime, MidiDrainKeepsAtMostTheLimit) {
    service::RuntimeSeed seed;
    auto rt = service::build_null_runtime(std::move(seed), service::engine_null_choice(), std::nullopt);
    ASSERT_TRUE(rt);
    rt->midi_events.resize(service::kMaxMidiEvents - 1);
    auto& ring = rt->renderer.midi.shared->ring;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ring.push(midi_capture::CaptureEvent{static_cast<std::uint64_t>(i), 1, 60, 100, true}));
    service::drain_midi_capture(*rt);
    EXPECT_EQ(rt->midi_events.size(), service::kMaxMidiEvents);
    EXPECT_EQ(rt->midi_events.back().position, 0u);
    EXPECT_EQ(rt->midi_dropped->load(), 2u);
}

}  // namespace
