/*
 * Builds small project requests, with real WAV and session.json files in temporary folders, and
 * runs them through project preparation or assembly. The prepare helper gathers the result
 * together with the progress records, so a test can check both the finished render project and the
 * order of the reports. Assembly is called directly where routing, lanes, insert chains and pitch
 * shifters matter. Decoded files pass through a DecodedWavCache that the test owns, and using one
 * cache for two runs shows what is reused.
 */
#include <gtest/gtest.h>

#include "application/service/project/project_assembly.hpp"
#include "application/service/project/session_clips.hpp"
#include "project_test_support.hpp"

namespace runtime {
namespace {

using namespace project_tests;

// Outcome of one preparation: the project or its error, and a copy of each progress record in the
// order it arrived.
struct Prepared {
    service::ServiceResult<std::unique_ptr<renderer::RenderProject>> result;
    std::vector<control::ProjectProgress> calls;
};

Prepared prepare(const control::ProjectRequest& p, wav::DecodedWavCache& cache) {
    // The error is a placeholder that the next line overwrites. The object has to exist first
    // because the progress callback appends to its calls while prepare_project is still running.
    Prepared out{std::unexpected(service::ServiceError::internal("unset")), {}};
    out.result = prepare_project(p, {&cache, nullptr}, [&](const control::ProjectProgress& pr) { out.calls.push_back(pr); });
    return out;
}

TEST(ProjectPreparation, AnEmptyProjectKeepsItsMapAndRateAfterTwoProgressCalls) {
    wav::DecodedWavCache cache;
    auto p = project_of({});
    p.sample_rate = 44100;
    auto r = prepare(p, cache);
    ASSERT_TRUE(r.result);
    EXPECT_TRUE((*r.result)->tracks.empty());
    EXPECT_EQ((*r.result)->sample_rate, 44100u);
    // With no instruments only the start and the end of the audio step are reported, and audio_ms
    // is set in the second alone.
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_FALSE(r.calls[0].audio_ms);
    EXPECT_TRUE(r.calls[1].audio_ms);
}

TEST(ProjectPreparation, ProgressCountsAudioTracksAndFollowsEachInstrument) {
    wav::DecodedWavCache cache;
    auto bus = track(2, "bus");
    bus.bus = true;
    auto keys = track(3, "keys");
    keys.instrument = control::InstrumentRequest{"synth", "", {}, {}};
    auto kit = track(4, "kit");
    kit.instrument = control::InstrumentRequest{"sampler", "kits/Drums", {}, {}};
    auto r = prepare(project_of({track(1, "voice"), bus, keys, kit}), cache);
    ASSERT_TRUE(r.result);
    ASSERT_EQ(r.calls.size(), 6u);  // start, audio done, then loading and loaded per instrument
    // Only "voice" counts here: the bus and the two instrument tracks are left out of the audio
    // total.
    EXPECT_EQ(r.calls[0].audio_tracks, 1u);
    ASSERT_EQ(r.calls[0].instruments.size(), 2u);
    EXPECT_EQ(r.calls[0].instruments[0].track, "keys");
    EXPECT_EQ(r.calls[0].instruments[0].name, "synth");  // no path: the kind
    // With a path the last component is the name, so "kits/Drums" reports as "Drums".
    EXPECT_EQ(r.calls[0].instruments[1].name, "Drums");
    // After the two audio reports, calls 2 and 3 belong to the keys and calls 4 and 5 to the kit.
    EXPECT_TRUE(r.calls[2].instruments[0].loading);
    EXPECT_FALSE(r.calls[3].instruments[0].loading);
    EXPECT_TRUE(r.calls[3].instruments[0].ms);
    EXPECT_TRUE(r.calls[4].instruments[1].loading);
    // The progress list holds just the instrument tracks, so the kit is entry 1 here, while the
    // render project indexes instruments by track position, which makes it entry 3 below.
    EXPECT_TRUE(r.calls[5].instruments[1].ms);
    // The kit is missing: an unavailable kit, not a failure.
    EXPECT_TRUE(std::holds_alternative<sampler::SamplerKit>((*r.result)->instruments[3].slot));
}

TEST(ProjectPreparation, TempoOfTheRequest) {
    struct Case {
        double bpm;
        std::optional<std::int32_t> beats;
        double want_bpm;
        std::int32_t want_numerator;
    };
    // The tempo is held between 1 and 1000, so 0 becomes 1 and 5000 becomes 1000. Absent beats
    // give 4 per bar, but an explicit 0 is raised to 1 and does not count as absent.
    for (const Case& c : {Case{0, std::nullopt, 1, 4}, Case{5000, 3, 1000, 3}, Case{90, 0, 90, 1},
                          Case{140, std::nullopt, 140, 4}}) {
        auto p = project_of({});
        p.bpm = c.bpm;
        p.beats_per_bar = c.beats;
        auto map = project_tempo_map(p);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->spec().tempos.at(0).bpm, c.want_bpm) << c.bpm;
        EXPECT_EQ(map->spec().signatures.at(0).numerator, c.want_numerator) << c.bpm;
    }
}

TEST(ProjectPreparation, FailuresKeepTheirKindsAndTexts) {
    testing_support::TempDir dir;
    write_tone(dir.path() / "a44.wav", 44100, 100);
    // Two session tracks, so that a request for a third has nothing to match.
    testing_support::write_text(dir.path() / "session.json",
                                R"({"tracks":[{"name":"A","takes":[]},{"name":"B"}]})");
    fs::create_directories(dir.path() / "takes");
    // Five takes have the indices 0 to 4, so the clip's take 5 is the first index past the end.
    testing_support::write_text(dir.path() / "takes" / "session.json",
                                R"({"tracks":[{"name":"A","takes":[{"file":"t0.wav"},{"file":"t1.wav"},{"file":"t2.wav"},{"file":"t3.wav"},{"file":"t4.wav"}],"clips":[{"take":5,"position_s":0}]}]})");
    using K = service::ServiceError::Kind;
    struct Case {
        std::string what;
        control::ProjectRequest project;
        K kind;
        std::string text;
    };
    auto session_track = [](std::uint32_t id) {
        auto t = track(id, "t");
        t.session_clips = true;
        return t;
    };
    auto with_dir = [](control::ProjectRequest p, fs::path d) {
        p.song_dir = d.string();
        return p;
    };
    auto clip_track = track(1, "c");
    // The file is at 44100 while project_of asks for 48000. A clip named directly in the request
    // is refused for this, unlike a freeze file, which is resampled.
    clip_track.clips.push_back({(dir.path() / "a44.wav").string(), 0});
    auto bad_map = project_of({});
    bad_map.tempo_map = tempo::TempoMapSpec{};
    // The tempo entry stands at bar 3, which leaves the map without a start at bar 1.
    bad_map.tempo_map->tempos.push_back({3, 120, false});
    const std::vector<Case> cases{
        {"session clips without a song folder", project_of({session_track(1)}), K::InvalidRequest,
         "session_clips needs the project's song_dir"},
        {"third track of two", with_dir(project_of({track(1, "a"), track(2, "b"), session_track(3)}), dir.path()),
         K::Project, "the song has no track 3"},
        {"take past the list", with_dir(project_of({session_track(1)}), dir.path() / "takes"), K::Project,
         "clip plays take 5, which the track does not have"},
        {"clip file at another rate", project_of({clip_track}), K::Project, "wav sample rate 44100 != project 48000"},
        {"unreadable session", with_dir(project_of({session_track(1)}), dir.path() / "missing"), K::Project, ""},
    };
    for (const Case& c : cases) {
        // A fresh cache for each case keeps a file decoded by one from affecting the next.
        wav::DecodedWavCache cache;
        auto r = prepare(c.project, cache);
        ASSERT_FALSE(r.result) << c.what;
        EXPECT_EQ(r.result.error().kind(), c.kind) << c.what;
        // An empty text marks a case whose wording is not pinned down; its kind is still checked.
        if (!c.text.empty()) {
            EXPECT_EQ(r.result.error().to_message(), c.text) << c.what;
        }
    }
    // A tempo map that does not start at bar 1 is refused by the map's rule.
    wav::DecodedWavCache cache;
    // The refusal of the map reaches the caller as an invalid request, not as the Project kind
    // that most of the session faults above give.
    auto r = prepare(bad_map, cache);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind(), K::InvalidRequest);
}

