// Live notes in their slots, the MIDI capture of live notes, tails while
// stopped, and the audition.

#include "domain/renderer/tests/render_fixture.hpp"

namespace {

using namespace render_test;
namespace cmd = renderer::command;
namespace rc = renderer::commands;

// Only track 1 gets a synth; track 2 keeps the empty instrument that project() gives it, so events
// aimed at it have nothing to play.
std::unique_ptr<renderer::RenderProject> synth_project(std::uint32_t rate, float gain_db = 0) {
    auto p = project(rate, {track(1, {}, gain_db), track(2)});
    p->instruments[0].slot = synth::make_synth(rate);
    return p;
}

// Reads the slots straight from the renderer, which works because render() runs on the test's own
// thread.
std::size_t active(const renderer::Renderer& r) {
    std::size_t n = 0;
    for (const auto& s : r.notes) n += s.active ? 1 : 0;
    return n;
}

class LiveOverBlocks : public testing::TestWithParam<RateBlock> {};

// The note lasts rate / 10 frames and the first render covers rate / 5, so it both sounds and ends
// inside that call, and what follows is just its tail.
TEST_P(LiveOverBlocks, PreviewNoteSoundsWhileStoppedAndTheTailEndsAfterTwoSeconds) {
    const auto [rate, block] = GetParam();
    Rig rig(synth_project(rate));
    rig.push(cmd::master_gain(-200));  // never applies while stopped
    rig.push(cmd::preview_note(1, 60, 100, 0, rate / 10));
    const auto out = rig.render(rate / 5, block);
    double energy = 0;
    for (float x : out) energy += x * x;
    EXPECT_GT(energy, 1.0);
    EXPECT_EQ(active(*rig.r), 0u);
    // Two seconds in one-frame blocks would take 2 * rate calls, so block size 1 uses 64 here.
    rig.render(2 * rate, block > 1 ? block : 64);
    EXPECT_LT(rig.r->tails[0], 1);
    const auto idle = rig.r->idle_clock;
    rig.render(block, block);
    EXPECT_EQ(rig.r->idle_clock, idle);  // nothing rendered any more
}

INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, LiveOverBlocks, testing::ValuesIn(rates_and_blocks()), rate_block_name);

TEST(Live, SlotsRetriggerStealAndExpire) {
    Rig rig(synth_project(48000));
    rig.push(cmd::preview_note(1, 60, 100, 0, 0));
    rig.render(64, 64);
    EXPECT_EQ(active(*rig.r), 0u);  // duration 0 lives one frame of slot time
    // The second push repeats the first and reuses its slot; the third differs in its fourth
    // argument and takes a slot of its own, which gives two.
    rig.push(cmd::preview_note(1, 60, 100, 0, 10000));
    rig.push(cmd::preview_note(1, 60, 100, 0, 10000));
    rig.push(cmd::preview_note(1, 60, 100, 1, 10000));
    rig.render(1, 1);
    EXPECT_EQ(active(*rig.r), 2u);
    // Two slots are in use, so fourteen more pitches, 70 to 83, fill all sixteen. Pitch 75 gets
    // 500 frames against at least 10000 for the others, which makes it the one to lose its slot to
    // the next note.
    for (std::uint8_t p = 0; p < 14; ++p) rig.push(cmd::preview_note(1, 70 + p, 100, 0, p == 5 ? 500 : 10000 + p));
    rig.render(1, 1);
    EXPECT_EQ(active(*rig.r), 16u);
    rig.push(cmd::preview_note(1, 100, 100, 0, 10000));
    rig.render(1, 1);
    for (const auto& s : rig.r->notes) EXPECT_FALSE(s.active && s.pitch == 75);  // the shortest went
    rig.push(cmd::track_mute(2, true));  // muting any track releases every slot
    rig.render(1, 1);
    EXPECT_EQ(active(*rig.r), 0u);
}

