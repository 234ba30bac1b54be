// End to end on a virtual device whose output loops back into its input:
// the latency is calibrated, then a song pass with one bar of count-in plays
// a clip and records it; when playback ends the take sits in the song at
// its bar, lined up with the clip.

#include <gtest/gtest.h>

#include <cmath>

#include "adapters/device/tests/device_test_support.hpp"
#include "adapters/history_journal.hpp"
#include "adapters/wav.hpp"
#include "application/service/transport/operations.hpp"
#include "application/service/transport/song_addressing.hpp"
#include "application/service/transport/song_pass.hpp"
#include "application/service/transport/tests/transport_fixture.hpp"
#include "application/service/transport/transport_state.hpp"
#include "json/text_reader.hpp"

namespace {

namespace fs = std::filesystem;
using transport_test::Engine;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kLoopback = 480;
constexpr std::int64_t kBar = 96000;  // 120 BPM in 4/4

// A noise burst with a slow envelope: every lag but the true one correlates poorly.
std::vector<float> source_signal(std::size_t frames) {
    std::vector<float> s(frames);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < frames; ++i) {
        x = x * 1664525u + 1013904223u;
        const float noise = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
        s[i] = 0.3f * noise * static_cast<float>(0.6 + 0.4 * std::sin(static_cast<double>(i) * 1e-4));
    }
    return s;
}

// Moves the service onto the named device; the NullBackend runtime goes after the lock.
void use_device(Engine& e, const std::string& name) {
    service::RuntimeSeed seed;
    auto rt = service::open_named_backend(std::move(seed), service::NamedChoice{"WASAPI", name, std::nullopt},
                                          e.service().retired_sender());
    ASSERT_TRUE(rt) << rt.error().to_message();
    std::optional<service::EngineRuntime> old;
    {
        auto st = service::lock_service(e.service());
        old = std::move(st->runtime);
        st->runtime = std::move(*rt);
        st->choice = st->runtime->choice;
    }
}

