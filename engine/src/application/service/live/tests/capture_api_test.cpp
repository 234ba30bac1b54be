// Capture and voice services, live notes, preview notes and MIDI clips on a
// running project (null device).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "application/service/capture/handle.hpp"
#include "application/service/live/capture_api.hpp"
#include "application/service/live/tests/live_fixture.hpp"

namespace {

using live_test::LiveService;
using renderer::CommandKind;

// Builds events with rising pitches from 40 that alternate on and off, starting with on. Even 65
// events end at pitch 104, so only their number can be refused.
control::LiveNotesRequest notes(std::size_t count, std::uint32_t max_ms = 4000) {
    control::LiveNotesRequest r;
    for (std::size_t i = 0; i < count; ++i)
        r.events.push_back({static_cast<std::uint8_t>(40 + i), 90, 1, i % 2 == 0});
    r.max_ms = max_ms;
    return r;
}

// Only track 4 carries an instrument. Tracks 2 and 200 exist without one, which separates "unknown
// track" from "no instrument" in the tests below.
void install_instrument_tracks(LiveService& s) {
    auto with = live_test::track(4);
    with.instrument = control::InstrumentRequest{};
    s.install_tracks({live_test::track(2), with, live_test::track(200)});
}

TEST(CaptureServices, LiveNotesGoInGroupsOfEight) {
    struct Case {
        std::size_t events;
        std::uint32_t max_ms;
        std::vector<std::uint8_t> counts;
        // The request's max_ms in frames at 48000 Hz, kept between 50 ms and 10 s: 4000 ms gives
        // 192000, 10 ms is raised to 2400 and 20000 ms is cut to 480000.
        std::int64_t longest;
    };
    const Case cases[] = {
        {64, 4000, {8, 8, 8, 8, 8, 8, 8, 8}, 192000},
        {9, 10, {8, 1}, 2400},
        {1, 20000, {1}, 480000},
        {0, 4000, {}, 0},
    };
    for (const auto& c : cases) {
        LiveService s;
        install_instrument_tracks(s);
        // A stopped clock leaves the commands in the queue, where sent_of can read them.
        s.pause_clock();
        ASSERT_TRUE(operations::play_live_notes(*s, 4, notes(c.events, c.max_ms))) << c.events;
        const auto sent = s.sent_of(CommandKind::LiveNotes);
        ASSERT_EQ(sent.size(), c.counts.size()) << c.events;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].count, c.counts[i]);
            EXPECT_EQ(sent[i].track, 4u);
            EXPECT_EQ(sent[i].frame, c.longest);
        }
        // Event 8 is the ninth: its index is even, so it is an "on", and its pitch is 40 + 8 = 48.
        // The packed word holds the on flag in the lowest byte and the pitch in the next.
        if (c.events == 9) {
            // The ninth event rides alone in the second command.
            EXPECT_EQ(sent[1].events[0] & 0xFF, 1u);       // on
            EXPECT_EQ((sent[1].events[0] >> 8) & 0xFF, 48u);  // pitch
        }
    }
}

TEST(CaptureServices, LiveNoteRefusalsComeBeforeAnythingIsSent) {
    LiveService s;
    install_instrument_tracks(s);
    s.pause_clock();
    // The bad event stands last, behind valid ones, so a check made while sending would already
    // have queued something. The refusal names the event by its zero-based index.
    auto bad_pitch = notes(3);
    bad_pitch.events[2].pitch = 128;
    auto bad_channel = notes(2);
    bad_channel.events[1].channel = 16;
    struct Case {
        std::uint32_t track;
        control::LiveNotesRequest request;
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {4, notes(65), "invalid_request", "at most 64 live note events per request"},
        {4, bad_pitch, "invalid_request", "live event 2: pitch and velocity must be 0..=127, channel 0..=15"},
        {4, bad_channel, "invalid_request", "live event 1: pitch and velocity must be 0..=127, channel 0..=15"},
        {9, notes(1), "not_found", "unknown track 9"},
    };
    for (const auto& c : cases) {
        const auto r = operations::play_live_notes(*s, c.track, c.request);
        ASSERT_FALSE(r) << c.text;
        EXPECT_STREQ(r.error().code(), c.code);
        EXPECT_EQ(r.error().to_message(), c.text);
    }
    // One look after all cases is enough, since any command sent by one of them would still be
    // waiting in the stopped queue.
    EXPECT_TRUE(s.sent().empty());
}

