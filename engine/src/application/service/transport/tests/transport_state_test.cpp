// Arming, punching, listening, the pass view and the finished pass, with
// the runtime's own playing flag as the judge of "playing".

#include <gtest/gtest.h>

#include "application/service/engine_status.hpp"
#include "application/service/transport/operations.hpp"
#include "application/service/transport/tests/transport_fixture.hpp"
#include "application/service/transport/transport_state.hpp"

namespace {

using transport_test::Engine;

// Armed and punched in together make the play leave its start frame as the first punch mark.
control::PlayRequest play_from(std::int64_t from, bool armed = false, bool punched_in = false) {
    control::PlayRequest r;
    r.from = from;
    r.armed = armed;
    r.punched_in = punched_in;
    return r;
}

// Disarming is refused just like arming while nothing plays, and neither attempt changes the flag.
TEST(TransportState, ArmingNeedsTheAudioThreadPlaying) {
    Engine e;
    for (bool armed : {true, false}) {
        auto refused = transport_state::set_armed(e.service(), armed);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_message(), "nothing is playing");
    }
    EXPECT_FALSE(service::lock_service(e.service())->armed);
    ASSERT_TRUE(operations::play(e.service(), play_from(0)));
    ASSERT_TRUE(operations::arm(e.service(), true, std::nullopt));
    EXPECT_TRUE(service::lock_service(e.service())->armed);
    EXPECT_TRUE(transport_test::has_line(e.trace(), "arm true"));
}

// The side depends on how many marks exist. Starting without one, three punches give in, out, in.
// Starting punched in, the play has already left the mark 4800, so the first punch is the second
// mark and gives out.
TEST(TransportState, PunchesAlternateInAndOut) {
    struct Case {
        bool punched_in;
        std::vector<control::PunchSide> sides;
    };
    using S = control::PunchSide;
    for (const auto& c : {Case{false, {S::in, S::out, S::in}}, Case{true, {S::out}}}) {
        Engine e;
        ASSERT_TRUE(operations::play(e.service(), play_from(4800, true, c.punched_in)));
        std::vector<std::int64_t> marks;
        if (c.punched_in) marks.push_back(4800);
        for (std::size_t i = 0; i < c.sides.size(); ++i) {
            auto p = transport_state::punch(e.service());
            ASSERT_TRUE(p) << p.error().to_message();
            EXPECT_EQ(p->punch, c.sides[i]);
            ASSERT_EQ(p->punch_marks.size(), marks.size() + 1);
            // Two punches may fall on the same frame if the audio thread has not moved between
            // them, so marks may repeat but must not go backwards. The first one cannot lie before
            // the start frame.
            EXPECT_GE(p->punch_marks.back(), marks.empty() ? 4800 : marks.back());
            marks = p->punch_marks;
        }
        const auto status = status::engine_status(e.service());
        EXPECT_EQ(status.punch_marks, marks);
        EXPECT_EQ(status.mode, control::TransportMode::armed);
        EXPECT_NE(e.trace().find("punch at "), std::string::npos);
    }
}

// No stop is requested, so the armed flag stays up after the renderer has ended by itself at frame
// 512. The refusal must therefore come from the audio thread's own playing flag, and it must leave
// no mark.
TEST(TransportState, PunchAfterTheAudioStoppedIsRefused) {
    Engine e;
    auto r = play_from(0, true);
    r.to = 512;  // the renderer stops itself there
    ASSERT_TRUE(operations::play(e.service(), r));
    ASSERT_TRUE(Engine::eventually([&] { return !e.runtime_playing(); }));
    EXPECT_TRUE(service::lock_service(e.service())->armed);
    auto refused = transport_state::punch(e.service());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_message(), "not armed");
    EXPECT_TRUE(service::lock_service(e.service())->punch_marks.empty());
}

// Listening may be switched on with or without playback; both the start of a play and a stop
// switch it off again.
TEST(TransportState, ListeningIsClearedByPlayAndStop) {
    Engine e;
    transport_state::set_listen(e.service(), true);
    EXPECT_EQ(status::engine_status(e.service()).mode, control::TransportMode::listening);
    EXPECT_TRUE(transport_test::has_line(e.trace(), "listen true"));
    ASSERT_TRUE(operations::play(e.service(), play_from(0)));
    EXPECT_FALSE(service::lock_service(e.service())->listening);
    transport_state::set_listen(e.service(), true);  // allowed while playing
    operations::stop_transport(e.service());
    EXPECT_FALSE(service::lock_service(e.service())->listening);
}

TEST(TransportState, PassViewSettersAndSnapshot) {
    Engine e;
    operations::set_listen_input(e.service(), 3);
    EXPECT_TRUE(operations::set_click_during_take(e.service(), true));
    ASSERT_TRUE(operations::locate(e.service(), 48000));
    const auto view = transport_state::transport_snapshot(e.service());
    EXPECT_EQ(view.listen_input, 3);
    EXPECT_TRUE(view.click_during_take);
    EXPECT_DOUBLE_EQ(*view.position_seconds, 1.0);
    // 48000 frames are 1.0 s, half of a 2 s bar at 120 BPM in 4/4. Bars count from 1, which gives
    // 1.5.
    EXPECT_DOUBLE_EQ(*view.position_bar, 1.5);
    EXPECT_FALSE(view.metronome);
    EXPECT_FALSE(view.loop);
    EXPECT_TRUE(view.written_takes.empty());
}

// The pass starts armed and punched in at frame 0, so its single mark must travel from the state
// into the finished pass. No capture was asked for, which leaves the take fields empty.
TEST(TransportState, FinishedPassIsNoneUntilAPassEnds) {
    Engine e;
    EXPECT_FALSE(transport_state::finished_pass(e.service()));
    auto id = operations::play(e.service(), play_from(0, true, true));
    ASSERT_TRUE(id);
    // Nothing happens while the audio thread plays.
    {
        auto st = service::lock_service(e.service());
        EXPECT_TRUE(st->armed_pass);
    }
    operations::stop_transport(e.service());
    auto f = transport_state::finished_pass(e.service());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pass_id, *id);
    EXPECT_EQ(f->punch_marks, std::vector<std::int64_t>{0});
    EXPECT_FALSE(f->take);
    EXPECT_FALSE(f->error);
    EXPECT_FALSE(f->takes);
    // With no compensation set the answer is 0, not an error.
    EXPECT_EQ(transport_state::latency_frames(e.service()), 0);
    ASSERT_TRUE(operations::set_latency(e.service(), 128));
    EXPECT_EQ(transport_state::latency_frames(e.service()), 128);
}

// Checks which flag wins when several are up: a running take beats listening, and a MIDI capture
// beats plain playback.
TEST(TransportState, ModesFromTheFlags) {
    using M = control::TransportMode;
    Engine e;
    {
        auto st = service::lock_service(e.service());
        st->take_running = true;
        st->listening = true;
    }
    EXPECT_EQ(status::engine_status(e.service()).mode, M::recording);
    // This play also clears the listening flag, so the last check below sees playback alone.
    ASSERT_TRUE(operations::play(e.service(), play_from(0)));
    {
        auto st = service::lock_service(e.service());
        st->take_running = false;
        st->midi_capture = true;
    }
    EXPECT_EQ(status::engine_status(e.service()).mode, M::recording);
    // With both capture flags down, only the playback is left to decide the mode.
    service::lock_service(e.service())->midi_capture = false;
    EXPECT_EQ(status::engine_status(e.service()).mode, M::playing);
}

}  // namespace