TEST(SongPass, CountInPassOnALoopbackDeviceWritesItsTakeAtItsBar) {
    virtual_sound::DeviceScript loop = device_test::duplex("Loop", "loop");
    loop.output = device_test::dir(2, "f32", 256);
    loop.input = device_test::dir(2, "f32", 256);
    loop.loopback_frames = kLoopback;
    virtual_sound::Script script;
    script.wasapi.push_back(loop);
    device_test::ScopedHost host(script);

    Engine e;
    use_device(e, "Loop");
    // While the measurement runs, plays and takes are refused.
    std::optional<service::ServiceResult<std::int64_t>> measured;
    std::thread calibration([&] { measured = operations::calibrate_latency(e.service()); });
    const bool seen = Engine::eventually([&] { return service::lock_service(e.service())->calibrating; });
    std::optional<service::ServiceResult<std::uint64_t>> play_during;
    std::optional<service::ServiceResult<std::int64_t>> record_during;
    if (seen) {
        play_during = operations::play(e.service(), control::PlayRequest{});
        record_during = operations::start_record(e.service(), capture::InputChannels::mono(0), std::nullopt);
    }
    calibration.join();
    ASSERT_TRUE(seen);
    ASSERT_FALSE(*play_during);
    ASSERT_FALSE(*record_during);
    for (const auto* refused : {&play_during->error(), &record_during->error()}) {
        EXPECT_EQ(refused->kind(), service::ServiceError::Kind::Device);
        EXPECT_EQ(refused->to_message(), "a latency calibration is running");
    }
    EXPECT_FALSE(service::lock_service(e.service())->calibrating);
    auto calibrated = *measured;
    ASSERT_TRUE(calibrated) << calibrated.error().to_message();
    EXPECT_EQ(*calibrated, static_cast<std::int64_t>(kLoopback));

    // The song: a source clip from 1 s (bar 1.5) and the armed track Voix.
    const fs::path studio = e.dir() / "Songs" / "Demo" / "studio";
    fs::create_directories(studio / "sources");
    const auto source = source_signal(6 * kRate);
    ASSERT_TRUE(wav::write_wav_24bit(studio / "sources/src.wav", source, 1, kRate));
    testing_support::write_text(studio / "session.json", R"({"bpm": 120, "sample_rate": 48000, "tracks": [
        {"name": "Source", "kind": "audio", "channels": 1, "takes": [{"file": "sources/src.wav"}],
         "clips": [{"take": 0, "position_s": 1.0, "start_s": 0.0, "duration_s": 6.0}]},
        {"name": "Voix", "kind": "audio", "channels": 1}]})");
    const std::int64_t clip_start = kRate;  // frames

    auto cache = by_song_transport::take_cache_dir(studio);
    ASSERT_TRUE(cache);
    control::PassSessionRequest session =
        by_song_transport::new_pass_session_request(studio, "Voix", "free", *calibrated);
    session.calibrated = true;
    session.levels = {"quiet", "clipped", "hot", "ok"};
    control::SongPassRequest request;
    request.studio = studio.string();
    request.from_bar = 2;
    request.to_bar = 3;
    request.count_in_bars = 1;
    request.armed = control::ArmedPart{"Voix", false, false, true,
                                       control::PassCaptureRequest{"1", cache->string(), session}};
    auto pass = song_pass::start_song_pass(e.shared(), request);
    ASSERT_TRUE(pass) << pass.error().to_message();
    EXPECT_EQ(pass->start, kBar * 0);
    EXPECT_EQ(pass->record_start, kBar);
    EXPECT_EQ(pass->end, 2 * kBar);
    EXPECT_FALSE(pass->instrument);

    const auto view = transport_state::transport_snapshot(e.service());
    EXPECT_EQ(view.song, "Demo");
    EXPECT_EQ(view.armed_track, "Voix");
    EXPECT_EQ(view.count_in_bars, 1.0);
    EXPECT_EQ(view.audible_tracks, std::vector<std::string>{"Source"});

    // The play ends by itself at the pass's end; the stop finishes the pass.
    ASSERT_TRUE(Engine::eventually([&] { return e.position() >= 2 * kBar; }) ||
                Engine::eventually([&] { return !e.runtime_playing(); }));
    ASSERT_TRUE(Engine::eventually([&] { return !e.runtime_playing(); }));
    operations::stop_transport(e.service());

    auto finished = transport_state::finished_pass(e.service());
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->pass_id, pass->pass_id);
    EXPECT_FALSE(finished->error) << *finished->error;
    ASSERT_TRUE(finished->take);
    ASSERT_TRUE(finished->takes);
    ASSERT_EQ(finished->takes->size(), 1u);
    EXPECT_EQ((*finished->takes)[0].take, 1u);
    ASSERT_EQ(transport_state::transport_snapshot(e.service()).written_takes.size(), 1u);

    // The session holds the take at bar 2 (2 s), with one journal step.
    const auto doc = *json::parse(testing_support::read_all(studio / "session.json"));
    const json::Value* voix = nullptr;
    for (const auto& t : doc.get("tracks")->as_array()) {
        if (t.get("name")->as_string() == "Voix") voix = &t;
    }
    ASSERT_NE(voix, nullptr);
    ASSERT_EQ(voix->get("takes")->as_array().size(), 1u);
    const auto& clip = voix->get("clips")->as_array().at(0);
    EXPECT_DOUBLE_EQ(clip.get("position_s")->number().as_double(), 2.0);
    EXPECT_EQ(history_journal::load(studio)->undo.size(), 1u);

    // Frame i of the take was played at session frame 96000 + i: it holds the
    // source there, scaled by the pan law, within one frame of alignment.
    auto take = wav::read_wav_f32(studio / "pistes/Voix/prise_01.wav");
    ASSERT_TRUE(take) << take.error().display();
    const auto& got = *take->samples;
    const std::size_t ch = take->channels;
    ASSERT_GE(got.size() / ch, static_cast<std::size_t>(kBar / 2));
    auto expected = [&](std::int64_t take_frame) {
        const std::int64_t at = kBar + take_frame - clip_start;
        return at >= 0 && at < static_cast<std::int64_t>(source.size()) ? source[static_cast<std::size_t>(at)] : 0.0f;
    };
    int best_lag = 0;
    double best = -1;
    for (int lag = -20; lag <= 20; ++lag) {
        double dot = 0, ee = 0, gg = 0;
        for (std::int64_t i = 1000; i < 40000; ++i) {
            const double x = expected(i + lag), y = got[static_cast<std::size_t>(i) * ch];
            dot += x * y;
            ee += x * x;
            gg += y * y;
        }
        const double corr = dot / std::sqrt(ee * gg + 1e-30);
        if (corr > best) {
            best = corr;
            best_lag = lag;
        }
    }
    EXPECT_LE(std::abs(best_lag), 1) << "correlation " << best;
    EXPECT_GT(best, 0.99);
}

