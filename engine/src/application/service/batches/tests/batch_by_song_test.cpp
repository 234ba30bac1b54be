// Batch recording by song: the loose body's refusals, in the order of their
// checks, before anything is armed or played; the channel lists and capture
// input specs.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "adapters/device/tests/device_test_support.hpp"
#include "adapters/wav.hpp"
#include "application/service/batches/batch_by_song.hpp"
#include "application/service/transport/operations.hpp"
#include "application/service/transport/transport_state.hpp"
#include "application/service/transport/song_pass.hpp"
#include "application/service/transport/tests/transport_fixture.hpp"
#include "json/text_reader.hpp"

namespace {

namespace fs = std::filesystem;
using transport_test::Engine;

// Dereferences the parse result unchecked, so the texts passed in must be valid JSON.
json::Value body(std::string_view text) { return *json::parse(text); }

// Demo: Voix on the pair 1+2, Basse on input 2, Guitare on input 3, a bus
// and an instrument track.
struct Song {
    // Must stay above `studio`, which is built from it: members are initialised in the order they
    // are declared.
    testing_support::TempDir root;
    fs::path studio = root.path() / "Demo" / "studio";
    Song() {
        fs::create_directories(studio);
        // The inputs are chosen to collide: the right side of Voix and the mono Basse both use
        // input 2, while Guitare on 3 is free of conflicts.
        testing_support::write_text(studio / "session.json", R"({"sr": 48000, "bpm": 120, "tracks": [
            {"name": "Voix", "kind": "audio", "channels": 2, "input": 1, "input_right": 2},
            {"name": "Basse", "kind": "audio", "channels": 1, "input": 2},
            {"name": "Guitare", "kind": "audio", "channels": 1, "input": 3},
            {"name": "Bus", "kind": "bus"},
            {"name": "Piano", "kind": "instrument"}]})");
    }
};

// Each body passes the checks before the one it is meant to fail, so the expected messages pin the
// order of the checks as well as their wording.
TEST(BatchBySong, RefusesInTheOrderOfItsChecks) {
    Engine e;
    Song song;
    // Builds the names t0 to t16, all different and none in the song. The count must therefore be
    // refused before the tracks are looked up.
    std::string seventeen = R"({"song": "Demo", "tracks": [)";
    for (int i = 0; i < 17; ++i) seventeen += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    seventeen += "]}";
    struct Case {
        std::string body;
        std::string message;
    };
    // Some rows fail two checks on purpose. "Voix", "Basse", "Voix" also share input 2, yet the
    // repeated name must be reported; the song ".." comes without a track, yet the name must be
    // reported.
    const Case cases[] = {
        {R"({"track": "Voix"})", "session.invalid_name"},
        {R"({"song": 3, "track": "Voix"})", "session.invalid_name"},
        {R"({"song": ".."})", R"(session.invalid_name Object {"what": String("song"), "name": String("..")})"},
        {R"({"song": "Demo", "track": "Voix", "takes": 0})", "transport.takes_min"},
        {R"({"song": "Demo"})", "transport.armed_track_count"},
        {R"({"song": "Demo", "tracks": []})", "transport.armed_track_count"},
        {R"({"song": "Demo", "tracks": [1, 2]})", "transport.armed_track_count"},
        {R"({"song": "Demo", "tracks": "Voix"})", "transport.armed_track_count"},
        {seventeen, "transport.armed_track_count"},
        {R"({"song": "Demo", "tracks": ["Voix", "Basse", "Voix"]})", "transport.armed_tracks_distinct"},
        {R"({"song": "Demo", "tracks": ["Voix", "Nope"]})", "session.track_unknown track=Nope"},
        {R"({"song": "Demo", "tracks": ["Guitare", "Bus"]})", "track.bus_no_record"},
        {R"({"song": "Demo", "tracks": ["Voix", "Basse"]})",
         "transport.armed_input_conflict input=2 first=Voix second=Basse"},
        {R"({"song": "Demo", "track": "Bus"})", "track.bus_no_record"},
    };
    // One engine and one song serve all the rows, so a refusal that left playback running or a
    // cache folder behind would be noticed here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = by_song_transport::batch_by_song(e.shared(), song.root.path(), body(c.body));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), service::ServiceError::Kind::InvalidRequest);
        EXPECT_EQ(r.error().to_message(), c.message);
        EXPECT_FALSE(e.runtime_playing());
        // Refusals must come before the take folder is made, so the studio stays as it was.
        EXPECT_FALSE(fs::exists(song.studio / ".engine_cache"));
    }
}

