// Project assembly: chains and handles by track id, watch flags across
// projects, pitch points, clip buffers and the instrument status map; kit
// playback.

#include <gtest/gtest.h>

#include "domain/renderer/assembly.hpp"
#include "domain/renderer/instrument.hpp"

namespace {

// Only the id and kind are set, so specs made here differ in nothing but their id, which is what
// the chain and watch-flag tests match on.
inserts::InsertSpec eq(std::string id) {
    inserts::InsertSpec s;
    s.id = std::move(id);
    s.kind = inserts::InsertKind::eq;
    return s;
}

// An empty project gives a set with no chains and no handles. Track 3 has no inserts and gets no
// entry, so two chains come out: track 7, then the master under id 0.
TEST(Assembly, ChainsByTrackIdMasterLastAndTheFirstErrorStops) {
    renderer::PreparedProject p;
    EXPECT_TRUE(renderer::build_insert_chains(p)->chains.empty());
    EXPECT_TRUE(renderer::build_insert_chains(p)->handles.empty());
    p.tracks.push_back({.id = 7, .inserts = {eq("a")}});
    p.tracks.push_back({.id = 3});
    p.master_inserts = {eq("m")};
    auto set = renderer::build_insert_chains(p);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->chains.size(), 2u);
    EXPECT_EQ(set->chains[0].first, 7u);
    EXPECT_EQ(set->chains[1].first, 0u);
    EXPECT_EQ(set->handles.at(0).descriptions[0].id, "m");
    // Nine copies are one above the limit of eight. The call then returns the error in place of a
    // set, although track 7 and the master are still valid.
    p.tracks.push_back({.id = 5, .inserts = std::vector(9, eq("x"))});
    EXPECT_EQ(renderer::build_insert_chains(p).error(), "track 5: 9 inserts exceed the maximum of 8");
}

// A flag carries over only where both track id and insert id match. "new" takes the position of
// "old" but not its flag, and "keep" on track 4 gets nothing from "keep" on track 2.
TEST(Assembly, WatchFlagsCarryAcrossProjectsByTrackAndInsertId) {
    renderer::PreparedProject p;
    p.tracks.push_back({.id = 2, .inserts = {eq("keep"), eq("old")}});
    auto before = renderer::build_insert_chains(p);
    // Both old taps are watched, so the unset flag on "new" later shows that position alone does
    // not carry a flag.
    for (auto& t : before->handles.at(2).taps) t->watch = true;
    p.tracks[0].inserts = {eq("keep"), eq("new")};
    p.tracks.push_back({.id = 4, .inserts = {eq("keep")}});
    auto after = renderer::build_insert_chains(p);
    renderer::copy_all_watch_flags(after->handles, before->handles);
    EXPECT_TRUE(after->handles.at(2).taps[0]->watch.load());
    EXPECT_FALSE(after->handles.at(2).taps[1]->watch.load());
    EXPECT_FALSE(after->handles.at(4).taps[0]->watch.load());
}

// The frame -100 is raised to 0, 40 semitones are cut to 12, and the NaN point is dropped, which
// leaves three of the four points.
TEST(Assembly, PitchPointsAreCleanedAndClipsShared) {
    renderer::PitchPointList pts{{-100, 3.5f}, {200, 40.0f}, {50, std::nanf("")}, {200, -1.0f}};
    renderer::sanitize_pitch_points(pts);
    ASSERT_EQ(pts.size(), 3u);
    EXPECT_EQ(pts[0].frame, 0);
    EXPECT_EQ(pts[0].semitones, 3.5f);
    EXPECT_EQ(pts[1].semitones, 12.0f);
    EXPECT_EQ(pts[2].semitones, -1.0f);  // equal frames keep their order
    // The first buffer holds no samples and is left out, so the only shared clip is the one that
    // starts at frame 10.
    auto shared = renderer::share_channel_buffers({{{}, 2, 0}, {{0.5f, 0.5f}, 2, 10}});
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].start, 10);
}

// Installed slots pair with tracks by position, while the resulting map is keyed by track id:
// instruments[2] belongs to tracks[2], which is looked up as 8.
TEST(Assembly, StatusMapIsKeyedByTrackId) {
    renderer::PreparedProject p;
    p.tracks.push_back({.id = 10, .instrument = renderer::InstrumentRequest{"vst3", "/plugins/Missing.vst3", {}, ""}});
    p.tracks.push_back({.id = 4});
    p.tracks.push_back({.id = 8, .instrument = renderer::InstrumentRequest{"sampler", "", {}, ""}});
    renderer::RenderProject installed;
    // One slot for each track. Slot 1 stays as constructed, and track 4 is therefore reported as
    // silent.
    installed.instruments.resize(3);
    // Track 10 asked for a VST3 but holds the synth. That mismatch is reported as a fallback, with
    // the path still taken from the request.
    installed.instruments[0].slot = synth::make_synth(48000);
    // For a kit that could not load, the kit's name is reported as the path and its reason as the
    // message.
    installed.instruments[2].slot = sampler::unavailable_kit("Drums", "kit /k/Drums/kit.json: no notes mapped");
    const auto map = renderer::instrument_status_map(installed, p);
    ASSERT_EQ(map.size(), 3u);
    const auto& fallback = map.at(10);
    EXPECT_EQ(fallback.kind, "builtin");
    EXPECT_TRUE(fallback.fallback);
    EXPECT_EQ(fallback.message, "the VST3 instrument could not be loaded; the synth is playing");
    EXPECT_EQ(fallback.path, "/plugins/Missing.vst3");
    EXPECT_EQ(map.at(4).kind, "silent");
    EXPECT_EQ(map.at(4).path, "");
    EXPECT_EQ(map.at(8).kind, "sampler");
    EXPECT_EQ(map.at(8).path, "Drums");
    EXPECT_TRUE(map.at(8).fallback);
    EXPECT_EQ(map.at(8).message, "kit /k/Drums/kit.json: no notes mapped");
}

