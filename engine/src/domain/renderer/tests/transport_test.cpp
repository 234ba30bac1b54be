// Command transport and retirement: refusals, the bounded blocking push, the
// return ring with its spare slots, and commands that wait for room.

#include <thread>

#include "domain/renderer/tests/render_fixture.hpp"

namespace {

using namespace render_test;
using renderer::RendererQueueError;
using K = RendererQueueError::Kind;
namespace cmd = renderer::command;
namespace rc = renderer::commands;

// A chain whose only job is to tell when it is freed.
struct Tracked {
    // Must stay declared before `watch`, which is initialised from it.
    std::shared_ptr<int> token = std::make_shared<int>(0);
    std::weak_ptr<int> watch{token};
    // The chain's gain_reduction pointer is built on the token's reference count, so the count
    // lives as long as the chain does. Call this once per Tracked, since the token is given up
    // here.
    std::unique_ptr<inserts::ProcessorChain> chain() {
        auto c = std::make_unique<inserts::ProcessorChain>();
        auto comp = dsp::Compressor::create(2, -20, 4, 10);
        c->inserts.push_back(inserts::make_insert("c", std::move(*comp), 48000));
        c->inserts.back().gain_reduction = std::shared_ptr<std::atomic<std::int32_t>>(
            token, new std::atomic<std::int32_t>(0));  // shares the token's count
        // Without this the Tracked itself would keep the count alive and freed() could not turn
        // true while the test still runs.
        token.reset();
        return c;
    }
    bool freed() const { return watch.expired(); }
};

// Ids are consecutive from first_id, so tracks(128) holds ids 1 to 128.
std::unique_ptr<renderer::RenderProject> tracks(std::size_t n, std::uint32_t first_id = 1) {
    std::vector<renderer::RenderTrack> t;
    for (std::size_t i = 0; i < n; ++i) t.push_back(track(first_id + static_cast<std::uint32_t>(i)));
    return project(48000, std::move(t));
}

// 128 tracks are accepted and 129 refused, which pins the limit from both sides.
TEST(Construction, ChecksTrackCountAndIdsBeforeAnything) {
    EXPECT_TRUE(renderer::create_renderer(tracks(128), {}));
    auto too_many = renderer::create_renderer(tracks(129), {});
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), (RendererQueueError{K::TooManyTracks, 129, 128, 0}));
    EXPECT_EQ(too_many.error().message(), "129 tracks exceed the maximum of 128");
    EXPECT_EQ(too_many.error().debug(), "TooManyTracks { count: 129, max: 128 }");
    // The two tracks with id 3 have another between them, so comparing neighbours alone would not
    // find the duplicate.
    auto p = project(48000, {track(3), track(5), track(3)});
    auto dup = renderer::create_renderer(std::move(p), {});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "duplicate track id 3");
    EXPECT_EQ(dup.error().debug(), "DuplicateTrackId { id: 3 }");
}

// The command ring is already full, so a sender that looked at the ring first would answer
// CommandQueueFull instead of the project's own error.
TEST(Senders, ProjectChecksComeBeforeTheRings) {
    Rig rig(tracks(1));
    for (int i = 0; i < 256; ++i) rig.push(cmd::play());
    auto r = rc::send_project(rig.handle, tracks(129));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::TooManyTracks);
    auto dup = project(48000, {track(3), track(5), track(3)});
    EXPECT_EQ(rc::send_project(rig.handle, std::move(dup)).error().id, 3u);
}

TEST(Senders, FullCommandRingRefusesAndFreesThePayload) {
    Rig rig(tracks(1));
    // Nothing renders in between, so these 256 commands stay queued and take every slot of the
    // command ring.
    for (int i = 0; i < 256; ++i) rig.push(cmd::play());
    Tracked t;
    auto r = rc::send_insert_chain(rig.handle, 1, t.chain());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the command queue is full");
    // The sender received the chain by unique_ptr, and a refusal destroys it before returning; the
    // caller does not get it back for another try.
    EXPECT_TRUE(t.freed());
    EXPECT_EQ(rc::send_routing(rig.handle, std::make_unique<routing::RoutingPlan>()).error().kind, K::CommandQueueFull);
    EXPECT_EQ(rc::send_clear_pitch_shifters(rig.handle).error().kind, K::CommandQueueFull);
}