TEST(BatchBySong, BarsThatThePassPlanningRefusesEndTheBatch) {
    Engine e;
    Song song;
    // The multi-track form without end bar, and the single form without
    // punch-out, plan an empty passage: the planning's own refusal.
    const auto planned = song_pass::plan_passage(e.service(), 1.0, 0.0, 0.0);
    // This refusal supplies the expected kind below, so the test follows the planning and does not
    // name a kind of its own.
    ASSERT_FALSE(planned);
    for (const char* text : {R"({"song": "Demo", "tracks": ["Guitare", "Piano"]})",
                             R"({"song": "Demo", "track": "Guitare", "start_bar": 3, "punch_in": 5})"}) {
        SCOPED_TRACE(text);
        auto r = by_song_transport::batch_by_song(e.shared(), song.root.path(), body(text));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), planned.error().kind());
        EXPECT_FALSE(e.runtime_playing());
    }
    // The single-track form adds an unknown track to the session first.
    auto r = by_song_transport::batch_by_song(e.shared(), song.root.path(),
                                              body(R"({"song": "Demo", "track": "Nouvelle", "input": 0})"));
    // Refused for the same empty passage, since the body has no punch-out. The track must be in
    // session.json all the same, because it is added before the bars are planned.
    ASSERT_FALSE(r);
    EXPECT_NE(testing_support::read_all(song.studio / "session.json").find("Nouvelle"), std::string::npos);
}

// Two readings of the same labels: parse_channel_list keeps channels counted from 1, while
// parse_capture_inputs turns them into inputs counted from 0.
TEST(BatchBySong, ChannelListsAndCaptureInputs) {
    struct Case {
        const char* label;
        std::vector<std::uint64_t> channels;
    } cases[] = {{"stereo", {1, 2}}, {"3", {3}}, {"3+4", {3, 4}}, {"x+5+", {5}}, {"", {}}, {"-1+2", {2}}};
    // Parts that are not plain positive numbers are dropped without an error: "x+5+" leaves 5,
    // "-1+2" leaves 2 and an empty label gives an empty list.
    for (const auto& c : cases) EXPECT_EQ(by_song_transport::parse_channel_list(c.label), c.channels) << c.label;
    auto parsed = by_song_transport::parse_capture_inputs({"stereo", "3", "5+6"});
    ASSERT_TRUE(parsed) << parsed.error().to_message();
    // The shift by one shows here: "3" becomes mono input 2, and "5+6" the pair 4 and 5.
    EXPECT_EQ(*parsed, (std::vector<capture::InputChannels>{capture::InputChannels::stereo(0, 1),
                                                             capture::InputChannels::mono(2),
                                                             capture::InputChannels::stereo(4, 5)}));
    // One bad spec fails the whole list, even after a good one, and the message is the one
    // routes::parse_input_channels gives for it.
    auto bad = by_song_transport::parse_capture_inputs({"stereo", "nope"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), service::ServiceError::Kind::InvalidRequest);
    EXPECT_EQ(bad.error().to_message(), routes::parse_input_channels("nope").error());
}

