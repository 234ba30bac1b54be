// Offline renders: the range render, the private setup, the single-track
// render and the batch.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "application/render/offline.hpp"
#include "application/render/render_job.hpp"
#include "application/render/threads.hpp"
#include "application/render/tests/offline_support.hpp"

namespace {

using namespace offline_test;
using offline::RenderOutput;

// Largest magnitude over both channels; 0 for an empty render.
float peak(const std::vector<float>& v) {
    float p = 0;
    for (float x : v) p = std::max(p, std::abs(x));
    return p;
}

// The frame of the largest left sample.
std::size_t peak_frame(const std::vector<float>& v) {
    std::size_t best = 0;
    // Steps over stereo frames, the left sample of frame i being at 2 * i. The strict comparison
    // keeps the first of equal peaks, and silence gives frame 0.
    for (std::size_t i = 0; i < v.size() / 2; ++i)
        if (std::abs(v[2 * i]) > std::abs(v[2 * best])) best = i;
    return best;
}

// With blocks of 512, 1000 frames are one whole block and a part of 488, 512 is exactly one block
// and 1 is a part alone. An empty range is a success with no samples here, unlike in the
// single-track render. The clip outlasts the range, so a sample that differs from 0.25 is a block
// rendered wrongly.
TEST(RenderRange, RendersExactlyTheRangeInWholeAndPartBlocks) {
    for (std::int64_t frames : {1000, 512, 1, 0}) {
        auto out = offline::render_range(prepared({track(1, {constant_clip(0.25f, 5000)})}), 100, 100 + frames,
                                         click::ClickMode::Off, 512, 0.0f);
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(out->size(), static_cast<std::size_t>(2 * frames));
        for (float x : *out) ASSERT_FLOAT_EQ(x, 0.25f);
    }
}

// -6.0206 dB is a factor of 0.5, so the 0.5 clip must come out at 0.25. A gain that ramped up or
// down from another value would show in the first sample.
TEST(RenderRange, MasterGainAppliesFromTheFirstFrame) {
    auto out = offline::render_range(prepared({track(1, {constant_clip(0.5f, 2000)})}), 0, 600, click::ClickMode::Off,
                                     512, -6.0206f);
    ASSERT_TRUE(out);
    EXPECT_NEAR((*out)[0], 0.25f, 1e-4f);
    EXPECT_NEAR(out->back(), 0.25f, 1e-4f);
}

TEST(RenderRange, RangesThatCannotBeHeldFailWithTheirText) {
    // The last case is 2^59 stereo frames, which is 2^60 floats or 2^62 bytes: the count fits its
    // type but the memory cannot be had. It must come back as the same error text and not as an
    // exception.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},  // overflows
        {0, std::int64_t{1} << 62},  // too many samples to count
        {0, std::int64_t{1} << 59},  // countable, not reservable
    };
    for (auto [start, end] : cases) {
        auto out = offline::render_range(prepared({track(1)}), start, end, click::ClickMode::Off, 512, 0.0f);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "render range is too long");
    }
}

TEST(RenderRange, RefusedProjectsAreReportedNotRenderedSilently) {
    std::vector<renderer::RenderTrack> many;
    // One track above the limit, with distinct ids so that the duplicate check cannot be what
    // refuses it.
    for (std::uint32_t i = 1; i <= 129; ++i) many.push_back(track(i));
    auto too_many = offline::render_range(prepared(std::move(many)), 0, 10, click::ClickMode::Off, 512, 0.0f);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), "129 tracks exceed the maximum of 128");
    auto twice = offline::render_range(prepared({track(4), track(4)}), 0, 10, click::ClickMode::Off, 512, 0.0f);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "duplicate track id 4");
}

// 128 tracks with a chain, a lane and a shifter each: 384 setup commands, more
// than the ring holds.
offline::PreparedRender big_setup() {
    std::vector<renderer::RenderTrack> tracks;
    // The clips are quiet so that 128 of them sum to 0.256, well below full scale, and longer than
    // the 48000 frames rendered below.
    for (std::uint32_t i = 1; i <= 128; ++i) tracks.push_back(track(i, {constant_clip(0.002f, 60000)}));
    auto p = prepared(std::move(tracks));
    for (std::uint32_t i = 1; i <= 128; ++i) {
        std::vector<inserts::InsertProcessor> ins;
        ins.push_back(compressor());
        // Chains, lanes and shifters are paired with track ids, which start at 1.
        p.chains.emplace_back(i, chain_of(std::move(ins)));
        p.lanes.emplace_back(i, volume_lane(-6.0206f));
        p.shifters.emplace_back(i, std::make_unique<renderer::LivePitchShifter>());
    }
    return p;
}