// One zone on pitch 36 with 2 * 10 interleaved samples, so a voice sounds for ten stereo frames at
// 0.5 and the output level counts the voices.
sampler::SamplerKit kit() {
    sampler::SamplerKit k;
    k.name = "K";
    k.zones.push_back({36, std::vector<float>(2 * 10, 0.5f)});
    return k;
}

// Each pair is a start frame and a pitch. The other note fields are fixed, so notes on one pitch
// sound alike and their sum can be predicted.
synth::InstrumentClip notes(std::vector<std::pair<std::int64_t, std::uint8_t>> starts) {
    synth::InstrumentClip c;
    for (auto [f, p] : starts) c.notes.push_back({f, 5, p, 127, 0});
    return c;
}

// Two notes on pitch 36 start at frame 4 and sum to 1.0 through frame 13. Pitch 40 has no zone, so
// its start at frame 6 adds nothing.
TEST(SamplerKit, NotesTriggerAtTheirFramesAndUnmappedPitchesTakeNoVoice) {
    renderer::InstrumentSlot slot = kit();
    std::vector<float> block(2 * 32, 0.0f);
    const std::vector clips{notes({{4, 36}, {4, 36}, {6, 40}})};
    instrument::render_block(slot, block, 0, clips);
    EXPECT_EQ(block[2 * 3], 0.0f);
    EXPECT_FLOAT_EQ(block[2 * 4], 1.0f);  // two voices of the same zone
    EXPECT_FLOAT_EQ(block[2 * 13 + 1], 1.0f);
    EXPECT_EQ(block[2 * 14], 0.0f);  // ten frames each
    const auto& k = std::get<sampler::SamplerKit>(slot);
    // Both voices run out at frame 14, well inside the 32-frame block, and must be free again by
    // its end.
    EXPECT_EQ(std::count_if(k.voices.begin(), k.voices.end(), [](auto& v) { return v.active; }), 0);
}

TEST(SamplerKit, SixtyFourStartsPerBlockAndStealing) {
    renderer::InstrumentSlot slot = kit();
    std::vector<std::pair<std::int64_t, std::uint8_t>> many;
    // Six more than a block may start. With all 70 there would be 54 steals, which is not a whole
    // number of rounds over 16 voices, and the counter would not be back at 0.
    for (int i = 0; i < 70; ++i) many.push_back({0, 36});
    std::vector<float> block(2 * 4, 0.0f);
    instrument::render_block(slot, block, 0, std::vector{notes(many)});
    // 64 triggers on 16 voices: 48 steals move the counter to 0.
    EXPECT_EQ(std::get<sampler::SamplerKit>(slot).counter, 0);
    // Stolen voices leave no sound behind: 16 voices at 0.5 give 8.0 in the first frame, however
    // many notes were triggered.
    EXPECT_FLOAT_EQ(block[0], 16 * 0.5f);
    renderer::InstrumentSlot gone = sampler::unavailable_kit("K", "e");
    // The block still holds the earlier render, so it is cleared to let the check see only what
    // the unavailable kit adds.
    std::fill(block.begin(), block.end(), 0.0f);
    instrument::render_block(gone, block, 0, std::vector{notes({{0, 36}})});
    EXPECT_EQ(block[0], 0.0f);
}

}  // namespace

#include "domain/renderer/tests/render_fixture.hpp"

namespace {

using namespace render_test;

// Of the three commands only the first names both an existing insert and an existing parameter.
// The other two must be ignored without disturbing the ceiling.
TEST(InsertCommands, ParametersByNameReachBuiltInInsertsOnTheAudioThread) {
    inserts::InsertSpec lim;
    lim.id = "lim";
    lim.kind = inserts::InsertKind::limiter;
    auto built = renderer::build_track_insert_chain(1, std::vector{lim}, 48000);
    Rig rig(project(48000, {track(1, {constant_clip(0.9f, 20000)})}));
    ASSERT_TRUE(renderer::commands::send_insert_chain(rig.handle, 1, std::move(built->first)));
    rig.push(*renderer::command::insert_param(1, "lim", "ceiling_db", -40));  // clamped to -24
    rig.push(*renderer::command::insert_param(1, "lim", "nope", 1));
    rig.push(*renderer::command::insert_param(1, "other", "ceiling_db", -1));
    rig.play_from(0);
    // The ceiling is read only after a block has been rendered, because the chain and the commands
    // are handed over through the rig and not applied here directly.
    rig.render(512, 512);
    // The renderer's chains are indexed by track position, so the track with id 1 is found at
    // index 0.
    auto& l = std::get<dsp::Limiter>(rig.r->chains[0]->inserts[0].effect);
    EXPECT_FLOAT_EQ(l.ceiling_db(), -24.0f);
}

}  // namespace
