// Insert and instrument parameter lanes applied in the block: evaluated once
// per segment at its first frame, by insert id and parameter name.

#include <gtest/gtest.h>

#include <cmath>

#include "domain/renderer/insert_build.hpp"
#include "render_fixture.hpp"

namespace {

using namespace render_test;
using automation::LaneTarget;

std::unique_ptr<inserts::ProcessorChain> limiter_chain(std::uint32_t rate) {
    inserts::InsertSpec s;
    // Lanes find the insert by this id, so it must match the one in the tests.
    s.id = "lim";
    s.kind = inserts::InsertKind::limiter;
    auto built = inserts::builtin::build_insert_chain(std::vector{s}, rate, 8192, {});
    // The chain is moved to the heap because send_insert_chain takes it as a unique_ptr.
    return std::make_unique<inserts::ProcessorChain>(std::move(built.chain));
}

// Taking a vector lets the tests write their lanes as a braced list, which make_unique could not
// deduce.
std::unique_ptr<automation::LaneList> insert_lanes(std::vector<automation::AutomationLane> lanes) {
    return std::make_unique<automation::LaneList>(std::move(lanes));
}

// Starts at `from` so that the limiter's settling time can be left out of the result.
float peak(const std::vector<float>& v, std::size_t from) {
    float p = 0.0f;
    for (std::size_t i = from; i < v.size(); ++i) p = std::max(p, std::abs(v[i]));
    return p;
}

TEST(ParamLanes, InsertLaneSetsItsParameterAndUnknownTargetsDoNothing) {
    for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
        // The input of 0.95 lies above both ceilings, about 0.891 for the default -1 dB and 0.251
        // for -12 dB, so the limiter has to act on both tracks.
        Rig rig(project(rate, {track(1, {constant_clip(0.95f, 40000)}, 0, -1),
                               track(2, {constant_clip(0.95f, 40000)}, 0, 1)}));
        ASSERT_TRUE(renderer::commands::send_insert_chain(rig.handle, 1, limiter_chain(rate)));
        ASSERT_TRUE(renderer::commands::send_insert_chain(rig.handle, 2, limiter_chain(rate)));
        ASSERT_TRUE(renderer::commands::send_automation(
            rig.handle, 1, insert_lanes({{LaneTarget::insert, "lim", "ceiling_db", {{0, -12.0f}}}})));
        ASSERT_TRUE(renderer::commands::send_automation(
            rig.handle, 2,
            insert_lanes({{LaneTarget::insert, "other", "ceiling_db", {{0, -12.0f}}},
                          {LaneTarget::insert, "lim", "no_such_param", {{0, -12.0f}}},
                          {LaneTarget::insert, "lim", "ceiling_db", {}}})));
        rig.play_from(0);
        const auto out = rig.render(30000, 512);
        // After the limiter settles: -12 dB on the automated track, the
        // default ceiling on the other.
        EXPECT_NEAR(peak(channel(out, 0), 20000), std::pow(10.0, -12.0 / 20.0), 0.01) << rate;
        EXPECT_NEAR(peak(channel(out, 1), 20000), std::pow(10.0, -1.0 / 20.0), 0.01) << rate;
    }
}

// A hosted instrument that records what was set.
class RecordingPlugin : public hosted::Plugin {
public:
    // Belongs to the test, because the plugin itself is moved into the renderer. The vector has to
    // outlive the rig, which holds since it is declared first.
    std::vector<std::pair<std::uint32_t, double>>* sets;
    explicit RecordingPlugin(std::vector<std::pair<std::uint32_t, double>>* s) : sets(s) {}
    const std::string& name() const override { return name_; }
    // Left empty; the test fills the instrument's own parameter list, and that is where lane names
    // are looked up.
    std::expected<std::vector<hosted::Param>, std::string> parameters() override { return std::vector<hosted::Param>{}; }
    std::int32_t latency_samples() noexcept override { return 0; }
    hosted::Status set_param(std::uint32_t id, double value) noexcept override {
        // Keeps each call in order, so both the values and the number of calls can be checked.
        sets->emplace_back(id, value);
        return {};
    }
    // Leaves the buffers untouched, as the test looks at parameter calls and not at sound.
    hosted::Status process(const hosted::StereoBuffers&, std::span<const hosted::NoteEvent>) noexcept override {
        return {};
    }
    std::uint32_t take_restart_flags() noexcept override { return 0; }
    std::string value_text(std::uint32_t, double) override { return {}; }
    hosted::FailureText failure_text() const override { return nullptr; }

private:
    std::string name_ = "recording";
};

// Names match the parameter title without regard to case: "cutoff" finds "Cutoff", id 7. The
// unknown name and the lane without points must add no calls.
TEST(ParamLanes, InstrumentLaneReachesAHostedInstrumentOncePerSegment) {
    std::vector<std::pair<std::uint32_t, double>> sets;
    auto p = project(48000, {track(1)});
    instrument::Vst3Instrument inst;
    inst.plugin = std::make_unique<RecordingPlugin>(&sets);
    for (const auto& [id, title] : {std::pair{7u, "Cutoff"}, std::pair{9u, "Drive"}}) {
        hosted::Param param;
        param.id = id;
        param.title = title;
        inst.params.push_back(param);
    }
    p->instruments[0].slot = std::move(inst);
    Rig rig(std::move(p));
    ASSERT_TRUE(renderer::commands::send_automation(
        rig.handle, 1,
        insert_lanes({{LaneTarget::instrument, {}, "cutoff", {{0, 0.25f}, {1000, 0.75f}}},
                      {LaneTarget::instrument, {}, "unknown", {{0, 1.0f}}},
                      {LaneTarget::instrument, {}, "Drive", {}}})));
    rig.play_from(0);
    // Two blocks of 512 make two segments, so the lane is read at frames 0 and 512. The line from
    // 0.25 to 0.75 over 1000 frames gives 0.25 and then 0.25 + 0.5 * 0.512 = 0.506.
    rig.render(1024, 512);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].first, 7u);
    EXPECT_FLOAT_EQ(static_cast<float>(sets[0].second), 0.25f);
    EXPECT_FLOAT_EQ(static_cast<float>(sets[1].second), 0.25f + 0.5f * 512.0f / 1000.0f);
}

}  // namespace
