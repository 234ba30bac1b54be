// A tone played on a virtual device with a loopback, recorded through the
// capture thread into a capture file and written as a take of a song.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "adapters/device/devices.hpp"
#include "adapters/device/streams.hpp"
#include "adapters/device/tests/device_test_support.hpp"
#include "adapters/history_journal.hpp"
#include "adapters/wav.hpp"
#include "application/service/capture/handle.hpp"
#include "application/session_take/session_take.hpp"
#include "json/text_reader.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kRate = 48000;
// Delay of the virtual loopback in frames. The same value is later given as the latency, so that
// recorded frames line up with the frames that were played.
constexpr std::uint64_t kLoopback = 300;
// Half a second of silence at 48000 comes before the tone.
constexpr std::int64_t kToneStart = 24000;

// The phase counts from kToneStart, so the tone begins at zero without a jump. As a pure function
// of the frame number, it serves both to play the signal and to check the recording.
float tone_at(std::int64_t frame) {
    if (frame < kToneStart) return 0.0f;
    return 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(frame - kToneStart) / kRate));
}

// Plays tone_at from a position shared with the test, which watches it to learn how far playback
// has come. It is atomic because rendering and the test run on different threads.
class ToneSource final : public streams::BlockSource {
public:
    explicit ToneSource(std::shared_ptr<std::atomic<std::int64_t>> position) : position_(std::move(position)) {}
    void render(float* out, std::size_t samples) noexcept override {
        std::int64_t p = position_->load();
        // Two samples make one stereo frame, and both channels get the same value.
        for (std::size_t i = 0; i + 1 < samples; i += 2, ++p) out[i] = out[i + 1] = tone_at(p);
        position_->store(p);
    }
    std::int64_t play_position() const noexcept override { return position_->load(); }

private:
    std::shared_ptr<std::atomic<std::int64_t>> position_;
};

TEST(CaptureService, LoopbackToneBecomesATakeInPlace) {
    virtual_sound::DeviceScript loop = device_test::duplex("Loop", "loop");
    loop.output = device_test::dir(2, "f32", 256);
    loop.input = device_test::dir(2, "f32", 256);
    loop.loopback_frames = kLoopback;
    virtual_sound::Script script;
    script.wasapi.push_back(loop);
    device_test::ScopedHost host(script);

    auto device = devices::find_device("WASAPI", "Loop");
    ASSERT_TRUE(device);
    // The recorder comes in two halves: the producer goes to the input stream and the recorder to
    // the capture thread.
    auto made = recorder::new_recorder();
    auto position = std::make_shared<std::atomic<std::int64_t>>(0);
    auto built = streams::build_streams(*device, std::nullopt, kRate, std::make_unique<ToneSource>(position),
                                        streams::CaptureRequest{std::move(made.producer), {0, 1}}, nullptr);
    ASSERT_TRUE(built) << devices::format_device_error(built.error());
    auto handle = capture::spawn_capture_threads(std::move(made.recorder), built->output_offset, kRate,
                                                 capture::kPollInterval);
    ASSERT_TRUE(streams::play_streams(&*built));
    while (position->load() < 4800) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Playback has passed 4800 frames by now, so the pass starts on a running stream. The returned
    // frame is where its first recorded frame sits in the session, and everything below is
    // measured from it.
    const std::int64_t first = capture::start_capture_pass(*handle, capture::InputChannels::stereo(0, 1), kRate, 0,
                                                           kLoopback, {});
    while (position->load() < first + 48000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Playback is now at least 48000 frames past first, well beyond kToneStart, so the pass holds
    // part of the tone and not just silence.
    testing_support::TempDir dir;
    const fs::path song = dir.path() / "Song";
    fs::create_directories(song / "studio");
    // The session needs the track "Voix", which the take is addressed to by name.
    testing_support::write_text(song / "studio/session.json", R"({"bpm":120,"tracks":[{"name":"Voix"}]})");
    auto pass = capture::run_capture_pass(*handle, song / "studio/.engine_cache/takes",
                                          {capture::InputChannels::stereo(0, 1)}, kRate, first, 1);
    ASSERT_TRUE(streams::pause_streams(&*built));
    capture::shutdown(*handle);
    // Checked only after the stream is paused and the thread shut down, because a failing ASSERT
    // leaves the test at once.
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(pass->dropped_frames, 0u);
    // About 48000 frames are expected; the lower bound leaves room for audio still on its way when
    // the pass ended.
    ASSERT_GT(pass->frames, 40000u);

    session_take::Pass p;
    p.request.studio = (song / "studio").string();
    p.request.track = "Voix";
    p.request.levels = {"quiet", "clipped", "hot", "ok"};
    p.request.latency_frames = static_cast<std::int64_t>(kLoopback);
    // The capture file is placed at the session frame where its recording began.
    std::vector<control::SessionTakeFile> files = {{"Voix", pass->files[0], first}};
    auto takes = session_take::write_session_takes(p, files, first, static_cast<std::int64_t>(pass->frames),
                                                   tempo::constant_tempo_map(120, 4), std::nullopt, kRate);
    ASSERT_TRUE(takes) << takes.error();
    ASSERT_EQ(takes->takes.size(), 1u);
    const fs::path take_file = song / "studio/pistes/Voix/prise_01.wav";
    ASSERT_TRUE(fs::exists(take_file));
    EXPECT_EQ(history_journal::load(song / "studio")->undo.size(), 1u);
    auto doc = *json::parse(testing_support::read_all(song / "studio/session.json"));
    const auto& track = doc.get("tracks")->as_array()[0];
    EXPECT_EQ(track.get("takes")->as_array().size(), 1u);
    // The clip position is in seconds: a first frame of 4800 would give 0.1.
    EXPECT_DOUBLE_EQ(track.get("clips")->as_array()[0].get("position_s")->number().as_double(),
                     static_cast<double>(first) / kRate);

    // Frame i of the take plays at session frame first + i: it holds what was
    // played there (24-bit precision).
    auto w = wav::read_wav_f32(take_file);
    ASSERT_TRUE(w);
    const auto& got = *w->samples;
    std::size_t compared = 0;
    // Steps by 97 frames to spread the checks over the take, and compares the left channel only.
    for (std::size_t i = 0; 2 * i + 1 < got.size(); i += 97) {
        const std::int64_t session = first + static_cast<std::int64_t>(i);
        if (session < 0) continue;
        ASSERT_NEAR(got[2 * i], tone_at(session), 1e-5) << "frame " << i << " session " << session;
        ++compared;
    }
    // Keeps the loop from passing with hardly any comparison: 40001 frames in steps of 97 give 413
    // of them.
    EXPECT_GT(compared, 400u);
}

}  // namespace
