// The status snapshot: its derivations and what a fresh engine shows.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "application/service/engine_status.hpp"
#include "testing/support.hpp"

namespace {

using control::PunchSide;
using control::TransportMode;

// The rows fix the order of precedence. While playing, armed wins over a take or MIDI, and those
// win over plain playing. While stopped, a take still counts as recording and listening comes
// next, but armed and MIDI alone leave the mode at stopped.
TEST(EngineStatus, ModeDerivation) {
    struct Case {
        bool playing, armed, take, midi, listening;
        TransportMode want;
    };
    const Case cases[] = {
        {false, false, false, false, false, TransportMode::stopped},
        {true, false, false, false, false, TransportMode::playing},
        {true, true, true, true, true, TransportMode::armed},
        {true, false, true, false, false, TransportMode::recording},
        {true, false, false, true, false, TransportMode::recording},
        {true, false, false, false, true, TransportMode::playing},
        {false, true, true, false, true, TransportMode::recording},
        {false, true, false, true, true, TransportMode::listening},
        {false, true, false, true, false, TransportMode::stopped},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status::derive_mode(c.playing, c.armed, c.take, c.midi, c.listening), c.want)
            << c.playing << c.armed << c.take << c.midi << c.listening;
}

// The side follows from the number of marks: an odd count means the last punch was in, while an
// even count, zero included, means out. There is no side at all unless the transport is both armed
// and playing.
TEST(EngineStatus, PunchDerivation) {
    struct Case {
        bool armed, playing;
        std::size_t marks;
        std::optional<PunchSide> want;
    };
    const Case cases[] = {
        {true, true, 3, PunchSide::in}, {true, true, 1, PunchSide::in}, {true, true, 2, PunchSide::out},
        {true, true, 0, PunchSide::out}, {true, false, 3, std::nullopt}, {false, true, 3, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(status::derive_punch(c.armed, c.playing, c.marks), c.want) << c.marks;
}

// Writes known values into the service state and checks how the snapshot passes them on or
// converts them.
TEST(EngineStatus, SnapshotOfTheServiceState) {
    testing_support::TempDir dir;
    testing_support::ScopedEnv env;
    env.set("LOCALAPPDATA", dir.path().string());
    auto s = service::create_engine_service(service::engine_null_choice());
    ASSERT_TRUE(s);
    {
        auto st = service::lock_service(**s);
        st->opening = true;
        st->armed = true;
        // At 48 kHz these marks lie at 2 s and 4 s. With bars counted from 1, that makes them bars
        // 2.0 and 3.0 in the snapshot.
        st->punch_marks = {96000, 192000};
        st->pass_counter = 4;
        st->audition_marker = 1200;
        st->latency_compensation = 256;
        // Of these fields the snapshot is checked for the label only, as the device it is waiting
        // for.
        st->awaited = devices::LastDevice{"WASAPI", "out-id", std::nullopt, "Speakers", std::nullopt};
    }
    auto snap = status::engine_status(**s);
    EXPECT_EQ(snap.host, "null");
    EXPECT_EQ(snap.device, "null");
    EXPECT_EQ(snap.input_device_id, "null");
    EXPECT_EQ(snap.sample_rate, 48000u);
    EXPECT_EQ(snap.buffer_frames, 512u);
    EXPECT_EQ(snap.latency_frames, 256);
    EXPECT_FALSE(snap.playing);
    EXPECT_TRUE(snap.opening);
    EXPECT_FALSE(snap.device_open_ms);
    EXPECT_EQ(snap.waiting_for, "Speakers");
    // The state is armed and has two marks, but nothing is playing, so the mode stays stopped and
    // no punch side is given.
    EXPECT_EQ(snap.mode, TransportMode::stopped);
    EXPECT_FALSE(snap.punch);
    EXPECT_EQ(snap.audition_frames, 1200);
    EXPECT_EQ(snap.position_bar, 1.0);
    // 120 BPM in 4/4: a bar lasts 2 s.
    EXPECT_EQ(snap.punch_mark_bars, (std::vector<double>{2.0, 3.0}));
    // With neither an armed nor a finished pass, the id is the pass counter and the finished id is
    // 0.
    EXPECT_EQ(snap.pass_id, 4u);
    EXPECT_EQ(snap.finished_pass_id, 0u);

    service::lock_service(**s)->sample_rate = 0;  // counts as 1 Hz
    // Taken as 1 Hz, mark 4 lies at 4 s, two bars in, which is bar 3.0. The zero rate must not end
    // up as a divisor.
    service::lock_service(**s)->punch_marks = {4};
    EXPECT_EQ(status::engine_status(**s).punch_mark_bars, (std::vector<double>{3.0}));
}

// The input values come from the runtime's capture thread, which hears the
// NullBackend's loopback; the pass ids from the pass records.
TEST(EngineStatus, InputValuesAndPassIds) {
    testing_support::TempDir dir;
    testing_support::ScopedEnv env;
    env.set("LOCALAPPDATA", dir.path().string());
    auto s = service::create_engine_service(service::engine_null_choice());
    ASSERT_TRUE(s);
    // Gives the capture thread time to receive its first blocks. Until then the input values may
    // not be there to read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto snap = status::engine_status(**s);
    EXPECT_EQ(snap.input_channels, 2u);
    EXPECT_EQ(snap.input_levels_dbfs.size(), 2u);
    EXPECT_EQ(snap.dropped_frames, 0u);
    {
        auto st = service::lock_service(**s);
        // The three ids differ so that the checks can tell their sources apart: the armed pass's 8
        // has to win over the counter's 9, and the finished id of 7 comes from its own record.
        st->pass_counter = 9;
        st->armed_pass.emplace();
        st->armed_pass->pass_id = 8;
        st->finished_pass.emplace();
        st->finished_pass->pass_id = 7;
    }
    snap = status::engine_status(**s);
    EXPECT_EQ(snap.pass_id, 8u);
    EXPECT_EQ(snap.finished_pass_id, 7u);
}

}  // namespace
