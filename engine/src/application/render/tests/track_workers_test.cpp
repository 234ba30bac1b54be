// Tracks rendered side by side on helper threads: every task runs once per
// round, and renders come out bit for bit as one track after another.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "application/render/offline.hpp"
#include "application/render/track_workers.hpp"
#include "application/render/tests/offline_support.hpp"

namespace {

using namespace offline_test;

using Hits = std::vector<std::atomic<int>>;

TEST(TrackWorkers, RunEveryTaskExactlyOnceInEveryRound) {
    for (unsigned helpers : {0u, 1u, 3u}) {
        offline::TrackWorkers w(helpers);
        EXPECT_EQ(w.helpers(), helpers);
        Hits hits(128);
        // Going from 128 tasks to 5 and then to 0 would expose a helper still working from an
        // earlier, larger round. The 3000 rounds use each count 500 times.
        constexpr std::size_t kCounts[] = {0, 1, 2, 16, 128, 5};
        for (int round = 0; round < 3000; ++round) {
            const std::size_t count = kCounts[round % 6];
            w.run(
                count,
                [](void* c, std::size_t i) { (*static_cast<Hits*>(c))[i].fetch_add(1, std::memory_order_relaxed); },
                &hits);
            // Every task has run when run returns.
            for (std::size_t i = 0; i < hits.size(); ++i)
                ASSERT_EQ(hits[i].exchange(0), i < count ? 1 : 0) << helpers << " " << round << " " << i;
        }
    }
}

// Counts the rounds that reach the helpers.
struct CountingRunner final : renderer::TrackRunner {
    offline::TrackWorkers workers{3};
    // Not atomic, so run has to be entered by one thread at a time.
    int rounds = 0;
    void run(std::size_t count, void (*task)(void*, std::size_t), void* context) noexcept override {
        ++rounds;
        workers.run(count, task, context);
    }
};

// Fixed arithmetic from the seed, with unsigned wraparound, so every call with the same arguments
// gives the same noise. The shift leaves 24 bits, which a float holds exactly; dividing by 8388608
// and subtracting 1 maps them to -1 up to just under 1, before the amplitude.
std::vector<float> stereo_noise(std::size_t frames, std::uint32_t seed, float amplitude) {
    std::vector<float> v(2 * frames);
    for (float& x : v) x = amplitude * (static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 8388608.0f - 1.0f);
    return v;
}

// Prepares the effect for 48 kHz before wrapping it as an insert. The argument must hold an effect
// and not an error, as it is used without a check.
template <class E>
inserts::InsertProcessor insert(std::string id, std::expected<E, dsp::Error> made) {
    (void)made->prepare(48000);
    return inserts::make_insert(std::move(id), std::move(*made), 48000);
}

// Six tracks of noise and a sine through equalisers, compressors of every
// detector and a delay, one muted, a limiter on the master; with a volume
// lane on one track when asked.
offline::PreparedRender song(bool lane) {
    std::vector<renderer::RenderTrack> tracks;
    // Every track differs in seed, loudness, start, gain and pan, so a mixed-up track changes the
    // sum. Track 1 starts at frame 100 with pan -0.3, track 5 at frame 500 with pan 0.9, and track
    // 4 is the muted one.
    for (std::uint32_t i = 1; i <= 5; ++i)
        tracks.push_back(track(i, {{buffer(stereo_noise(30000, i, 0.3f * static_cast<float>(i)), 2), 100 * i}},
                               -3.0f * static_cast<float>(i), -0.6f + 0.3f * static_cast<float>(i), i == 4));
    std::vector<float> tone(30000);
    for (std::size_t k = 0; k < tone.size(); ++k) tone[k] = 0.7f * static_cast<float>(std::sin(0.05 * static_cast<double>(k)));
    tracks.push_back(track(6, {{buffer(std::move(tone)), 0}}));
    auto p = prepared(std::move(tracks));
    for (std::uint32_t i = 1; i <= 6; ++i) {
        auto eq = dsp::Eq::create(2);
        (void)eq->set_band(0, {200.0f * static_cast<float>(i), 5.0f, 1.2f, 12, dsp::eq::kPeak, true});
        (void)eq->set_band(1, {80.0f, 0.0f, 1.0f, 24, 0, true});
        eq->set_band_count(2);
        auto comp = dsp::Compressor::create(2, -20.0f - static_cast<float>(i), 2.0f + static_cast<float>(i), 5);
        // The settings depend on the track: even ones use the peak detector, 3 and 6 a 6 dB knee,
        // 5 a detector frequency of 90 Hz, and 2 a partial mix.
        comp->set_peak_detector(i % 2 == 0);
        comp->set_knee_db(i % 3 == 0 ? 6.0f : 0.0f);
        comp->set_detector_hz(i == 5 ? 90.0f : 0.0f);
        comp->set_mix(i == 2 ? 0.6f : 1.0f);
        std::vector<inserts::InsertProcessor> v;
        v.push_back(insert("eq", std::move(eq)));
        v.push_back(insert("comp", std::move(comp)));
        // A delay plays back audio from earlier blocks, so this track also checks that state
        // carries over correctly from round to round.
        if (i == 3) v.push_back(insert("delay", dsp::Delay::create(2, 120, 0.4f, 0.3f)));
        p.chains.emplace_back(i, chain_of(std::move(v)));
    }
    p.chains.emplace_back(0, chain_of([] {
                              std::vector<inserts::InsertProcessor> v;
                              v.push_back(limiter());
                              return v;
                          }()));
    if (lane) p.lanes.emplace_back(2, volume_lane(-4.0f));
    return p;
}

// Not a multiple of 512: 39 full blocks make 19968 frames and leave a last one of 32. The sources
// are 30000 frames long, so they sound to the end.
constexpr std::int64_t kFrames = 20000;

// Through the full block renderer, as the range render drives it.
std::vector<float> played(offline::PreparedRender p, renderer::TrackRunner* runner) {
    auto made = offline::create_offline_renderer(std::move(p));
    EXPECT_TRUE(made);
    auto& [h, r] = *made;
    // Set before the first block. A null runner means the tracks are rendered one after another.
    // The renderer keeps only the pointer, so the runner must outlive it.
    r->track_runner = runner;
    // Locate goes in ahead of play, so that playback begins at frame 0.
    EXPECT_TRUE(h.commands->queue.push(renderer::command::locate(0)));
    EXPECT_TRUE(h.commands->queue.push(renderer::command::play()));
    std::vector<float> out, block(2 * 512);
    for (std::int64_t at = 0; at < kFrames; at += 512) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(512, kFrames - at));
        renderer::mix::render_block(*r, block.data(), 2 * n);
        renderer::commands::drain_returned(h);
        // Only the first 2 * n values belong to this block; after a short last block the rest are
        // left over from the one before.
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(2 * n));
    }
    return out;
}