TEST(ProjectPreparation, SessionTracksRenderFromClipsAndFreezeFiles) {
    testing_support::TempDir dir;
    write_tone(dir.path() / "pistes" / "A" / "prise_1.wav", 48000, 4800);
    // 4410 frames at 44100 last 0.1 s, which is 4800 frames at the project's 48000.
    write_tone(dir.path() / "freeze44.wav", 44100, 4410, 2);
    // Three ways for a session track to sound: from a clip, from its freeze file, and frozen with
    // an empty freeze file name.
    testing_support::write_text(dir.path() / "session.json", R"({"auto_fade_in_ms":0,"tracks":[
        {"name":"A","takes":[{"file":"pistes/A/prise_1.wav"}],"clips":[{"take":0,"position_s":0.5}]},
        {"name":"F","frozen":true,"freeze_file":"freeze44.wav","clips":[]},
        {"name":"E","frozen":true,"freeze_file":"","takes":[{"file":"pistes/A/prise_1.wav"}],"clips":[{"take":0,"position_s":1}]}]})");
    std::vector<control::TrackRequest> tracks;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        // All three requests are named "t" while the session says A, F and E, so the pairing
        // cannot rest on names; the ids 1 to 3 follow the session's order.
        auto t = track(id, "t");
        t.session_clips = true;
        tracks.push_back(t);
    }
    auto p = project_of(tracks);
    p.song_dir = dir.path().string();
    wav::DecodedWavCache cache;
    auto r = prepare(p, cache);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r.result) << r.result.error().to_message();
    const auto& t = (*r.result)->tracks;
    ASSERT_EQ(t.size(), 3u);
    ASSERT_EQ(t[0].clips.size(), 1u);
    // 0.5 s at 48000 frames per second is frame 24000.
    EXPECT_EQ(t[0].clips[0].start, 24000);
    EXPECT_EQ(t[0].clips[0].buffer->frames(), 4800);
    // The 44.1 kHz freeze file is resampled to 4800 frames at 48 kHz.
    ASSERT_EQ(t[1].clips.size(), 1u);
    // The freeze file stands in for the whole track, so it plays from frame 0.
    EXPECT_EQ(t[1].clips[0].start, 0);
    // The tolerance of two frames allows for rounding at the ends of the resampled file.
    EXPECT_NEAR(static_cast<double>(t[1].clips[0].buffer->frames()), 4800.0, 2.0);
    EXPECT_EQ(t[1].clips[0].buffer->channels, 2u);
    // A frozen track without a freeze file plays its clips.
    ASSERT_EQ(t[2].clips.size(), 1u);
    EXPECT_EQ(t[2].clips[0].start, 48000);
}