// Runs a whole batch against a scripted device that feeds its output back to its input, then
// checks the response, the session on disk and the transport state.
TEST(BatchBySong, TwoTakesOnALoopbackDeviceAreWrittenIntoTheSong) {
    virtual_sound::DeviceScript loop = device_test::duplex("Loop", "loop");
    loop.output = device_test::dir(2, "f32", 256);
    loop.input = device_test::dir(2, "f32", 256);
    loop.loopback_frames = 480;
    virtual_sound::Script script;
    script.wasapi.push_back(loop);
    // Declared before the engine so that the scripted devices exist when the backend is opened,
    // and outlive the engine when the test ends.
    device_test::ScopedHost host(script);
    Engine e;
    {
        auto rt = service::open_named_backend(service::RuntimeSeed{}, service::NamedChoice{"WASAPI", "Loop", std::nullopt},
                                              e.service().retired_sender());
        ASSERT_TRUE(rt) << rt.error().to_message();
        // Declared before the lock on purpose. Locals are destroyed in reverse order, so the lock
        // is released first and the old runtime is torn down after it, not under it.
        std::optional<service::EngineRuntime> old;
        auto st = service::lock_service(e.service());
        old = std::move(st->runtime);
        st->runtime = std::move(*rt);
        // Taken from the runtime just installed, so the service's choice names the device that is
        // really open.
        st->choice = st->runtime->choice;
    }
    testing_support::TempDir root;
    const fs::path studio = root.path() / "Demo" / "studio";
    fs::create_directories(studio / "sources");
    // Six seconds of a constant 0.3 at 48000 Hz. That outlasts the passage, which ends at frame
    // 120000 or 2.5 s, so the input has signal throughout the takes.
    ASSERT_TRUE(wav::write_wav_24bit(studio / "sources/src.wav", std::vector<float>(6 * 48000, 0.3f), 1, 48000));
    testing_support::write_text(studio / "session.json", R"({"sr": 48000, "bpm": 120, "tracks": [
        {"name": "Source", "kind": "audio", "channels": 1, "takes": [{"file": "sources/src.wav"}],
         "clips": [{"take": 0, "position_s": 0.0, "start_s": 0.0, "duration_s": 6.0}]},
        {"name": "Voix", "kind": "audio", "channels": 1, "input": 1}]})");
    // Playback from bar 1.5, the takes from bar 2 to bar 2.25 (96000..120000).
    auto r = by_song_transport::batch_by_song(
        e.shared(), root.path(),
        body(R"({"song": "Demo", "tracks": ["Voix"], "start_bar": 2, "end_bar": 2.25, "count_in_bars": 0.5,
                 "takes": 2})"));
    ASSERT_TRUE(r) << r.error().to_message();
    // At 120 bpm a bar lasts 2 s here, or 96000 frames. The count-in of half a bar puts the start
    // 48000 frames before the recording: 96000 - 48000 = 48000.
    EXPECT_EQ(r->plan.start, 48000);
    EXPECT_EQ(r->plan.record_start, 96000);
    EXPECT_EQ(r->plan.end, 120000);
    ASSERT_EQ(r->takes.size(), 2u);
    // One armed track gives one file per take.
    for (const auto& t : r->takes) ASSERT_EQ(t.files.size(), 1u);
    EXPECT_TRUE(r->instruments.empty());
    ASSERT_TRUE(r->written);
    EXPECT_EQ(r->written->takes.size(), 2u);
    // Read back from disk, so the check covers what was saved in the song and not only what the
    // response claims.
    const auto doc = *json::parse(testing_support::read_all(studio / "session.json"));
    const json::Value* voix = nullptr;
    for (const auto& t : doc.get("tracks")->as_array())
        if (t.get("name")->as_string() == "Voix") voix = &t;
    ASSERT_NE(voix, nullptr);
    ASSERT_NE(voix->get("takes"), nullptr);
    EXPECT_EQ(voix->get("takes")->as_array().size(), 2u);
    // The view keeps the song, the armed track and the written takes after the batch, while the
    // running take and the playback must be over.
    const auto view = transport_state::transport_snapshot(e.service());
    EXPECT_EQ(view.song, "Demo");
    EXPECT_EQ(view.armed_track, "Voix");
    EXPECT_EQ(view.written_takes.size(), 2u);
    EXPECT_FALSE(service::lock_service(e.service())->take_start);
    EXPECT_FALSE(e.runtime_playing());
}

// A song whose Source track plays clicks at 6000 and 30000, on a device with
// `block` frames per buffer whose output comes straight back in.
struct ClickSong {
    // Both clicks lie inside the recorded passage of 0 to 48000 frames, at 0.125 s and 0.625 s, so
    // a full take should hold both.
    static constexpr std::int64_t kClicks[] = {6000, 30000};
    testing_support::TempDir root;
    fs::path studio = root.path() / "Demo" / "studio";
    explicit ClickSong() {
        fs::create_directories(studio / "sources");
        // Two seconds of silence in which each click is a single sample of 0.8, which makes its
        // place exact to the frame.
        std::vector<float> clicks(2 * 48000, 0.0f);
        for (std::int64_t c : kClicks) clicks[static_cast<std::size_t>(c)] = 0.8f;
        // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(wav::write_wav_24bit(studio / "sources/click.wav", clicks, 1, 48000));
        testing_support::write_text(studio / "session.json", R"({"sr": 48000, "bpm": 120, "tracks": [
            {"name": "Source", "kind": "audio", "channels": 1, "takes": [{"file": "sources/click.wav"}],
             "clips": [{"take": 0, "position_s": 0.0, "start_s": 0.0, "duration_s": 2.0}]},
            {"name": "Voix", "kind": "audio", "channels": 1, "input": 1}]})");
    }
    // Song frames where the Voix clips play a click back, one list per clip.
    std::vector<std::vector<std::int64_t>> heard() const {
        const auto doc = *json::parse(testing_support::read_all(studio / "session.json"));
        std::vector<std::vector<std::int64_t>> out;
        for (const auto& t : doc.get("tracks")->as_array()) {
            // Skips the source and a Voix that has no clips yet; the caller sees the latter as an
            // empty result.
            if (t.get("name")->as_string() != "Voix" || !t.get("clips")) continue;
            for (const auto& c : t.get("clips")->as_array()) {
                // The session counts takes from 0, so the clip's number indexes the list directly.
                const auto& take = t.get("takes")->as_array().at(static_cast<std::size_t>(c.get("take")->number().as_double()));
                const auto wav = wav::read_wav_f32(studio / take.get("file")->as_string());
                EXPECT_TRUE(wav);
                if (!wav) continue;
                // Seconds are rounded back to frames, not truncated, so a value stored just under
                // a whole frame does not land one frame early.
                const auto position = std::llround(c.get("position_s")->number().as_double() * 48000);
                const auto start = std::llround(c.get("start_s")->number().as_double() * 48000);
                const auto length = std::llround(c.get("duration_s")->number().as_double() * 48000);
                const auto& s = *wav->samples;
                std::vector<std::int64_t> onsets;
                // Looks at the first channel only and turns file frames into song frames: with
                // position 0 and start 480, a peak at file frame 6480 is reported as 6000. Peaks
                // within 100 frames of the last onset count as the same click. The size check
                // stops at the end of a file shorter than its clip.
                for (std::int64_t f = start; f < start + length && f < static_cast<std::int64_t>(s.size() / wav->channels); ++f)
                    if (std::abs(s[static_cast<std::size_t>(f) * wav->channels]) > 0.3f &&
                        (onsets.empty() || position + f - start > onsets.back() + 100))
                        onsets.push_back(position + f - start);
                // A clip without a click still adds its empty list, so the caller can tell it from
                // a clip that was never written.
                out.push_back(onsets);
            }
        }
        return out;
    }
};