TEST(Senders, BlockingPushGivesUpAfterHalfASecondAndFreesItsPayload) {
    Rig rig(tracks(1));
    for (int i = 0; i < 256; ++i) rig.push(cmd::play());
    // Time moves only as the clock is read, so the limit is reached by the loop's own polling and
    // the result does not depend on machine speed.
    rig.fake.step = 1'000'000;  // 1 ms per clock read
    Tracked t;
    renderer::RenderCommand c;
    c.kind = renderer::CommandKind::InsertChain;
    c.track = 1;
    // The command record carries a raw pointer, so ownership passes to the push here. On failure
    // the push has to free the chain, which the check on freed() confirms.
    c.payload = t.chain().release();
    const std::uint64_t before = rig.fake.now;
    auto r = rc::push_command_blocking(rig.handle, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::CommandQueueFull);
    EXPECT_TRUE(t.freed());
    EXPECT_GE(rig.fake.now - before, rc::kBlockingPushLimitNs);
    // The slack of 3,000,000 ns allows three clock reads of 1 ms beyond the limit.
    EXPECT_LE(rig.fake.now - before, rc::kBlockingPushLimitNs + 3'000'000);
}

TEST(Senders, BlockingPushWaitsForTheAudioThread) {
    Rig rig(tracks(1));
    // A real clock replaces the fake one because the push now has to wait for another thread,
    // which needs real time to pass.
    rig.handle.clock.now_ns = [](void*) -> std::uint64_t {
        return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    };
    for (int i = 0; i < 256; ++i) rig.push(cmd::play());
    // The single render comes after about 20 ms, well inside the half second, and takes commands
    // out of the full ring so that the waiting push finds room.
    std::thread audio([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rig.render(1, 1);
    });
    // EXPECT rather than ASSERT matters here: an early return would skip the join, and destroying
    // a joinable std::thread ends the program.
    EXPECT_TRUE(rc::push_command_blocking(rig.handle, cmd::stop()));
    audio.join();
}

TEST(Retirement, UnknownTrackPayloadsComeBackAndDrainFreesThemWithoutDropper) {
    Rig rig(tracks(1));
    EXPECT_EQ(rc::drain_returned(rig.handle), 0u);
    Tracked t;
    // The rig only has track 1, so the command itself is accepted and the chain finds no place to
    // go once it is rendered.
    ASSERT_TRUE(rc::send_insert_chain(rig.handle, 42, t.chain()));
    rig.render(16, 16);
    // The render call hands the chain back instead of destroying it, so the freeing happens in
    // drain_returned, on the caller's side.
    EXPECT_FALSE(t.freed());
    EXPECT_EQ(rc::drain_returned(rig.handle), 1u);
    EXPECT_TRUE(t.freed());
}

TEST(Retirement, DrainSendsToTheDropperAndFreesWhenItsReceiverIsGone) {
    Rig rig(tracks(1));
    auto [tx, rx] = renderer::retired_channel();
    rig.handle.dropper = tx;
    Tracked a, b;
    ASSERT_TRUE(rc::send_insert_chain(rig.handle, 42, a.chain()));
    rig.render(16, 16);
    EXPECT_EQ(rc::drain_returned(rig.handle), 1u);
    // With a live receiver, draining only passes the object on, and whoever receives it decides
    // when it dies.
    EXPECT_FALSE(a.freed());
    auto got = rx.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->tag(), renderer::RetiredTag::InsertChain);
    got.reset();
    EXPECT_TRUE(a.freed());
    { auto gone = std::move(rx); }
    // The receiver was destroyed just above, so the hand-over cannot succeed and the drain has to
    // free the chain itself.
    ASSERT_TRUE(rc::send_insert_chain(rig.handle, 42, b.chain()));
    rig.render(16, 16);
    rc::drain_returned(rig.handle);
    EXPECT_TRUE(b.freed());
}

