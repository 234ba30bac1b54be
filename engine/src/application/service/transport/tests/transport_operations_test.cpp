// The transport and live-mix operations on a real NullBackend runtime: what
// they refuse, what they keep in the service state and what the audio
// thread does with what they send (read back through its meters).

#include <gtest/gtest.h>

#include "application/service/engine_status.hpp"
#include "application/service/transport/operations.hpp"
#include "application/service/transport/tests/transport_fixture.hpp"
#include "application/service/transport/transport_state.hpp"

namespace {

using service::ServiceError;
using transport_test::Engine;
using Kind = service::ServiceError::Kind;

// Fields other than the start frame keep their defaults, so each test sees only the options it
// sets itself.
control::PlayRequest play_from(std::int64_t from) {
    control::PlayRequest r;
    r.from = from;
    return r;
}

// The second play starts with no stop in between. Its id must be exactly one above the first, and
// the armed pass in the state must already belong to it, not to the pass it replaced.
TEST(TransportOperations, PlayIsConfirmedAndEveryPlayLeavesAnArmedPass) {
    Engine e;
    auto first = operations::play(e.service(), play_from(48000));
    ASSERT_TRUE(first) << first.error().to_message();
    // Confirmed: the audio thread plays from the request's frame.
    EXPECT_TRUE(e.runtime_playing());
    // A lower bound, because the audio thread keeps moving between the confirmation and this read.
    EXPECT_GE(e.position(), 48000);
    auto second = operations::play(e.service(), play_from(0));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first + 1);
    {
        auto st = service::lock_service(e.service());
        ASSERT_TRUE(st->armed_pass);
        EXPECT_EQ(st->armed_pass->pass_id, *second);
        // Neither request carried a capture, so the pass has no session.
        EXPECT_FALSE(st->armed_pass->session);
        EXPECT_TRUE(st->playing);
        // The state keeps the frame the second request asked for, not the live position, which has
        // moved on by now.
        EXPECT_EQ(st->stored_position, 0);
    }
    // The absent options of the request are logged as None. The match stops before the rest of the
    // line, which is left open here.
    EXPECT_NE(e.trace().find("play from 0 to None loop None silent until None "), std::string::npos);
}

// Stops the null clock and fills the renderer's command ring: every send
// then gives up.
void jam_renderer(Engine& e) {
    // The clock has to stop before the filling starts. A running audio thread would keep taking
    // commands out of the ring, and the loop below, which ends only once a push is turned down,
    // might go on without end.
    auto st = service::lock_service(e.service());
    st->runtime->null_backend->stop();
    while (st->runtime->renderer.commands->queue.push(renderer::command::stop_at(std::nullopt))) {
    }
}

// The first locate goes through and puts a known value other than zero in the state. Without it,
// the checks at the end could not tell a state left alone from one reset to its defaults.
TEST(TransportOperations, CommandsTheRendererCannotTakeAreAnsweredAndChangeNoState) {
    Engine e;
    ASSERT_TRUE(operations::locate(e.service(), 24000));
    jam_renderer(e);
    auto located = operations::locate(e.service(), 96000);
    ASSERT_FALSE(located);
    EXPECT_EQ(located.error().kind(), Kind::Device);
    auto played = operations::play(e.service(), play_from(48000));
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().kind(), Kind::Device);
    auto st = service::lock_service(e.service());
    EXPECT_FALSE(st->playing);
    EXPECT_EQ(st->stored_position, 24000);
    // 24000 frames at 48000 per second are 0.5 s. Had the refused locate to 96000 reached the pass
    // view, this would read 2.0.
    EXPECT_EQ(st->pass_view.position_seconds, 0.5);
    EXPECT_FALSE(st->loop_region);
    EXPECT_FALSE(st->stop_at);
}