// The setup is larger than the command ring, so it can only arrive whole if the ring is drained
// while it is being filled. The test looks at the renderer's slots directly, before any block is
// rendered.
TEST(OfflineSetup, EverySetupTheRendererAcceptsIsInstalledWhole) {
    auto made = offline::create_offline_renderer(big_setup());
    ASSERT_TRUE(made) << made.error().message();
    const auto& r = *made->second;
    // Nothing may be left waiting: a command still queued here would mean a slot not yet filled.
    EXPECT_EQ(r.commands->queue.read_available(), 0u);
    // Slots count from 0 in track order, so slot 0 belongs to track id 1.
    for (std::size_t i = 0; i < 128; ++i) {
        EXPECT_TRUE(r.chains[i] && r.chains[i]->inserts.size() == 1) << i;
        EXPECT_TRUE(r.lanes[i] && r.lanes[i]->size() == 1) << i;
        EXPECT_TRUE(r.shifters[i]) << i;
    }
}

TEST(OfflineSetup, BigSetupRendersWithEveryChainAndLane) {
    auto out = offline::render_range(big_setup(), 0, 48000, click::ClickMode::Off, 512, 0.0f);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 96000u);
    // 128 x 0.002 at -6.02 dB; without the lanes it would be 0.256. The
    // compressor (threshold -18 dB) leaves a -54 dB signal alone.
    EXPECT_NEAR((*out)[2 * 47999], 0.128f, 1e-3f);
    // Every chain ran: each compressor metered its input.
    auto p = big_setup();
    // The first setup was moved into its render, so a second is built. Its histories are shared
    // and are collected before the move, which lets them be read after the renderer has gone.
    std::vector<std::shared_ptr<meter::MeterHistory>> histories;
    for (auto& [id, c] : p.chains) histories.push_back(c->inserts[0].history);
    ASSERT_TRUE(offline::render_range(std::move(p), 0, 48000, click::ClickMode::Off, 512, 0.0f));
    for (const auto& h : histories) EXPECT_GT(h->write_counter.load(), 0u);
}

// The job comes back with the samples so that a test can read the status the render reported into
// it.
struct TrackRender {
    std::vector<float> samples;
    std::shared_ptr<render_job::RenderJob> job;
};

// Renders in blocks of 512 with a fresh job that is not cancelled. On failure only the error text
// is returned and the job is lost, so the cancellation test below sets up its own.
std::expected<TrackRender, std::string> render_one(offline::PreparedRender p, std::int64_t start, std::int64_t end,
                                                   std::uint32_t id, bool centre) {
    auto job = std::make_shared<render_job::RenderJob>();
    offline::ProgressContext ctx{start, end, std::chrono::steady_clock::now(), job};
    auto s = offline_track::render_track(std::move(p), start, end, id, centre, 512, ctx);
    if (!s) return std::unexpected(s.error());
    return TrackRender{std::move(*s), job};
}

// An empty range and a reversed one share a text. The unknown track is asked for with a valid
// range, so the range check cannot hide it.
TEST(RenderTrack, RefusesEmptyRangesAndUnknownTracks) {
    auto empty = render_one(prepared({track(1)}), 10, 10, 1, false);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "render range must be non-empty");
    auto reversed = render_one(prepared({track(1)}), 10, 5, 1, false);
    ASSERT_FALSE(reversed);
    EXPECT_EQ(reversed.error(), "render range must be non-empty");
    auto missing = render_one(prepared({track(1)}), 0, 10, 99, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "track 99 is not in the project");
}

