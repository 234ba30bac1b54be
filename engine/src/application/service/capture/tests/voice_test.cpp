/*
 * Drives the voice tracker with synthetic sines and checks when notes start and end, with which
 * velocity, and what the shared snapshot shows. Most tests call feed_block directly, which makes
 * the timing exact to the sample. The last one runs the real worker thread from start_detection
 * through offer_block to stop_detection and then reads the note ring.
 */
#include "application/service/capture/voice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

constexpr std::uint32_t kRate = 48000;

// A phase given in frames lets a tone continue from an earlier stretch without a jump.
std::vector<float> sine(double hz, std::size_t frames, double amp = 0.5, std::size_t phase = 0) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(amp * std::sin(2 * M_PI * hz * static_cast<double>(i + phase) / kRate));
    return out;
}

double hz_of(double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); }

TEST(VoiceMidi, TrackerSizesFollowTheRate) {
    struct Case {
        std::uint32_t rate;
        std::uint64_t decimation, hop, window;
        float decimated;
    };
    // At 44100, 44100 / 16000 = 2.76 rounds to 3, which gives 14700 Hz, a hop of 147 and a window
    // of 940.8 rounded to 941. At 8000 the ratio 0.5 rounds up to 1, so nothing is decimated.
    for (const Case& c : std::vector<Case>{{48000, 3, 160, 1024, 16000}, {44100, 3, 147, 941, 14700}, {8000, 1, 80, 512, 8000}}) {
        auto t = voice_midi::new_tracker(c.rate, 1, 70, 1000, -45, 1);
        EXPECT_EQ(t.decimation, c.decimation) << c.rate;
        EXPECT_EQ(t.hop, c.hop) << c.rate;
        EXPECT_EQ(t.window, c.window) << c.rate;
        EXPECT_FLOAT_EQ(t.decimated_rate, c.decimated) << c.rate;
    }
}

TEST(VoiceMidi, SteadyPitchPlaysOnTheThirdAnalysis) {
    auto t = voice_midi::new_tracker(kRate, 7, 70, 1000, -45, 1);
    const auto a4 = sine(440.0, 48000);
    // Analyses at decimated samples 1024, 1184 and 1344 (input 4032).
    auto before = voice_midi::feed_block(t, a4.data(), 4031);
    EXPECT_TRUE(before.empty());
    // One more sample completes the third analysis, and the note has to start in exactly this
    // call.
    auto events = voice_midi::feed_block(t, a4.data() + 4031, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].track, 7u);
    EXPECT_EQ(events[0].pitch, 69);
    EXPECT_EQ(events[0].on, 1);
    EXPECT_EQ(events[0].velocity, 120);  // 30 dB or more above the threshold
    EXPECT_TRUE(voice_midi::feed_block(t, a4.data() + 4032, a4.size() - 4032).empty());
}

TEST(VoiceMidi, VelocityFromTheLevelAboveTheThreshold) {
    // The probe only measures the level of the tone, so that the second tracker's threshold can
    // sit exactly 10 dB below it.
    auto probe = voice_midi::new_tracker(kRate, 1, 70, 1000, -90, 1);
    const auto a4 = sine(440.0, 8000);
    voice_midi::feed_block(probe, a4.data(), a4.size());
    auto t = voice_midi::new_tracker(kRate, 1, 70, 1000, probe.level_db - 10.0f, 1);
    auto events = voice_midi::feed_block(t, a4.data(), a4.size());
    ASSERT_FALSE(events.empty());
    // 10 dB of the 30 dB range gives 10 / 30 * 100 + 20 = 53.3, rounded to 53.
    EXPECT_EQ(events[0].velocity, 53);
}