// Each case gets a fresh engine. Its set_up may change the request, the service state or both
// before the play, and the checks on the state are the same for all of them.
TEST(TransportOperations, PlayRefusalsChangeNothing) {
    struct Case {
        const char* what;
        std::function<void(Engine&, control::PlayRequest&)> set_up;
        Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"loop of one frame", [](Engine&, control::PlayRequest& r) { r.loop = control::FramePair{100, 100}; },
         Kind::InvalidRequest, "empty loop region"},
        {"reversed loop", [](Engine&, control::PlayRequest& r) { r.loop = control::FramePair{100, 50}; },
         Kind::InvalidRequest, "empty loop region"},
        {"lost device",
         [](Engine& e, control::PlayRequest&) {
             // The stored text comes back as the start of the error, with ": restart the app"
             // appended, so the case also checks that the cause of the loss reaches the caller.
             service::lock_service(e.service())->device_lost = "the sound card Loop stopped responding";
         },
         Kind::Device, "the sound card Loop stopped responding: restart the app"},
        {"calibration running",
         [](Engine& e, control::PlayRequest&) { service::lock_service(e.service())->calibrating = true; },
         Kind::Device, "a latency calibration is running"},
        {"capture input out of range",
         [](Engine&, control::PlayRequest& r) { r.capture = control::PassCaptureRequest{"17", "f", std::nullopt}; },
         Kind::InvalidRequest, "unknown input 17 (1-16)"},
        {"capture snapping unknown",
         [](Engine&, control::PlayRequest& r) {
             // The input "1" is within range here, so only the snapping can cause the refusal.
             control::PassSessionRequest s;
             s.snapping = "1/4";
             r.capture = control::PassCaptureRequest{"1", "f", s};
         },
         Kind::InvalidRequest, "unknown snapping 1/4"},
        {"capture while a take runs",
         [](Engine& e, control::PlayRequest& r) {
             // The flag alone stands in for a take, with no recording started. The refusal needs
             // the capture on the request too: a play without one is accepted during a take, as a
             // later test shows.
             service::lock_service(e.service())->take_running = true;
             r.capture = control::PassCaptureRequest{"1", "f", std::nullopt};
         },
         Kind::AlreadyRecording, "a take is already being recorded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Engine e;
        // Frame 500 differs from the default position, so finding 0 in the state afterwards proves
        // that the refused play did not write its start frame.
        auto r = play_from(500);
        c.set_up(e, r);
        auto played = operations::play(e.service(), r);
        ASSERT_FALSE(played);
        EXPECT_EQ(played.error().kind(), c.kind);
        EXPECT_EQ(played.error().to_message(), c.message);
        auto st = service::lock_service(e.service());
        // A refused play must not use up a pass id either.
        EXPECT_EQ(st->pass_counter, 0u);
        EXPECT_FALSE(st->playing);
        EXPECT_EQ(st->stored_position, 0);
        EXPECT_FALSE(st->armed_pass);
    }
}

// A play leaves a mark at its start frame only when it is both armed and punched in. Armed alone
// leaves the list empty, and punched in without arming is ignored.
TEST(TransportOperations, PlayArmingAndPunchingStartsTheMarks) {
    struct Case {
        bool armed, punched_in;
        std::vector<std::int64_t> marks;
    };
    for (const auto& c : {Case{true, true, {2400}}, Case{true, false, {}}, Case{false, true, {}}}) {
        Engine e;
        // Set by hand so that the last check means something: the flag must have been cleared by
        // the play, not just never raised.
        service::lock_service(e.service())->listening = true;
        auto r = play_from(2400);
        r.armed = c.armed;
        r.punched_in = c.punched_in;
        ASSERT_TRUE(operations::play(e.service(), r));
        auto st = service::lock_service(e.service());
        EXPECT_EQ(st->punch_marks, c.marks);
        EXPECT_EQ(st->armed, c.armed);
        EXPECT_FALSE(st->listening);
    }
}

