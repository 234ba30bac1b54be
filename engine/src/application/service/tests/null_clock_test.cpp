// The null clock playing the renderer in real time while a service thread
// sends commands: replaced objects are freed on the dropper thread and the
// clock thread never allocates, frees, locks or waits.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "application/service/block_clock.hpp"
#include "application/service/null_backend.hpp"
#include "application/service/retired_dropper.hpp"
#include "testing/counting_hooks.hpp"

namespace {

namespace rc = renderer::commands;
namespace cmd = renderer::command;

// Builds the given number of tracks, each with one second of stereo noise. The seed depends on the
// track, so no two tracks carry the same signal. Ids start at 1, which is how the commands below
// address them.
std::unique_ptr<renderer::RenderProject> noise_project(std::size_t tracks) {
    auto p = std::make_unique<renderer::RenderProject>();
    for (std::size_t t = 0; t < tracks; ++t) {
        auto b = std::make_shared<renderer::AudioBuffer>();
        b->channels = 2;
        b->samples.resize(2 * 48000);
        std::uint32_t x = 12345 + static_cast<std::uint32_t>(t);
        for (float& s : b->samples) s = static_cast<float>((x = x * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
        renderer::RenderTrack track;
        track.id = static_cast<std::uint32_t>(t + 1);
        track.gain_db = -12;
        track.clips.push_back({b, 0});
        p->tracks.push_back(std::move(track));
        p->instruments.emplace_back();
    }
    return p;
}

// Makes a new equaliser and compressor chain on each call, since sending a chain hands over its
// ownership. Both processors are prepared for 48 kHz here, before the clock thread can ever see
// them.
std::unique_ptr<inserts::ProcessorChain> chain() {
    auto c = std::make_unique<inserts::ProcessorChain>();
    auto eq = dsp::Eq::create(2);
    auto comp = dsp::Compressor::create(2, -20, 4, 10);
    EXPECT_TRUE(eq && eq->prepare(48000) && comp && comp->prepare(48000));
    c->inserts.push_back(inserts::make_insert("eq", std::move(*eq), 48000));
    c->inserts.push_back(inserts::make_insert("comp", std::move(*comp), 48000));
    return c;
}

// Keeps a renderer busy with commands for 1.2 s on a real-time clock. It then checks the clock
// thread's counts, the amount of audio played and the thread on which replaced chains were freed.
TEST(NullClock, PlaysInRealTimeWhileCommandsArriveAndFreesNothingOnItsThread) {
    // Guards the list while the dropper thread appends to it.
    std::mutex m;
    std::vector<std::pair<renderer::RetiredTag, std::thread::id>> dropped;
    auto dropper = service::spawn_retired_dropper([&](renderer::RetiredTag tag) {
        std::lock_guard lock(m);
        dropped.emplace_back(tag, std::this_thread::get_id());
    });
    auto made = renderer::create_renderer(noise_project(8), service::steady_block_clock());
    ASSERT_TRUE(made);
    auto handle = std::move(made->first);
    // Set before the first chain is sent, so that objects retired from then on have a way to the
    // dropper.
    handle.dropper = dropper.sender();
    for (std::uint32_t t = 1; t <= 8; ++t) ASSERT_TRUE(rc::send_insert_chain(handle, t, chain()));
    // The loop is shorter than the 48000-frame buffers, so the tracks keep sounding for the whole
    // run instead of falling silent after a second.
    ASSERT_TRUE(rc::push_command_blocking(handle, cmd::loop_region(true, 0, 40000)));
    ASSERT_TRUE(rc::push_command_blocking(handle, cmd::play()));

    counting_hooks::Counts counts;
    // Shows that the stop hook really ran. Without it, zeros that were never filled in would pass
    // the checks below.
    std::atomic<bool> counted{false};
    null_backend::ClockHooks hooks;
    hooks.on_start = [] {
        counting_hooks::g_counts = {};
        counting_hooks::g_on = true;
    };
    hooks.on_stop = [&] {
        counting_hooks::g_on = false;
        // Copied at the moment the clock ends, so later work by the test can't change the numbers.
        counts = counting_hooks::g_counts;
        counted = true;
    };
    auto clock = null_backend::start_clock(std::move(made->second), {128, 0, 2, 48000}, std::move(hooks));

    const auto start = std::chrono::steady_clock::now();
    int round = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1200)) {
        const auto t = static_cast<std::uint32_t>(round % 8 + 1);
        // Cycles through tracks 1 to 8 and through gains from -12 to -17 dB. The pan below moves
        // from -0.4 to 0.4 in five steps.
        ASSERT_TRUE(rc::push_command_blocking(handle, cmd::track_gain(t, -12.0f - static_cast<float>(round % 6))));
        ASSERT_TRUE(rc::push_command_blocking(handle, cmd::track_pan(t, (round % 5) * 0.2f - 0.4f)));
        ASSERT_TRUE(rc::push_command_blocking(handle, cmd::send_level(0, t, -6)));
        // Each track already has a chain from the setup, so each chain sent here retires one. At
        // about 10 ms a round, the run reaches rounds 0, 20, 40 and so on up to 100, if it isn't
        // slowed down.
        if (round % 20 == 0) {
            ASSERT_TRUE(rc::send_insert_chain(handle, t, chain()));
        }
        rc::drain_returned(handle);
        ++round;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read before the stop, so the block count checked below may be higher but not lower.
    const auto frames = clock.shared().frame_counter.load();
    clock.stop();
    ASSERT_TRUE(counted);
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.frees, 0u);
    EXPECT_EQ(counts.locks, 0u);
    EXPECT_EQ(counts.waits, 0u);
    // About 1.2 s of audio went by in real time.
    EXPECT_GT(frames, 48000u);
    // 1.2 s at 48 kHz is 57600 frames. The wide bounds leave room for a busy machine but catch a
    // clock that runs flat out.
    EXPECT_LT(frames, 48000u * 2);
    // Every block played is counted (blocks of 128 frames).
    EXPECT_GE(handle.metrics->block_count.load(), frames / 128);

    // The order matters: the last returned objects are drained first, then the handle's sender is
    // released, and only then is the dropper joined, as it runs on while a sender exists.
    rc::drain_returned(handle);
    handle.dropper.reset();
    const auto dropper_thread = dropper.thread_id();
    dropper.join();
    std::size_t chains = 0;
    // The list is read without the mutex because the thread that wrote to it has been joined.
    for (const auto& [tag, id] : dropped) {
        EXPECT_EQ(id, dropper_thread);
        chains += tag == renderer::RetiredTag::InsertChain ? 1 : 0;
    }
    // One less than the six replacements a run on time makes.
    EXPECT_GE(chains, 5u);
}

// Both objects are sent just before the only sender taken here goes out of scope. The join must
// return, and only after the two have been freed.
TEST(RetiredDropper, EndsWhenItsLastSenderGoes) {
    std::atomic<int> freed{0};
    auto dropper = service::spawn_retired_dropper([&](renderer::RetiredTag) { ++freed; });
    {
        auto tx = dropper.sender();
        tx.send(renderer::RetiredObject(std::make_unique<renderer::PitchPointList>()));
        tx.send(renderer::RetiredObject(std::make_unique<routing::RoutingPlan>()));
    }
    dropper.join();
    EXPECT_EQ(freed.load(), 2);
}

}  // namespace