TEST(CaptureServices, PreviewNoteClampsVelocityChannelAndLength) {
    struct Case {
        control::NotePreviewRequest request;
        std::uint8_t velocity;
        std::uint8_t channel;
        std::int64_t frames;
    };
    // Velocity 0 is raised to 1, as a MIDI note-on with velocity 0 means note off. A length of 0
    // ms becomes 1 ms, or 48 frames, and 500 ms gives 24000. Velocity 200 ends at 127 and channel
    // 0x1F at 15.
    const Case cases[] = {
        {{60, 0, 0, 0}, 1, 0, 48},
        {{61, 200, 0x1F, 500}, 127, 15, 24000},
        {{62, 64, 3, 600}, 64, 3, 28800},
    };
    LiveService s;
    install_instrument_tracks(s);
    s.pause_clock();
    for (const auto& c : cases) {
        ASSERT_TRUE(operations::preview_note(*s, 4, c.request));
        const auto sent = s.sent_of(CommandKind::PreviewNote);
        // The service is shared by all cases, so a count of one each time relies on sent_of
        // emptying the queue.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].pitch, c.request.pitch);
        EXPECT_EQ(sent[0].velocity, c.velocity);
        EXPECT_EQ(sent[0].channel, c.channel);
        EXPECT_EQ(sent[0].frame, c.frames);
        EXPECT_EQ(sent[0].track, 4u);
    }
    const auto r = operations::preview_note(*s, 3, {60, 100, 0, 100});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_message(), "unknown track 3");
}

TEST(CaptureServices, VoiceRangesAndTracks) {
    struct Case {
        std::uint32_t track;
        std::uint8_t input;
        std::optional<float> fmin, fmax;
        const char* text;  // null: started
    };
    // The range 4000..4000.5 lies inside 20..8000 and is still refused, because it is too narrow;
    // the text is the same as for a limit out of bounds. A minimum of 4500 alone meets the default
    // maximum of 1000 and fails too. The exact limits 20 and 8000 are accepted.
    const Case cases[] = {
        {4, 0, 100.0f, 500.0f, "voice input is 1-based"},
        {4, 1, 4000.0f, 4000.5f, "voice range 4000..4000.5 Hz is outside 20..8000 Hz"},
        {4, 1, 19.5f, 500.0f, "voice range 19.5..500 Hz is outside 20..8000 Hz"},
        {4, 1, 100.0f, 8001.0f, "voice range 100..8001 Hz is outside 20..8000 Hz"},
        {4, 1, std::numeric_limits<float>::quiet_NaN(), 500.0f, "voice range NaN..500 Hz is outside 20..8000 Hz"},
        {4, 1, 4500.0f, std::nullopt, "voice range 4500..1000 Hz is outside 20..8000 Hz"},
        {2, 1, std::nullopt, std::nullopt, "instrument track 2 not found"},
        {7, 1, std::nullopt, std::nullopt, "instrument track 7 not found"},
        {4, 2, 20.0f, 8000.0f, nullptr},
        {4, 1, std::nullopt, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        // A fresh service for each case, so a voice started by one case cannot show up as active
        // in the next.
        LiveService s;
        install_instrument_tracks(s);
        const auto r = capture_api::start_voice(*s, {c.track, c.input, c.fmin, c.fmax, std::nullopt});
        const auto state = capture_api::voice_state(*s);
        if (c.text) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().to_message(), c.text);
            // Only the missing-track texts begin with "instrument", so the prefix tells a 404 from
            // the 400 of a bad input or range.
            EXPECT_EQ(r.error().http_status(), std::string(c.text).starts_with("instrument") ? 404 : 400);
            EXPECT_FALSE(state.active);
            continue;
        }
        ASSERT_TRUE(r) << r.error().to_message();
        EXPECT_TRUE(state.active);
        EXPECT_EQ(state.track, std::optional<std::uint32_t>(4));
        EXPECT_EQ(state.input, c.input);
        // An omitted limit falls back by itself: 70 Hz for the minimum, 1000 Hz for the maximum.
        EXPECT_EQ(state.fmin_hz, c.fmin.value_or(70.0f));
        EXPECT_EQ(state.fmax_hz, c.fmax.value_or(1000.0f));
        EXPECT_EQ(state.threshold_db, -45.0f);
        capture_api::stop_voice(*s);
        EXPECT_FALSE(capture_api::voice_state(*s).active);
    }
}