// The wanted track's clip is a constant 1.0, so each output sample reads directly as the gain
// applied to it. Track 1 plays 0.7 beside it, and any leak from it would push the samples off the
// expected levels.
TEST(RenderTrack, UsesOnlyTheTracksGainAndPan) {
    struct Case {
        float pan;
        bool centre, mute, solo_other;
        float left, right;
    };
    // -6 dB as a factor, about 0.501.
    const float level = std::pow(10.0f, -6.0f / 20.0f);
    const Case cases[] = {
        {-1.0f, false, false, false, level, 0.0f},
        {-1.0f, true, false, false, level, level},
        {0.5f, false, true, true, 0.5f * level, level},  // muted, another track soloed
    };
    for (const auto& c : cases) {
        // In the third case track 1 is soloed and track 2 muted, yet track 2 must still be heard.
        // Its pan of 0.5 halves the left side and leaves the right at full level.
        auto p = prepared({track(1, {constant_clip(0.7f, 2000)}, 0, 0, false, c.solo_other),
                           track(2, {constant_clip(1.0f, 2000)}, -6.0f, c.pan, c.mute)});
        auto out = render_one(std::move(p), 0, 1000, 2, c.centre);
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(out->samples.size(), 2000u);
        EXPECT_NEAR(out->samples[0], c.left, 1e-5f);
        EXPECT_NEAR(out->samples[1], c.right, 1e-5f);
        // Index 1998 is the left sample of the last frame, 999, in the second and partial block.
        EXPECT_NEAR(out->samples[1998], c.left, 1e-5f);
    }
}

TEST(RenderTrack, ReportsEveryBlockAndPumpsMessagesOncePerBlock) {
    // The counter is shared by the whole process, so only the difference counts.
    const auto before = threads::pumped_messages();
    auto out = render_one(prepared({track(1, {constant_clip(0.5f, 2000)})}), 0, 1000, 1, false);
    ASSERT_TRUE(out);
    EXPECT_EQ(threads::pumped_messages() - before, 3u);  // before the first block, then 512 + 488
    const auto s = out->job->status;
    EXPECT_EQ(s.frames, 1000);
    EXPECT_FLOAT_EQ(s.progress, 1.0f);
    EXPECT_EQ(s.message, "Rendu audio");
    EXPECT_FALSE(s.eta_ms);  // no estimate at 1
}

// The flag is set before the render starts. The report still goes through before the flag takes
// effect, which is why the status below is filled in and one message pump is counted.
TEST(RenderTrack, ACancelledJobStopsAtTheFirstReport) {
    const auto before = threads::pumped_messages();
    auto job = std::make_shared<render_job::RenderJob>();
    job->cancel = true;
    offline::ProgressContext ctx{0, 1000, std::chrono::steady_clock::now(), job};
    auto out = offline_track::render_track(prepared({track(1, {constant_clip(0.5f, 2000)})}), 0, 1000, 1, false, 512,
                                           ctx);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "render cancelled");
    // The report before the first block: 0.05, no frames yet, an estimate.
    EXPECT_FLOAT_EQ(job->status.progress, 0.05f);
    EXPECT_EQ(job->status.frames, 0);
    EXPECT_EQ(job->status.message, "Rendu audio");
    EXPECT_TRUE(job->status.eta_ms);
    EXPECT_EQ(threads::pumped_messages() - before, 1u);
}

// The expected values follow elapsed * (1 - progress) / progress: 10 ms at a quarter done leaves
// 10 * 0.75 / 0.25 = 30 ms. Neither 0 nor 1 gives an estimate. The last case comes to about 1e60,
// beyond 64 bits, and must stop at the maximum instead of wrapping.
TEST(Estimate, FollowsProgressAndSaturates) {
    EXPECT_EQ(offline::estimate_ms(0.5f, 1000.0), 1000u);
    EXPECT_EQ(offline::estimate_ms(0.25f, 10.0), 30u);
    EXPECT_FALSE(offline::estimate_ms(1.0f, 10.0));
    EXPECT_FALSE(offline::estimate_ms(0.0f, 10.0));
    EXPECT_EQ(offline::estimate_ms(1e-30f, 1e30), std::numeric_limits<std::uint64_t>::max());
}

// ---- batch ----

std::vector<std::vector<float>> batch(offline::PreparedRender p, std::int64_t start, std::int64_t end,
                                      std::vector<RenderOutput> outputs, float master_db = 0.0f) {
    // Passes no block hook. A failure is recorded here and an empty list returned, so callers
    // assert the size before they index.
    auto out = offline::render_batch(std::move(p), start, end, 512, outputs, master_db, {});
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? std::move(*out) : std::vector<std::vector<float>>{};
}