// A play without capture may start while a take runs. It replaces the armed pass but leaves the
// take alone, which can still be stopped and written afterwards.
TEST(TransportOperations, PlayWithoutCaptureWhileATakeRunsDropsTheOldPass) {
    Engine e;
    ASSERT_TRUE(operations::play(e.service(), play_from(0)));
    ASSERT_TRUE(operations::start_record(e.service(), capture::InputChannels::stereo(0, 1), std::nullopt));
    auto again = operations::play(e.service(), play_from(9600));
    ASSERT_TRUE(again);
    {
        auto st = service::lock_service(e.service());
        EXPECT_TRUE(st->take_running);
        EXPECT_EQ(st->armed_pass->pass_id, *again);
        // The new pass has no capture folder because its request asked for no capture; the running
        // take does not lend it one.
        EXPECT_FALSE(st->armed_pass->capture_folder);
    }
    auto stopped = operations::stop_record(e.service(), (e.dir() / "takes").string());
    ASSERT_TRUE(stopped) << stopped.error().to_message();
    // The written file shows that the take survived the second play.
    EXPECT_TRUE(std::filesystem::exists(stopped->file));
}

// The checks follow the stop directly, without polling, so stop_transport has to return only after
// the audio thread has stopped and the pass has been finished.
TEST(TransportOperations, StopEndsTheAudioAndFinishesThePass) {
    Engine e;
    auto id = operations::play(e.service(), play_from(0));
    ASSERT_TRUE(id);
    operations::stop_transport(e.service());
    EXPECT_FALSE(e.runtime_playing());
    auto finished = transport_state::finished_pass(e.service());
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->pass_id, *id);
    // Nothing was recorded and nothing was punched, so the finished pass carries no take, no list
    // of takes and no marks.
    EXPECT_FALSE(finished->take);
    EXPECT_FALSE(finished->takes);
    EXPECT_TRUE(finished->punch_marks.empty());
    EXPECT_NE(e.trace().find("stop at "), std::string::npos);
    EXPECT_NE(e.trace().find("(recording false)"), std::string::npos);
    EXPECT_NE(e.trace().find("pass " + std::to_string(*id) + " finished at "), std::string::npos);
    // The finish moves the pass out of the armed slot, while the status goes on reporting its id.
    EXPECT_FALSE(service::lock_service(e.service())->armed_pass);
    EXPECT_EQ(status::engine_status(e.service()).finished_pass_id, *id);
}

// Covers three refusals in a row on one engine: stopping with no take, starting a second take, and
// starting one during a calibration.
TEST(TransportOperations, RecordStartAndStopRefuseOutOfTurn) {
    Engine e;
    auto not_running = operations::stop_record(e.service(), e.dir().string());
    ASSERT_FALSE(not_running);
    EXPECT_EQ(not_running.error().kind(), Kind::NotRecording);
    // The trace gets its entry for the stop even though the call was refused.
    EXPECT_NE(e.trace().find("capture stop "), std::string::npos);
    ASSERT_TRUE(operations::start_record(e.service(), capture::InputChannels::mono(0), std::nullopt));
    auto twice = operations::start_record(e.service(), capture::InputChannels::mono(0), std::nullopt);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), Kind::AlreadyRecording);
    service::lock_service(e.service())->calibrating = true;
    // The flag is lowered by hand so that the next start is no longer refused for a running take
    // and meets the calibration check instead.
    service::lock_service(e.service())->take_running = false;
    auto calibrating = operations::start_record(e.service(), capture::InputChannels::mono(0), std::nullopt);
    ASSERT_FALSE(calibrating);
    EXPECT_EQ(calibrating.error().to_message(), "a latency calibration is running");
    // These entries come from the one start that succeeded.
    EXPECT_NE(e.device_log().find("take started: origin "), std::string::npos);
    EXPECT_NE(e.trace().find("channels Mono(0)"), std::string::npos);
}