TEST(SongPass, PassTakesSitWhereTheyWerePlayedAtEveryBlockSize) {
    constexpr std::int64_t kClicks[] = {6000, 30000};
    for (const std::uint32_t block : {128u, 512u, 1024u}) {
        SCOPED_TRACE(std::to_string(block) + " frames");
        virtual_sound::DeviceScript loop = device_test::duplex("Loop", "loop");
        loop.output = device_test::dir(2, "f32", block);
        loop.input = device_test::dir(2, "f32", block);
        loop.loopback_frames = 0;
        virtual_sound::Script script;
        script.wasapi.push_back(loop);
        device_test::ScopedHost host(script);
        Engine e;
        use_device(e, "Loop");
        const fs::path studio = e.dir() / "Songs" / "Demo" / "studio";
        fs::create_directories(studio / "sources");
        std::vector<float> clicks(2 * kRate, 0.0f);
        for (std::int64_t c : kClicks) clicks[static_cast<std::size_t>(c)] = 0.8f;
        ASSERT_TRUE(wav::write_wav_24bit(studio / "sources/click.wav", clicks, 1, kRate));
        testing_support::write_text(studio / "session.json", R"({"bpm": 120, "sample_rate": 48000, "tracks": [
            {"name": "Source", "kind": "audio", "channels": 1, "takes": [{"file": "sources/click.wav"}],
             "clips": [{"take": 0, "position_s": 0.0, "start_s": 0.0, "duration_s": 2.0}]},
            {"name": "Voix", "kind": "audio", "channels": 1}]})");
        auto cache = by_song_transport::take_cache_dir(studio);
        ASSERT_TRUE(cache);
        control::PassSessionRequest session = by_song_transport::new_pass_session_request(studio, "Voix", "free", 0);
        control::SongPassRequest request;
        request.studio = studio.string();
        request.from_bar = 1;
        request.to_bar = 1.5;
        request.count_in_bars = 0;
        request.armed = control::ArmedPart{"Voix", false, false, true,
                                           control::PassCaptureRequest{"1", cache->string(), session}};
        auto pass = song_pass::start_song_pass(e.shared(), request);
        ASSERT_TRUE(pass) << pass.error().to_message();
        ASSERT_TRUE(Engine::eventually([&] { return !e.runtime_playing(); }));
        operations::stop_transport(e.service());
        auto finished = transport_state::finished_pass(e.service());
        ASSERT_TRUE(finished);
        EXPECT_FALSE(finished->error) << *finished->error;

        const auto doc = *json::parse(testing_support::read_all(studio / "session.json"));
        std::vector<std::int64_t> heard;
        for (const auto& t : doc.get("tracks")->as_array()) {
            if (t.get("name")->as_string() != "Voix" || !t.get("clips")) continue;
            for (const auto& c : t.get("clips")->as_array()) {
                const auto& take = t.get("takes")->as_array().at(static_cast<std::size_t>(c.get("take")->number().as_double()));
                const auto w = wav::read_wav_f32(studio / take.get("file")->as_string());
                ASSERT_TRUE(w);
                const auto position = std::llround(c.get("position_s")->number().as_double() * kRate);
                const auto start = std::llround(c.get("start_s")->number().as_double() * kRate);
                const auto frames = static_cast<std::int64_t>(w->samples->size() / w->channels);
                for (std::int64_t f = start; f < frames; ++f)
                    if (std::abs((*w->samples)[static_cast<std::size_t>(f) * w->channels]) > 0.3f &&
                        (heard.empty() || position + f - start > heard.back() + 100))
                        heard.push_back(position + f - start);
            }
        }
        ASSERT_FALSE(heard.empty());
        for (std::int64_t at : heard)
            EXPECT_TRUE(std::abs(at - kClicks[0]) <= 1 || std::abs(at - kClicks[1]) <= 1) << "a click heard at " << at;
    }
}

}  // namespace