TEST(ProjectPreparation, FadesComeFromTheSession) {
    struct Case {
        std::string doc;
        double fade_in;
    };
    // The session gives milliseconds and the context holds seconds: 25.5 becomes 0.0255. A missing
    // value or one of the wrong type, such as the string "5", falls back to 10 ms, whereas a real
    // 0 is kept and means no fade.
    for (const Case& c : {Case{R"({})", 0.010}, Case{R"({"auto_fade_in_ms":0})", 0.0},
                          Case{R"({"auto_fade_in_ms":25.5})", 0.0255}, Case{R"({"auto_fade_in_ms":"5"})", 0.010}}) {
        auto doc = json::parse(c.doc);
        ASSERT_TRUE(doc);
        EXPECT_DOUBLE_EQ(session_clips::session_context("/s", 48000, *doc).fade_in_s, c.fade_in) << c.doc;
    }
}

TEST(ProjectPreparation, ASecondPreparationOfTheSameProjectDecodesNothing) {
    testing_support::TempDir dir;
    std::vector<control::TrackRequest> tracks;
    for (std::uint32_t id = 1; id <= 4; ++id) {
        write_tone(dir.path() / (std::to_string(id) + ".wav"), 48000, 2400);
        auto t = track(id, "t");
        t.clips.push_back({(dir.path() / (std::to_string(id) + ".wav")).string(), 100});
        t.clips.push_back({(dir.path() / (std::to_string(id) + ".wav")).string(), 9000});
        tracks.push_back(t);
    }
    wav::DecodedWavCache cache;
    // The counter does not belong to this cache, so the test compares differences; decodes made by
    // earlier tests then do not matter.
    const auto before = prepare_counters().decodes;
    ASSERT_TRUE(prepare(project_of(tracks), cache).result);
    // Eight clips refer to four files, and the two clips of a track share one decode.
    EXPECT_EQ(prepare_counters().decodes - before, 4u);
    auto again = prepare(project_of(tracks), cache);
    ASSERT_TRUE(again.result);
    // The total has not moved, so the second run took all four files from the cache.
    EXPECT_EQ(prepare_counters().decodes - before, 4u);
    // Clips read the cache's decoded samples in place: a take is held once.
    auto cached = wav::load_cached(cache, dir.path() / "1.wav", 48000);
    ASSERT_TRUE(cached);
    const auto& clips = (*again.result)->tracks[0].clips;
    ASSERT_EQ(clips.size(), 2u);
    // Comparing addresses, not sample values, proves that both clips point into the cached buffer;
    // equal values would also pass for a copy.
    EXPECT_EQ(clips[0].buffer->values().data(), (*cached)->samples->data());
    EXPECT_EQ(clips[1].buffer->values().data(), (*cached)->samples->data());
}