// Bars count from 1, so the bar is 1 + seconds / 2. Frame 96000 at 48000 gives 2.0 s and bar 2.0,
// and frame 0 gives bar 1.0. A sample rate of 0 is treated as 1 instead of dividing by zero: frame
// 3 becomes 3.0 s and bar 2.5.
TEST(TransportOperations, LocateKeepsItsSecondsAndBarInThePassView) {
    struct Case {
        std::uint32_t rate;
        std::int64_t frame;
        double seconds;
        double bar;
    };
    // 120 BPM in 4/4: a bar lasts 2 s.
    for (const auto& c : {Case{48000, 96000, 2.0, 2.0}, Case{48000, 0, 0.0, 1.0}, Case{0, 3, 3.0, 2.5}}) {
        Engine e;
        // Changes only the rate kept in the service state, from which the locate derives its
        // seconds.
        service::lock_service(e.service())->sample_rate = c.rate;
        ASSERT_TRUE(operations::locate(e.service(), c.frame));
        auto view = transport_state::transport_snapshot(e.service());
        EXPECT_DOUBLE_EQ(*view.position_seconds, c.seconds);
        EXPECT_DOUBLE_EQ(*view.position_bar, c.bar);
        EXPECT_EQ(service::lock_service(e.service())->stored_position, c.frame);
        EXPECT_TRUE(transport_test::has_line(e.trace(), "locate " + std::to_string(c.frame)));
    }
}

// The 77 in the choice is the delay of the null backend's loopback, so the calibration has a known
// answer to find. It must both return that value and store it as the compensation.
TEST(TransportOperations, LatencyAndCalibrationOnTheNullBackend) {
    Engine e(service::NullChoice{256, 77, 2, 48000});
    auto measured = operations::calibrate_latency(e.service());
    ASSERT_TRUE(measured);
    EXPECT_EQ(*measured, 77);
    EXPECT_EQ(service::lock_service(e.service())->latency_compensation, 77);
    auto negative = operations::set_latency(e.service(), -1);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().to_message(), "negative latency");
    // The refused value leaves the calibrated one in place.
    EXPECT_EQ(service::lock_service(e.service())->latency_compensation, 77);
    ASSERT_TRUE(operations::set_latency(e.service(), 300));
    auto st = service::lock_service(e.service());
    EXPECT_EQ(st->latency_compensation, 300);
    // Setting the latency also passes the value on to the null backend's loopback delay.
    EXPECT_EQ(st->runtime->null_backend->shared().loopback_delay.load(), 300);
}