// Needs a ScopedHost with a device named "Loop" to be in place already. It returns void because
// ASSERT_TRUE leaves the function with a plain return.
void use_loopback(Engine& e) {
    auto rt = service::open_named_backend(service::RuntimeSeed{}, service::NamedChoice{"WASAPI", "Loop", std::nullopt},
                                          e.service().retired_sender());
    ASSERT_TRUE(rt) << rt.error().to_message();
    std::optional<service::EngineRuntime> old;
    auto st = service::lock_service(e.service());
    old = std::move(st->runtime);
    st->runtime = std::move(*rt);
    st->choice = st->runtime->choice;
}

// Records the clicks through the loopback and checks where the clips play them back. A position
// error that depends on the buffer size would show in one of the six runs, with fixed takes or
// with loop laps.
TEST(BatchBySong, TakesSitWhereTheyWerePlayedAtEveryBlockSize) {
    struct Case {
        std::uint32_t block;
        bool loop;
    };
    for (const Case c : {Case{128, false}, Case{512, false}, Case{1024, false}, Case{128, true}, Case{512, true},
                         Case{1024, true}}) {
        SCOPED_TRACE(std::to_string(c.block) + (c.loop ? " frames, loop laps" : " frames"));
        virtual_sound::DeviceScript loop = device_test::duplex("Loop", "loop");
        loop.output = device_test::dir(2, "f32", c.block);
        loop.input = device_test::dir(2, "f32", c.block);
        // No extra delay in the loop, so a click should come back at the very frame where the
        // source plays it.
        loop.loopback_frames = 0;
        virtual_sound::Script script;
        script.wasapi.push_back(loop);
        device_test::ScopedHost host(script);
        Engine e;
        use_loopback(e);
        ClickSong song;
        // From bar 1 without count-in: 0..48000, twice, or in laps until stopped.
        std::thread stopper;
        // A loop pass has no take count and goes on until it is stopped, while batch_by_song holds
        // this thread. A lap lasts 1 s, so stopping after 2600 ms leaves time for more than one.
        if (c.loop)
            stopper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2600));
                operations::stop_transport(e.service());
            });
        auto r = by_song_transport::batch_by_song(
            e.shared(), song.root.path(),
            body(c.loop ? R"({"song": "Demo", "tracks": ["Voix"], "start_bar": 1, "end_bar": 1.5, "loop": true})"
                        : R"({"song": "Demo", "tracks": ["Voix"], "start_bar": 1, "end_bar": 1.5, "takes": 2})"));
        // Joined before the assertion below: a failing ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the whole program.
        if (stopper.joinable()) stopper.join();
        ASSERT_TRUE(r) << r.error().to_message();
        const auto heard = song.heard();
        ASSERT_FALSE(heard.empty());
        // Every clip must hold at least one click, so a silent or wrongly cut take fails even when
        // the others are right.
        for (const auto& onsets : heard) {
            ASSERT_FALSE(onsets.empty());
            for (std::int64_t at : onsets) {
                // One frame of tolerance either way: 6001 passes and 6002 fails.
                const bool near = std::abs(at - ClickSong::kClicks[0]) <= 1 || std::abs(at - ClickSong::kClicks[1]) <= 1;
                EXPECT_TRUE(near) << "a click heard at " << at;
            }
        }
    }
}

}  // namespace