TEST(CaptureServices, VoiceStateWithoutARuntimeIsInactive) {
    LiveService s;
    // Without a runtime the state is still answered, with the default input and range and a sample
    // rate of 0; stopping must be harmless as well.
    s.lock()->runtime.reset();
    const auto v = capture_api::voice_state(*s);
    EXPECT_FALSE(v.active);
    EXPECT_FALSE(v.track);
    EXPECT_EQ(v.input, 1);
    EXPECT_EQ(v.sample_rate, 0u);
    EXPECT_EQ(v.fmin_hz, 70.0f);
    EXPECT_EQ(v.fmax_hz, 1000.0f);
    capture_api::stop_voice(*s);
}

TEST(CaptureServices, MidiCaptureFilterAndEvents) {
    LiveService s;
    install_instrument_tracks(s);
    s.pause_clock();
    // An unknown track refuses before the flag is set.
    const auto unknown = capture_api::start_midi_capture(*s, {{4, 9}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_message(), "unknown track 9");
    EXPECT_FALSE(s.lock()->midi_capture);

    // The test writes to this ring in place of the audio thread, and the stopped clock keeps the
    // real one out of the way.
    auto shared = s.lock()->runtime->renderer.midi.shared;
    shared->ring.push({5, 4, 60, 100, true});  // left from before: discarded
    ASSERT_TRUE(capture_api::start_midi_capture(*s, {{4, 200}}));
    EXPECT_TRUE(s.lock()->midi_capture);
    // Track 200 is accepted because the project has it, yet no flag is set for it: only the flag
    // of instrument track 4 may be on.
    for (std::size_t i = 0; i < shared->capture.size(); ++i) EXPECT_EQ(shared->capture[i].load(), i == 4) << i;

    shared->ring.push({480, 4, 64, 90, true});
    shared->ring.push({960, 4, 64, 0, false});
    // Stopping collects what is still in the ring, so both events arrive in order without a tick
    // in between, and the one at frame 5 does not.
    const auto stopped = capture_api::stop_midi_capture(*s);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(s.lock()->midi_capture);
    ASSERT_EQ(stopped->events.size(), 2u);
    EXPECT_EQ(stopped->events[0].frame, 480);
    EXPECT_EQ(stopped->events[0].track, 4u);
    EXPECT_EQ(stopped->events[0].pitch, 64);
    EXPECT_TRUE(stopped->events[0].on);
    EXPECT_FALSE(stopped->events[1].on);
    EXPECT_EQ(stopped->dropped, 0u);
    for (const auto& f : shared->capture) EXPECT_FALSE(f.load());
    // Collected events must not stay behind, or the next capture would begin with them.
    EXPECT_TRUE(s.lock()->runtime->midi_events.empty());
}

TEST(CaptureServices, MidiCaptureWithoutARuntimeKeepsTheFlag) {
    LiveService s;
    install_instrument_tracks(s);
    s.lock()->runtime.reset();
    // Track 2 exists, so the request passes the track check and the flag is set before the missing
    // runtime is noticed. The stop refuses for the same reason but clears the flag all the same.
    const auto r = capture_api::start_midi_capture(*s, {{2}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_message(), "no runtime");
    EXPECT_TRUE(s.lock()->midi_capture);
    const auto stop = capture_api::stop_midi_capture(*s);
    ASSERT_FALSE(stop);
    EXPECT_FALSE(s.lock()->midi_capture);
}

TEST(CaptureServices, MidiClipsAreFrameStampedSentAndKept) {
    LiveService s;
    install_instrument_tracks(s);
    s.pause_clock();
    control::MidiClipRequest clip;
    clip.position = 48000;
    clip.length = 96000;
    // Start and length are in beats: the note begins one beat into the clip and lasts half a beat.
    clip.notes = {{1.0, 0.5, 60, 100, 0}};
    // live_changes has to rise by one for an accepted change and stay put for a refused one.
    const auto changes = s.lock()->live_changes;
    ASSERT_TRUE(operations::set_midi_clips(*s, 4, {clip}));
    EXPECT_EQ(s.lock()->live_changes, changes + 1);
    EXPECT_EQ(s.lock()->project->tracks[1].midi_clips.size(), 1u);
    // take removes the command from the queue, so its payload now belongs to the test and must be
    // freed here.
    auto cmd = s.take(CommandKind::MidiClips);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->track, 4u);
    auto* list = static_cast<renderer::MidiClipList*>(cmd->payload);
    ASSERT_EQ(list->size(), 1u);
    ASSERT_EQ((*list)[0].notes.size(), 1u);
    // 120 BPM at 48000 Hz: the clip at 1 s, its note one beat (0.5 s) later.
    EXPECT_EQ((*list)[0].notes[0].start_frame, 72000);
    // Half a beat at 24000 frames per beat.
    EXPECT_EQ((*list)[0].notes[0].length_frames, 12000);
    renderer::free_payload(*cmd);
    const auto unknown = operations::set_midi_clips(*s, 8, {clip});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().http_status(), 404);
    EXPECT_EQ(s.lock()->live_changes, changes + 1);
}