TEST(VoiceMidi, SixQuietAnalysesEndTheNote) {
    auto t = voice_midi::new_tracker(kRate, 1, 70, 1000, -45, 1);
    // A full window of silence makes each following hop trigger one analysis; with an empty buffer
    // the first calls would only fill it.
    t.buffer.assign(t.window, 0.0f);
    t.held = true;
    t.held_note = 60;
    const std::vector<float> hop(480, 0.0f);  // one hop at the decimated rate
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(voice_midi::feed_block(t, hop.data(), hop.size()).empty()) << i;
    auto events = voice_midi::feed_block(t, hop.data(), hop.size());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].pitch, 60);
    EXPECT_EQ(events[0].on, 0);
    EXPECT_FALSE(t.held);
}

TEST(VoiceMidi, ANewPitchEndsTheHeldNoteInTheSameList) {
    auto t = voice_midi::new_tracker(kRate, 1, 70, 1000, -45, 1);
    const auto c4 = sine(hz_of(60), 12000);
    voice_midi::feed_block(t, c4.data(), c4.size());
    ASSERT_TRUE(t.held);
    ASSERT_EQ(t.held_note, 60);
    const auto d4 = sine(hz_of(62), 24000);
    auto events = voice_midi::feed_block(t, d4.data(), d4.size());
    // The note-off comes before the note-on, so the two notes do not overlap on the track.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].pitch, 60);
    EXPECT_EQ(events[0].on, 0);
    EXPECT_EQ(events[1].pitch, 62);
    EXPECT_EQ(events[1].on, 1);
}

TEST(VoiceMidi, WorkerPlaysNotesAndStopClearsTheState) {
    auto voice = std::make_shared<voice::Voice>();
    auto [tx, rx] = capture::make_channel<voice::VoiceJob>(voice::kVoiceChannelBound);
    voice->jobs = tx;
    auto notes = std::make_shared<renderer::NoteRingProducer>();
    notes->ring = std::make_shared<renderer::NoteRing>();
    std::thread worker(capture::run_worker_loop, std::move(rx), notes, voice);

    voice::start_detection(*voice, 4, 70, 1000, -45, 2);
    // The chosen input is the second channel of the chunks.
    const auto tone = sine(hz_of(60.37), 12000);
    std::vector<float> stereo(tone.size() * 2, 0.0f);
    for (std::size_t i = 0; i < tone.size(); ++i) stereo[2 * i + 1] = tone[i];
    for (std::size_t off = 0; off < tone.size(); off += 512) {
        const std::size_t n = std::min<std::size_t>(512, tone.size() - off);
        voice::offer_block(*voice, stereo.data() + 2 * off, 2 * n, 2, kRate);
        // offer_block does not wait and ignores a failed send. The tone makes 24 blocks, three
        // times what the channel holds, so the worker needs time to keep up.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    control::VoiceSnapshot snap;
    // The worker runs on its own time, so the snapshot is polled for about a second at most.
    for (int i = 0; i < 500; ++i) {
        snap = voice::snapshot(*voice);
        if (snap.last_note) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(snap.last_note);
    EXPECT_EQ(snap.last_note->pitch, 60);
    EXPECT_NEAR(snap.last_note->cents, 37.0f, 1.5f);
    EXPECT_EQ(snap.note, 60);
    EXPECT_EQ(snap.sample_rate, kRate);
    EXPECT_EQ(snap.track, 4u);

    voice::stop_detection(*voice);
    snap = voice::snapshot(*voice);
    EXPECT_FALSE(snap.active);
    EXPECT_FALSE(snap.track);
    EXPECT_EQ(snap.input, 1);
    EXPECT_TRUE(snap.history.empty());
    // The worker's loop ends when the last sender is gone. Both copies have to be dropped before
    // the join, or it would wait forever.
    voice->jobs = capture::Sender<voice::VoiceJob>();
    tx = capture::Sender<voice::VoiceJob>();
    worker.join();
    std::vector<renderer::NoteEvent> played;
    std::uint64_t w;
    while (notes->ring->pop(w)) played.push_back(renderer::NoteEvent::unpack(w));
    ASSERT_GE(played.size(), 2u);
    EXPECT_EQ(played.front().on, 1);
    EXPECT_EQ(played.back().on, 0);  // stopping ends the held note
    EXPECT_EQ(played.back().pitch, 60);
}

}  // namespace