TEST(Retirement, ClearingAllShiftersUsesTheReturnRingOnly) {
    Rig rig(tracks(128));
    for (std::uint32_t id = 1; id <= 128; ++id) {
        ASSERT_TRUE(rc::send_pitch_shifter(rig.handle, id, std::make_unique<renderer::LivePitchShifter>()));
        if (id % 64 == 0) rig.render(1, 1);
    }
    rig.render(1, 1);
    // The tracks had no shifters before, so installing the first 128 replaces nothing and retires
    // nothing.
    EXPECT_EQ(rc::drain_returned(rig.handle), 0u);
    ASSERT_TRUE(rc::send_clear_pitch_shifters(rig.handle));
    rig.render(1, 1);
    // One command retires 128 objects in a single render. They fit the 256 places of the return
    // ring, so no spare slot is used and the pending flag stays clear.
    EXPECT_FALSE(rig.handle.retired_pending->load());
    EXPECT_EQ(rig.handle.returns->size(), 128u);
    EXPECT_EQ(rc::drain_returned(rig.handle), 128u);
}

TEST(Retirement, FullReturnRingParksInSpareSlotsInOrderAndSendersRefuse) {
    Rig rig(tracks(1));
    // 258 is the ring's 256 places plus two. Track 42 does not exist, so each chain comes straight
    // back, and the last two have to go to spare slots 0 and 1.
    for (int i = 0; i < 258; ++i) {
        renderer::RenderCommand c;
        c.kind = renderer::CommandKind::InsertChain;
        c.track = 42;
        // The raw pointer belongs to the command from here on and travels back through the return
        // ring or a spare slot.
        c.payload = new inserts::ProcessorChain;
        if (i == 256) rig.render(1, 1);  // the first 256 fill the return ring
        ASSERT_TRUE(rc::push_command_blocking(rig.handle, c));
    }
    rig.render(1, 1);
    EXPECT_EQ(rig.handle.returns->size(), 256u);
    EXPECT_FALSE(rig.r->spare[0].empty());
    EXPECT_FALSE(rig.r->spare[1].empty());
    EXPECT_TRUE(rig.r->spare[2].empty());
    EXPECT_TRUE(rig.handle.retired_pending->load());
    // A sender drains the ring, but the parked objects still refuse it.
    auto refused = rc::send_clear_pitch_shifters(rig.handle);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "retired objects are still pending in the renderer");
    rig.render(1, 1);  // the flush moves the parked objects
    EXPECT_FALSE(rig.handle.retired_pending->load());
    // Only the two formerly parked chains are left, since the refused sender had already drained
    // the other 256.
    EXPECT_EQ(rc::drain_returned(rig.handle), 2u);
    EXPECT_TRUE(rc::send_clear_pitch_shifters(rig.handle));
}

TEST(Retirement, CommandsWaitWhileWhatTheyMayRetireCannotBeTaken) {
    Rig rig(tracks(128));
    for (std::uint32_t id = 1; id <= 128; ++id) {
        ASSERT_TRUE(rc::send_pitch_shifter(rig.handle, id, std::make_unique<renderer::LivePitchShifter>()));
        if (id % 64 == 0) rig.render(1, 1);
    }
    rig.render(1, 1);
    // An undrained return ring and spare slots mostly taken.
    for (int i = 0; i < 256; ++i) {
        // Pushing on the renderer's own end fills the return ring without any command, so the next
        // render starts with no room in it.
        renderer::RetiredObject o(std::make_unique<renderer::PitchPointList>());
        ASSERT_TRUE(rig.r->returns->try_push(o));
    }
    for (int i = 0; i < 200; ++i) rig.r->spare[i] = renderer::RetiredObject(std::make_unique<renderer::PitchPointList>());
    rig.push(cmd::clear_pitch_shifters());
    // This command retires nothing and could run at once, but letting it overtake the waiting one
    // would break the order in which commands were sent.
    rig.push(cmd::master_gain(-6));
    rig.render(1, 1);  // no abort: the command waits, and so does the one behind it
    // The shifters and the gain are both untouched, so the waiting command has not been carried
    // out in part.
    EXPECT_TRUE(rig.r->shifters[0]);
    EXPECT_EQ(rig.r->master_db, 0.0f);
    EXPECT_EQ(rc::drain_returned(rig.handle), 256u);
    rig.render(1, 1);
    EXPECT_FALSE(rig.r->shifters[0]);
    EXPECT_FALSE(rig.r->shifters[127]);
    EXPECT_EQ(rig.r->master_db, -6.0f);
    // The flush first moves the 200 parked lists into the emptied ring, which leaves 56 places for
    // shifters. The other 72 of the 128 are parked and come back after the next render.
    EXPECT_EQ(rc::drain_returned(rig.handle), 256u);
    rig.render(1, 1);
    EXPECT_EQ(rc::drain_returned(rig.handle), 72u);  // 200 + 128 in all
    EXPECT_FALSE(rig.handle.retired_pending->load());
}