// A refused call leaves the click at its initial Off with no end frame. Mode names are matched by
// case, so "Off" is unknown while "off" is accepted.
TEST(TransportOperations, ClickModes) {
    struct Case {
        const char* mode;
        std::optional<std::int64_t> frame;
        std::optional<std::string> error;
        click::ClickMode kept;
        std::int64_t until;
        const char* line;
    };
    // Only count_in_until uses the frame, and it cannot do without it. For "off" the given 5 is
    // ignored, and the kept end frame stays 0.
    const std::vector<Case> cases = {
        {"on", std::nullopt, std::nullopt, click::ClickMode::On, 0, "click On"},
        {"count_in_until", 96000, std::nullopt, click::ClickMode::CountIn, 96000, "click CountInUntil(96000)"},
        {"off", 5, std::nullopt, click::ClickMode::Off, 0, "click Off"},
        {"count_in_until", std::nullopt, "frame is required", click::ClickMode::Off, 0, nullptr},
        {"Off", std::nullopt, "unknown click mode Off", click::ClickMode::Off, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Engine e;
        auto set = operations::set_click(e.service(), c.mode, c.frame);
        EXPECT_EQ(set.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(set.error().to_message(), *c.error);
        }
        auto st = service::lock_service(e.service());
        EXPECT_EQ(st->click, c.kept);
        EXPECT_EQ(st->count_in_end, c.until);
        // Refused cases have no expected line; the trace is not checked for them.
        if (c.line) {
            EXPECT_TRUE(transport_test::has_line(e.trace(), c.line));
        }
    }
}

// Track entry 0 is the first track; a DC clip of 0.1 meters at -20 dB, less
// the pan law's share; the oracle is the change from that level.
TEST(TransportOperations, MasterGainIsClampedAsTheAudioShows) {
    // Gains are limited to the range from -60 to 12 dB, and the limit is read from the sound
    // itself: asking for 30 must raise the master peak by 12, and asking for -100 must lower it by
    // 60.
    Engine e;
    e.install({{1, "Voix", 0.1f}});
    ASSERT_TRUE(operations::play(e.service(), play_from(0)));
    // The level at unity can be read only once the clip has reached the meter.
    ASSERT_TRUE(Engine::eventually([&] { return e.peak_db(mix_meters::kMaster) > -60.0f; }));
    const float unity = e.peak_db(mix_meters::kMaster);
    struct Case {
        float asked, sent;
    };
    for (const auto& c : {Case{30.0f, 12.0f}, Case{-100.0f, -60.0f}, Case{-6.0f, -6.0f}}) {
        SCOPED_TRACE(c.asked);
        const auto before = service::lock_service(e.service())->live_changes;
        ASSERT_TRUE(operations::set_master_gain(e.service(), c.asked));
        // Each gain is absolute, so every case is compared with the same unity level: -6 after the
        // clamped -60 must land at unity - 6, not lower still.
        EXPECT_TRUE(e.peak_settles(mix_meters::kMaster, unity + c.sent)) << e.peak_db(mix_meters::kMaster);
        // A clamped request counts as one live change like any other.
        EXPECT_EQ(service::lock_service(e.service())->live_changes, before + 1);
    }
}

TEST(TransportOperations, TrackUpdatesReachTheRendererExceptAnOverriddenMute) {
    Engine e;
    e.install({{1, "Voix", 0.1f}, {2, "Basse", 0.1f}});
    ASSERT_TRUE(operations::play(e.service(), play_from(0)));
    ASSERT_TRUE(Engine::eventually([&] { return e.peak_db(0) > -60.0f; }));
    const float unity = e.peak_db(0);
    // The first value is the gain and the third the mute; an empty one leaves that setting as it
    // is.
    ASSERT_TRUE(operations::update_track(e.service(), 1, {-6.0f, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(e.peak_settles(0, unity - 6.0f));

    // An override of false keeps the track audible whatever its own mute says.
    ASSERT_TRUE(operations::set_mute_override(e.service(), 1, false));
    ASSERT_TRUE(operations::update_track(e.service(), 1, {0.0f, std::nullopt, true, std::nullopt}));
    EXPECT_TRUE(e.peak_settles(0, unity));  // gain sent, mute held back by the override
    {
        // The project record takes the mute at once, even though the renderer has not been told.
        // That stored value is what gets sent when the overrides are cleared.
        auto st = service::lock_service(e.service());
        EXPECT_TRUE(st->project->tracks[0].mute);
        EXPECT_FLOAT_EQ(st->project->tracks[0].gain_db, 0.0f);
    }
    // Clearing the overrides sends the track's own mute.
    ASSERT_TRUE(operations::clear_mute_overrides(e.service()));
    // The playing track meters well above -60 dB, so a peak under -100 dB can only mean that the
    // mute arrived.
    EXPECT_TRUE(Engine::eventually([&] { return e.peak_db(0) < -100.0f; }));
    EXPECT_TRUE(service::lock_service(e.service())->mute_overrides.empty());

    auto unknown = operations::update_track(e.service(), 9, {1.0f, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), Kind::InvalidRequest);
    EXPECT_EQ(unknown.error().to_message(), "unknown track 9");
}

// Here the override mutes a track whose own record is not muted, and it must not outlive the pass
// it was set in.
TEST(TransportOperations, MuteOverridesWinAndEndWithThePlay) {
    Engine e;
    e.install({{1, "Voix", 0.1f}});
    ASSERT_TRUE(operations::play(e.service(), play_from(0)));
    ASSERT_TRUE(Engine::eventually([&] { return e.peak_db(0) > -60.0f; }));
    ASSERT_TRUE(operations::set_mute_override(e.service(), 1, true));
    EXPECT_TRUE(Engine::eventually([&] { return e.peak_db(0) < -100.0f; }));
    operations::stop_transport(e.service());
    // The finish of the pass cleared the overrides and sent the track's own mute.
    EXPECT_TRUE(service::lock_service(e.service())->mute_overrides.empty());
    // No call touches the mute before this play, so sound on the meter proves that the stop
    // restored it.
    ASSERT_TRUE(operations::play(e.service(), play_from(0)));
    EXPECT_TRUE(Engine::eventually([&] { return e.peak_db(0) > -60.0f; }));

    // A removed track's override is dropped silently.
    service::lock_service(e.service())->mute_overrides["Gone"] = true;
    ASSERT_TRUE(operations::clear_mute_overrides(e.service()));
    EXPECT_TRUE(service::lock_service(e.service())->mute_overrides.empty());
    // Setting an override is stricter than clearing: an id outside the project is refused.
    auto unknown = operations::set_mute_override(e.service(), 4, true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_message(), "unknown track 4");
}

// Track 1 has two sends, so the indexes 0 and 1 exist and 2 is the first one refused.
TEST(TransportOperations, SendLevelsAndAutomationRefusals) {
    Engine e;
    e.install({{1, "Voix", 0.1f, false, 2}});
    struct Case {
        std::uint32_t track;
        std::uint64_t send;
        float level;
        std::optional<std::string> error;
    };
    // A finite level that is too low is clamped, while NaN and infinity are turned down.
    const std::vector<Case> cases = {
        {1, 1, -500.0f, std::nullopt},
        {1, 2, 0.0f, "track 1 has no send 2"},
        {3, 0, 0.0f, "unknown track 3"},
        {1, 0, std::nanf(""), "send level must be finite"},
        {1, 0, INFINITY, "send level must be finite"},
    };
    for (const auto& c : cases) {
        auto set = operations::set_send_level(e.service(), c.track, c.send, c.level);
        EXPECT_EQ(set.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(set.error().to_message(), *c.error);
        }
    }
    // The -500 of the first case was kept as -200, the lower limit, and the refused calls after it
    // did not disturb it.
    EXPECT_FLOAT_EQ(service::lock_service(e.service())->project->tracks[0].sends[1].level_db, -200.0f);

    // "loudness" is not a lane the service accepts; the "volume" lane below is fine by itself, so
    // its first refusal can come only from the unknown track.
    control::AutomationLaneRequest bad{"loudness", std::nullopt, std::nullopt, {{0, 1.0f}}};
    auto refused = operations::set_track_automation(e.service(), 1, {bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::InvalidRequest);
    control::AutomationLaneRequest volume{"volume", std::nullopt, std::nullopt, {{0, -6.0f}}};
    auto unknown = operations::set_track_automation(e.service(), 5, {volume});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_message(), "unknown track 5");
    ASSERT_TRUE(operations::set_track_automation(e.service(), 1, {volume}));
    EXPECT_EQ(service::lock_service(e.service())->project->tracks[0].automation.size(), 1u);
}

}  // namespace

namespace {

// A stalled audio thread drains nothing: once the ring is full a send gives
// up after its bounded wait, and the operation answers a `Device` error.
TEST(TransportOperations, SendsToAStalledRendererAnswerADeviceError) {
    // Unlike the jammed renderer above, the ring is filled here through the operation itself, so
    // the sends that still fit are answered with success and the first one that does not ends the
    // loop.
    Engine e;
    e.install({{1, "Voix", 0.1f}});
    service::lock_service(e.service())->runtime->null_backend->stop();
    std::optional<service::ServiceError> error;
    // The limit of 300 keeps the test finite: if the ring accepted that many locates, the
    // assertion after the loop would fail.
    for (int i = 0; i < 300 && !error; ++i) {
        auto located = operations::locate(e.service(), i);
        if (!located) error = located.error();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::Device);
    EXPECT_EQ(error->to_message(), "the command queue is full");
    // Nothing empties the ring any more, so other operations that need the renderer must fail the
    // same way.
    auto gain = operations::update_track(e.service(), 1, {1.0f, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(gain);
    EXPECT_EQ(gain.error().kind(), Kind::Device);
    auto played = operations::play(e.service(), play_from(0));
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().kind(), Kind::Device);
}

}  // namespace