TEST(ProjectPreparation, TheLoudnessCacheEmptiesAtItsLimit) {
    // The loudness cache outlives any one TrackTakes, so entries left by other tests would upset
    // the sizes checked below.
    session_clips::clear_loudness_cache();
    testing_support::TempDir dir;
    write_tone(dir.path() / "t.wav", 48000, 48000);
    session_clips::SessionContext context{dir.path(), 48000, 0.01, 0.01};
    wav::DecodedWavCache cache;
    session_clips::TrackTakes takes(context, {"t.wav"}, 0, cache);
    std::vector<float> samples(4800 * 2, 0.1f);
    // Each value of i makes a new key, so the loop fills the cache exactly to its limit without
    // going over it.
    for (std::uint64_t i = 0; i < session_clips::kLoudnessCacheLimit; ++i)
        (void)takes.measure_loudness(0, i, samples, 1);
    EXPECT_EQ(session_clips::loudness_cache_size(), session_clips::kLoudnessCacheLimit);
    (void)takes.measure_loudness(0, 999999, samples, 1);
    // One more key on a full cache clears everything and then stores itself, leaving 1 entry. The
    // key 999999 has to lie outside the loop's range, or it would be a hit.
    EXPECT_EQ(session_clips::loudness_cache_size(), 1u);
    (void)takes.measure_loudness(0, 999999, samples, 1);
    // The same key again is found, so the size stays at 1.
    EXPECT_EQ(session_clips::loudness_cache_size(), 1u);
}

TEST(ProjectPreparation, AssemblyStopsAtRoutingLanesAndChains) {
    using K = service::ServiceError::Kind;
    auto cycle_a = track(1, "a");
    cycle_a.bus = true;
    // Each bus outputs into the other, which leaves no order in which both could be mixed.
    cycle_a.output = 2;
    auto cycle_b = track(2, "b");
    cycle_b.bus = true;
    cycle_b.output = 1;
    auto bad_lane = track(1, "l");
    bad_lane.automation.push_back({"wobble", std::nullopt, std::nullopt, {{0, 1.0f}}});
    auto nine = track(5, "n");
    // Nine inserts, one more than a chain may hold.
    for (int i = 0; i < 9; ++i) nine.inserts.push_back(insert_spec("i" + std::to_string(i), control::InsertKind::eq));
    struct Case {
        std::string what;
        control::ProjectRequest project;
        K kind;
        std::string text;
    };
    // A routing or lane fault is an invalid request, while an overlong chain is a Project error
    // that names the track by its id, 5, and not by its position.
    for (const Case& c : std::vector<Case>{
             {"routing cycle", project_of({cycle_a, cycle_b}), K::InvalidRequest, ""},
             {"unknown lane target", project_of({bad_lane}), K::InvalidRequest, ""},
             {"nine inserts", project_of({nine}), K::Project, "track 5: 9 inserts exceed the maximum of 8"},
         }) {
        wav::DecodedWavCache cache;
        auto r = assemble_project(c.project, {&cache, nullptr});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), c.kind) << c.what;
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().to_message(), c.text) << c.what;
        }
    }
}

TEST(ProjectPreparation, AssemblyBuildsEveryObject) {
    // The ids 7, 9 and 3 differ from the positions on purpose: a lookup that mixed up the two
    // would fail the checks below.
    auto a = track(7, "a");
    a.inserts.push_back(insert_spec("eq-1", control::InsertKind::eq));
    a.automation.push_back({"volume", std::nullopt, std::nullopt, {{0, 0.5f}, {100, 1.0f}}});
    a.pitch = {{-100, 3.5f}, {200, 40.0f}};
    // The send names the bus by its id, 9.
    a.sends.push_back({9, -6.0f, false});
    auto bus = track(9, "bus");
    bus.bus = true;
    auto synth = track(3, "s");
    synth.instrument = control::InstrumentRequest{};
    auto p = project_of({a, bus, synth});
    p.master_inserts.push_back(insert_spec("lim", control::InsertKind::limiter));
    wav::DecodedWavCache cache;
    auto r = assemble_project(p, {&cache, nullptr});
    ASSERT_TRUE(r) << r.error().to_message();
    // Only the owners of inserts get a chain, here track 7 and the master, which goes under the id
    // 0. The bus and the synth have none.
    ASSERT_EQ(r->chains.chains.size(), 2u);
    EXPECT_EQ(r->chains.chains[0].first, 7u);
    EXPECT_EQ(r->chains.chains[1].first, 0u);  // the master last
    EXPECT_EQ(r->chains.handles.size(), 2u);
    ASSERT_EQ(r->lanes.size(), 1u);
    EXPECT_EQ(r->lanes[0].first, 7u);
    ASSERT_EQ(r->shifters.size(), 1u);
    EXPECT_EQ(r->shifters[0].track, 7u);
    EXPECT_EQ(r->routing.track_count(), 3u);
    // Every track has a status, keyed by its id: the default instrument request gives "builtin"
    // and a track without an instrument gives "silent".
    ASSERT_EQ(r->instrument_status.size(), 3u);
    EXPECT_EQ(r->instrument_status.at(3).kind, "builtin");
    EXPECT_EQ(r->instrument_status.at(7).kind, "silent");
    ASSERT_EQ(r->render->instruments.size(), 3u);
}

}  // namespace
}  // namespace runtime