TEST(Commands, ObjectsOfEveryKindAreSwappedAndRetiredWithTheirTags) {
    Rig rig(project(48000, {track(1)}));
    auto [tx, rx] = renderer::retired_channel();
    // Moving the sender leaves the handle as its only owner, which the receiving loop at the end
    // depends on.
    rig.handle.dropper = std::move(tx);
    auto lanes = [] {
        auto l = std::make_unique<automation::LaneList>();
        l->push_back({automation::LaneTarget::volume, {}, {}, {{0, 0.0f}}});
        return l;
    };
    ASSERT_TRUE(rc::send_automation(rig.handle, 1, lanes()));
    ASSERT_TRUE(rc::send_automation(rig.handle, 1, lanes()));                                   // 7: old lanes
    // An empty list removes the lanes in place and is not kept itself, so both the old list and
    // the new one come back. The next empty list finds nothing to remove and comes back alone.
    ASSERT_TRUE(rc::send_automation(rig.handle, 1, std::make_unique<automation::LaneList>()));  // 7, 7
    ASSERT_TRUE(rc::send_automation(rig.handle, 1, std::make_unique<automation::LaneList>()));  // 7: no lanes left
    ASSERT_TRUE(rc::send_pitch_points(rig.handle, 1, std::make_unique<renderer::PitchPointList>()));  // 3
    ASSERT_TRUE(rc::send_midi_clips(rig.handle, 9, std::make_unique<renderer::MidiClipList>()));      // 4
    ASSERT_TRUE(rc::send_audition(rig.handle, buffer({0.1f}), false));
    ASSERT_TRUE(rc::send_routing(rig.handle, std::make_unique<routing::RoutingPlan>()));
    ASSERT_TRUE(rc::send_routing(rig.handle, std::make_unique<routing::RoutingPlan>()));  // 6
    // Starting playback ends the audition sent above, and its buffer is what retires with tag 5.
    rig.push(cmd::play());                                                               // 5
    ASSERT_TRUE(rc::send_project(rig.handle, project(48000, {track(1)})));               // 0
    rig.render(8, 8);
    rc::drain_returned(rig.handle);
    // This drops the last sender. Without it the loop below would wait for more objects once the
    // nine were read.
    rig.handle.dropper.reset();
    std::vector<int> tags;
    while (auto o = rx.recv()) tags.push_back(static_cast<int>(o->tag()));
    // The order is that of the commands, with the replaced project last.
    EXPECT_EQ(tags, (std::vector<int>{7, 7, 7, 7, 3, 4, 6, 5, 0}));
    EXPECT_FALSE(rig.r->lanes[0]);
}

TEST(Commands, TextsMustFitTheRecordWhole) {
    auto ok = cmd::insert_param(3, "eq-1", "band1_gain", 2.5);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->insert_id(), "eq-1");
    EXPECT_EQ(ok->name(), "band1_gain");
    EXPECT_EQ(ok->number, 2.5);
    // A text one byte over the limit is refused with an error and not cut short, since a shortened
    // id would name a different insert.
    auto long_text = cmd::insert_bypass(3, std::string(257, 'x'), true);
    ASSERT_FALSE(long_text);
    EXPECT_EQ(long_text.error(), "texts of 257 bytes do not fit a render command (256 at most)");
}

}  // namespace