TEST(Live, LiveNotesPlayAtMostEightEventsAndStopAtTheMarker) {
    Rig rig(synth_project(48000));
    std::vector<renderer::LiveNoteEvent> ev;
    for (std::uint8_t p = 0; p < 10; ++p) ev.push_back({static_cast<std::uint8_t>(40 + p), 90, 0, true});
    rig.push(cmd::live_notes(1, ev, 48000));
    rig.render(1, 1);
    EXPECT_EQ(active(*rig.r), 8u);
    auto c = cmd::live_notes(1, std::vector<renderer::LiveNoteEvent>{{40, 0, 0, false}, {41, 0, 0, false}}, 0);
    // The marker replaces the release of pitch 41 while the count still says 2, so reading has to
    // end at the marker: pitch 40 is released and 8 - 1 = 7 notes stay active.
    c.events[1] = renderer::kNoEvent;
    c.count = 2;
    rig.push(c);
    rig.render(1, 1);
    EXPECT_EQ(active(*rig.r), 7u);
}

TEST(Live, NoteRingDropsWhenFullAndCapturesWhilePlaying) {
    Rig rig(synth_project(48000));
    // The ring takes 128 events and the push of the 129th returns without storing it. All of them
    // name the same note, so draining the ring leaves one active slot.
    for (int i = 0; i < 129; ++i) renderer::live::push_note_event(rig.handle, {1, 60, 100, 1});
    EXPECT_EQ(rig.r->note_ring->read_available(), 128u);
    rig.render(1, 1);
    EXPECT_EQ(rig.r->note_ring->read_available(), 0u);
    EXPECT_EQ(active(*rig.r), 1u);
    // A note-on from the ring carries no length and gets 30 seconds of slot time: 48000 * 30 =
    // 1440000 frames, less the one just rendered.
    EXPECT_EQ(rig.r->notes[0].remaining, 48000 * 30 - 1);

    rig.handle.midi.shared->capture[1].store(true);
    rig.play_from(500);
    rig.render(10, 10);
    renderer::live::push_note_event(rig.handle, {1, 62, 80, 1});
    renderer::live::push_note_event(rig.handle, {1, 62, 0, 0});
    renderer::live::push_note_event(rig.handle, {2, 62, 80, 1});  // no instrument: ignored
    rig.render(10, 10);
    const auto events = midi_capture::drain_events(rig.handle.midi);
    ASSERT_EQ(events.size(), 2u);
    // An event gets the playback position at the start of the block that drains it: 500 plus the
    // 10 frames already rendered.
    EXPECT_EQ(events[0].position, 510u);
    EXPECT_TRUE(events[0].on);
    EXPECT_EQ(events[0].velocity, 80);
    EXPECT_FALSE(events[1].on);
    EXPECT_EQ(events[1].velocity, 0);
}

TEST(Audition, LoopPlaysTheSourceOverAndOverAndOnceEndsInTheBlock) {
    std::vector<float> src(100);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i + 1) / 1000.0f;
    Rig rig(project(48000, {}));
    ASSERT_TRUE(rc::send_audition(rig.handle, buffer(src), true));
    const auto looped = channel(rig.render(512, 512), 1);
    for (std::size_t k = 0; k < 512; ++k) ASSERT_FLOAT_EQ(looped[k], src[k % 100]) << k;
    // 512 frames run through the 100-sample source five times and 12 samples into the sixth pass.
    EXPECT_EQ(rig.handle.transport->audition_position.load(), 12u);

    ASSERT_TRUE(rc::send_audition(rig.handle, buffer(src), false));
    const auto once = channel(rig.render(512, 512), 0);
    EXPECT_FLOAT_EQ(once[99], src[99]);
    // The source ends inside the block, so the remaining 412 frames must be silence and the
    // playing flag must already be cleared when the block returns.
    EXPECT_EQ(once[100], 0.0f);
    EXPECT_FALSE(rig.handle.transport->audition_playing.load());
    rig.push(cmd::audition_resume());  // from the start again after the end
    EXPECT_FLOAT_EQ(channel(rig.render(512, 512), 0)[0], src[0]);

    ASSERT_TRUE(rc::send_audition(rig.handle, buffer(src), true));
    rig.render(8, 8);
    rig.push(cmd::play());  // playing ends the audition
    rig.render(8, 8);
    EXPECT_FALSE(rig.r->audition);
    EXPECT_FALSE(rig.handle.transport->audition_playing.load());
}

}  // namespace