// Sources and the direct mix, as the track render and the batch drive them.
std::vector<float> mixed(offline::PreparedRender p, renderer::TrackRunner* runner) {
    auto made = offline::create_offline_renderer(std::move(p));
    EXPECT_TRUE(made);
    auto& r = made->second;
    r->track_runner = runner;
    // No transport commands are sent on this path, so the tracks are positioned directly and each
    // call below is told its frame.
    renderer::mix::seek_tracks(*r, 0);
    offline::TrackGains gains{};
    // One pair per track in song order. The second value climbs from 0.25 to 0.75, so gains
    // applied to the wrong track would change the mix.
    for (std::size_t i = 0; i < 6; ++i) gains[i] = {0.5f, 0.25f + 0.1f * static_cast<float>(i)};
    std::vector<float> out, block(2 * 512);
    for (std::int64_t at = 0; at < kFrames; at += 512) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(512, kFrames - at));
        renderer::mix::render_sources(*r, n, at, 0);
        // The buffer is reused and still holds the previous mix, so it is cleared before the
        // tracks are mixed into it.
        std::fill(block.begin(), block.end(), 0.0f);
        renderer::mix::mix_direct(*r, block.data(), n, gains, at);
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(2 * n));
    }
    return out;
}

TEST(TrackWorkers, SideBySideRendersEqualTheSerialOnesBitForBit) {
    for (bool lane : {false, true}) {
        CountingRunner runner;
        // A fresh song for every render: each one consumes its song, and the effects must start
        // without state from an earlier pass.
        const auto serial = played(song(lane), nullptr);
        const auto side_by_side = played(song(lane), &runner);
        // Without this, a renderer that ignored the runner would compare two serial renders and
        // pass.
        EXPECT_GT(runner.rounds, 0) << lane;
        ASSERT_EQ(side_by_side.size(), serial.size());
        float loudest = 0;
        for (std::size_t i = 0; i < serial.size(); ++i) {
            // Exact equality on purpose. Float addition depends on order, so tracks summed as they
            // happen to finish would differ in the last bits.
            ASSERT_EQ(side_by_side[i], serial[i]) << lane << " " << i;
            loudest = std::max(loudest, std::abs(serial[i]));
        }
        EXPECT_GT(loudest, 0.1f);

        // The runner has already counted the rounds of the first comparison, so the second needs
        // its own starting point.
        const int before = runner.rounds;
        const auto serial_mix = mixed(song(lane), nullptr);
        const auto side_by_side_mix = mixed(song(lane), &runner);
        EXPECT_GT(runner.rounds, before) << lane;
        ASSERT_TRUE(side_by_side_mix == serial_mix) << lane;
    }
}

// The range render lends its helpers and still renders what one thread
// would: the same song twice gives the same samples.
TEST(TrackWorkers, RangeRendersAreRepeatable) {
    auto a = offline::render_range(song(false), 0, kFrames, click::ClickMode::Off, 512, 0.0f);
    auto b = offline::render_range(song(false), 0, kFrames, click::ClickMode::Off, 512, 0.0f);
    ASSERT_TRUE(a && b);
    // Ties the range render to the serial block renderer as well, so two range renders that are
    // wrong in the same way would still be caught.
    EXPECT_TRUE(*a == played(song(false), nullptr));
    EXPECT_TRUE(*a == *b);
}

}  // namespace