// The limiter sits on chain 0, the master's. Its latency makes the render run longer than the
// range, but that extra must not show in the length of any output.
TEST(RenderBatch, EveryOutputHasTheRangesLengthUnderALimiter) {
    auto p = prepared({track(1, {constant_clip(0.3f, 60000)}), track(2, {constant_clip(0.2f, 60000)})});
    std::vector<inserts::InsertProcessor> ins;
    ins.push_back(limiter());
    p.chains.emplace_back(0, chain_of(std::move(ins)));
    std::size_t hooks = 0;
    // An output with no track is the master; the others are the stems of tracks 1 and 2.
    const std::vector<RenderOutput> outs = {{}, {1, false}, {2, false}};
    auto out = offline::render_batch(std::move(p), 0, 48000, 512, outs, 0.0f, [&] { ++hooks; });
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 3u);
    for (const auto& v : *out) EXPECT_EQ(v.size(), 96000u);
    // 48000 + the limiter's latency, in 512-frame blocks.
    const std::size_t lat = dsp::limiter::lookahead_frames(48000) + 4;
    // The hook runs once per block, and the division rounds up: 48000 frames alone would be 94
    // blocks, the last one partial.
    EXPECT_EQ(hooks, (48000 + lat + 511) / 512);
    // Stems are taken ahead of the master limiter, so each keeps its own clip's level.
    EXPECT_NEAR((*out)[1][1000], 0.3f, 1e-6f);
    EXPECT_NEAR((*out)[2][1000], 0.2f, 1e-6f);
}