TEST(CaptureServices, InputMeterRefusesInputsTheInterfaceLacks) {
    LiveService s;
    // The copied pointer keeps the capture handle alive for the whole test, outside the service
    // lock.
    std::shared_ptr<capture::CaptureHandle> handle = s.lock()->runtime->capture;
    ASSERT_TRUE(handle);
    // The null device loops two channels back; wait until the meter saw them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The deadline turns a device that never delivers into a failed assertion instead of a hang.
    while (capture::read_counter(*handle) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(capture::read_counter(*handle), 2u);
    // Channels count from 0 here and from 1 in the text: mono(2) is "input 3", one past the two
    // that exist, and mono(1) is the last valid one.
    const auto r = capture_api::set_input_meter(*s, capture::InputChannels::mono(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_message(), "input 3 is not available: the interface records 2 inputs");
    ASSERT_TRUE(capture_api::set_input_meter(*s, capture::InputChannels::mono(1)));
    // The meter has a lock of its own, apart from the service's, and the field is read under it.
    std::lock_guard lock(handle->meter->lock);
    EXPECT_EQ(handle->meter->meter.listened, capture::InputChannels::mono(1));
}

TEST(CaptureServices, PreviewStartsAtTheTakeUnlessAFrameIsGiven) {
    LiveService s;
    const auto stereo = capture::InputChannels::stereo(0, 1);
    // With no capture running the preview still succeeds and only reports itself inactive.
    const auto idle = capture_api::capture_preview(*s, 0, std::nullopt, stereo);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->active);
    // A take of the null device's loopback; the state remembers it 10
    // preview peaks (of 960 frames) after the capture's first frame.
    std::shared_ptr<capture::CaptureHandle> handle = s.lock()->runtime->capture;
    const auto first = capture::start_capture_pass(*handle, stereo, 48000, 0, 0, {});
    // 9600 frames are 10 peaks of 960, so a preview that starts at the take and one that starts at
    // the first frame differ by a known amount.
    s.lock()->take_start = first + 9600;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    control::CapturePreviewResponse from_take;
    // The capture runs in real time, so the preview is polled until it holds some peaks or three
    // seconds have passed.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        from_take = *capture_api::capture_preview(*s, 0, std::nullopt, stereo);
    } while (from_take.total_peaks < 5 && std::chrono::steady_clock::now() < until);
    EXPECT_TRUE(from_take.active);
    EXPECT_EQ(from_take.first_session_frame, first);
    EXPECT_EQ(from_take.start_session_frame, first + 9600);
    EXPECT_EQ(from_take.peaks_channels.size(), 2u);
    const auto given = capture_api::capture_preview(*s, 0, first, stereo);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->start_session_frame, first);
    // Starting 9600 frames earlier adds 10 peaks; the comparison is "at least" because the capture
    // goes on between the two calls.
    EXPECT_GE(given->total_peaks, from_take.total_peaks + 10);
}

}  // namespace