// An impulse at frame 1000 marks time. The limiter delays the master and not the stem, so both
// peaks land on 1000 only if the master's delay is cut from its start.
TEST(RenderBatch, MasterLatencyIsCutSoTheMasterStaysInTime) {
    auto p = prepared({track(1, {impulse_clip(0.25f, 1000, 48000)})});
    std::vector<inserts::InsertProcessor> ins;
    ins.push_back(limiter());
    p.chains.emplace_back(0, chain_of(std::move(ins)));
    auto out = batch(std::move(p), 0, 48000, {{}, {1, false}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(peak_frame(out[0]), 1000u);
    EXPECT_EQ(peak_frame(out[1]), 1000u);
}

// A track into a bus whose convolver is dry: its own path reads ahead by the
// convolver's latency.
offline::PreparedRender bus_project(bool muted = false) {
    // Track 2 has no clips: it serves as the bus, and the convolver goes on its chain.
    auto p = prepared({track(1, {impulse_clip(0.25f, 1000, 48000)}, 0, 0, muted), track(2)});
    std::vector<inserts::InsertProcessor> ins;
    ins.push_back(dry_convolver());
    p.chains.emplace_back(2, chain_of(std::move(ins)));
    const std::uint32_t ids[] = {1, 2};
    // Track 1 is an ordinary track that outputs to 2; track 2 is a bus with no output of its own,
    // so it feeds the master.
    const routing::TrackRoutingSpec specs[] = {{1, false, 2u, {}}, {2, true, std::nullopt, {}}};
    auto plan = routing::build_routing_plan(ids, specs);
    EXPECT_TRUE(plan);
    p.routing = std::make_unique<routing::RoutingPlan>(std::move(*plan));
    return p;
}

// The impulse reaches the master through the bus and the stem by the track's own path. Both must
// peak at frame 1000, whose left sample is at index 2000.
TEST(RenderBatch, StemsLineUpWithTheMasterThroughBusLatency) {
    auto out = batch(bus_project(), 0, 48000, {{}, {1, false}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), 96000u);
    EXPECT_EQ(out[1].size(), 96000u);
    EXPECT_EQ(peak_frame(out[0]), 1000u);
    EXPECT_NEAR(out[0][2000], 0.25f, 1e-4f);
    EXPECT_EQ(peak_frame(out[1]), 1000u);
    EXPECT_NEAR(out[1][2000], 0.25f, 1e-6f);
    // Silence before the impulse, nothing cut at the end.
    EXPECT_EQ(out[1][0], 0.0f);
}

// Mute takes the track out of the master, which is then silent, while the stem asked for by id
// still carries the impulse at full level.
TEST(RenderBatch, MutedStemStillHoldsItsTrackAndSoloDrivesTheMaster) {
    auto out = batch(bus_project(true), 0, 48000, {{}, {1, false}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(peak(out[0]), 0.0f);
    EXPECT_NEAR(peak(out[1]), 0.25f, 1e-6f);

    // No buses: with one track soloed the master is that track alone.
    auto solo = batch(prepared({track(1, {constant_clip(0.5f, 2000)}, 0, 0, false, true),
                                track(2, {constant_clip(0.25f, 2000)})}),
                      0, 1000, {{}});
    ASSERT_EQ(solo.size(), 1u);
    // 0.5 is track 1 alone; with track 2 mixed in it would be 0.75.
    EXPECT_NEAR(solo[0][500], 0.5f, 1e-6f);
}

// The track is panned hard left, so the right sample tells whether centring took place. The master
// ignores the flag and stays at 0 on the right, the centred stem has 0.5 on both sides, and the
// stem without the flag keeps the track's pan.
TEST(RenderBatch, CentrePanActsOnStemsOnly) {
    auto p = prepared({track(1, {constant_clip(0.5f, 2000)}, 0, -1.0f)});
    auto out = batch(std::move(p), 0, 1000, {{std::nullopt, true}, {1, true}, {1, false}});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NEAR(out[0][0], 0.5f, 1e-6f);
    EXPECT_EQ(out[0][1], 0.0f);
    EXPECT_NEAR(out[1][0], 0.5f, 1e-6f);
    EXPECT_NEAR(out[1][1], 0.5f, 1e-6f);
    EXPECT_EQ(out[2][1], 0.0f);
}

TEST(RenderBatch, BandSoloIsCarriedAndGainReductionReadBack) {
    // The live chain's eq has band 3 soloed, its compressor band 2 in its cell.
    inserts::ProcessorChain live;
    live.inserts.push_back(eq("e"));
    live.inserts.push_back(compressor("c"));
    // Solo bands live in shared atomic cells, so the test sets them as a live session would,
    // without going through the effects.
    live.inserts[0].solo_band->store(3);
    live.inserts[1].solo_band->store(2);
    offline::HandlesByTrack live_handles{{1, offline::chain_handles(live)}};

    auto p = prepared({track(1, {constant_clip(0.9f, 48000)})});
    std::vector<inserts::InsertProcessor> ins;
    ins.push_back(eq("e"));
    ins.push_back(compressor("c", -30, 8));
    // "d" exists only in the render chain; the live chain has no insert of that id.
    ins.push_back(compressor("d", -6, 2));
    p.chains.emplace_back(1, chain_of(std::move(ins)));
    // Taken before the chains are moved into the render; the handles are what gives access to the
    // meters afterwards.
    offline::HandlesByTrack render_handles{{1, offline::chain_handles(*p.chains[0].second)}};
    offline::copy_band_solo_state(p.chains, render_handles, live_handles);
    auto& chain = *p.chains[0].second;
    // For the eq the band must reach the effect itself as well as the cell; the compressor is
    // checked through its cell.
    EXPECT_EQ(std::get<dsp::Eq>(chain.inserts[0].effect).requested_solo_band(), 3);
    EXPECT_EQ(chain.inserts[0].solo_band->load(), 3);
    EXPECT_EQ(chain.inserts[1].solo_band->load(), 2);

    // Nothing has been metered yet, so there is no reading to find, and the value is 0.
    EXPECT_EQ(offline::insert_gain_reduction_db(render_handles, 1, std::nullopt), std::make_pair(false, 0.0f));
    auto out = batch(std::move(p), 0, 48000, {{1, false}});
    ASSERT_EQ(out.size(), 1u);
    const auto [found_c, c] = offline::insert_gain_reduction_db(render_handles, 1, "c");
    const auto [found_d, d] = offline::insert_gain_reduction_db(render_handles, 1, "d");
    const auto [found_all, all] = offline::insert_gain_reduction_db(render_handles, 1, std::nullopt);
    ASSERT_TRUE(found_c && found_d && found_all);
    EXPECT_GT(c, 0.0f);
    // Without an insert id the answer is the largest reduction on the track, not the sum.
    EXPECT_EQ(all, std::max(c, d));
    // An eq reduces no gain and track 7 has no handles; both read as not found.
    EXPECT_EQ(offline::insert_gain_reduction_db(render_handles, 1, "e"), std::make_pair(false, 0.0f));
    EXPECT_EQ(offline::insert_gain_reduction_db(render_handles, 7, std::nullopt), std::make_pair(false, 0.0f));
}

}  // namespace
