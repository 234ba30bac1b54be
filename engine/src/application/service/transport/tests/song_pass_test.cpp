// Passes: the passage plan in frames, bars at frames, snapping texts, the
// armed track of a project, the load wait, and the finish of armed passes
// with and without a capture on a real NullBackend runtime.

#include <gtest/gtest.h>

#include "application/service/transport/armed_pass.hpp"
#include "application/service/transport/operations.hpp"
#include "application/service/transport/song_pass.hpp"
#include "application/service/transport/tests/transport_fixture.hpp"
#include "application/service/transport/transport_state.hpp"
#include "adapters/wav.hpp"
#include "json/text_reader.hpp"

namespace {

using transport_test::Engine;
using Kind = service::ServiceError::Kind;

TEST(SongPass, PassagePlans) {
    struct Case {
        double from, count_in;
        std::optional<double> to;
        std::optional<std::string> natural_end;  // the held project's member, as JSON
        std::optional<control::PassageResponse> plan;
        std::string error;
    };
    // 120 BPM in 4/4 at 48000 Hz: a bar is 96000 frames.
    const std::vector<Case> cases = {
        {5, 1, std::nullopt, std::nullopt, control::PassageResponse{288000, 384000, 1152000, 13}, ""},
        {2, 0, 3.5, std::nullopt, control::PassageResponse{96000, 96000, 240000, 3.5}, ""},
        {1, 0, std::nullopt, "100000", control::PassageResponse{0, 0, 192000, 3}, ""},
        {1, 0, std::nullopt, "2.5", control::PassageResponse{0, 0, 768000, 9}, ""},
        {1, 0, std::nullopt, "-4", control::PassageResponse{0, 0, 768000, 9}, ""},
        {5, 0, 5, std::nullopt, std::nullopt, "the pass ends (bar 5) before it starts (bar 5)"},
        {5, -1, 5, std::nullopt, std::nullopt, "the pass ends (bar 5) before it starts (bar 5)"},
        {12.5, 0, 3, std::nullopt, std::nullopt, "the pass ends (bar 3) before it starts (bar 12.5)"},
        {5, -1, 6, std::nullopt, std::nullopt, "negative count-in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        Engine e;
        if (c.natural_end) {
            service::HeldProject held;
            held.project = *json::parse("{\"natural_end\": " + *c.natural_end + "}");
            service::lock_service(e.service())->held = std::move(held);
        }
        auto plan = song_pass::plan_passage(e.service(), c.from, c.count_in, c.to);
        if (c.plan) {
            ASSERT_TRUE(plan) << plan.error().to_message();
            EXPECT_EQ(plan->start, c.plan->start);
            EXPECT_EQ(plan->record_start, c.plan->record_start);
            EXPECT_EQ(plan->end, c.plan->end);
            EXPECT_DOUBLE_EQ(plan->to_bar, c.plan->to_bar);
        } else {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error().kind(), Kind::InvalidRequest);
            EXPECT_EQ(plan.error().to_message(), c.error);
        }
    }
}

TEST(SongPass, RoundingSaturatesAndDropsNaN) {
    EXPECT_EQ(song_pass::round_frames(2.5), 3);
    EXPECT_EQ(song_pass::round_frames(-2.5), -3);
    EXPECT_EQ(song_pass::round_frames(std::nan("")), 0);
    EXPECT_EQ(song_pass::round_frames(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(song_pass::round_frames(-1e300), std::numeric_limits<std::int64_t>::min());
}

TEST(SongPass, BarsAtFrames) {
    Engine e;
    EXPECT_TRUE(service::bars_at_frames(e.service(), {}).empty());
    const std::vector<std::int64_t> frames = {0, 96000, 48000, -96000};
    EXPECT_EQ(service::bars_at_frames(e.service(), frames), (std::vector<double>{1.0, 2.0, 1.5, 0.0}));
}

TEST(SongPass, SnappingTexts) {
    struct Case {
        const char* text;
        take_cut::Snapping::Kind kind;
        double step;
    };
    using K = take_cut::Snapping::Kind;
    for (const auto& c : {Case{"free", K::free, 0}, Case{"bar", K::bar, 0}, Case{"beat", K::grid, 1.0},
                          Case{"1/8", K::grid, 0.5}, Case{"1/16", K::grid, 0.25}, Case{"1/8T", K::grid, 1.0 / 3},
                          Case{"1/16T", K::grid, 1.0 / 6}}) {
        auto s = snapping::parse_snapping(c.text);
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(s->kind, c.kind);
        EXPECT_DOUBLE_EQ(s->step_beats, c.step);
    }
    for (const char* bad : {"1/4", "Bar", "", "1/32"}) {
        auto s = snapping::parse_snapping(bad);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), std::string("unknown snapping ") + bad);
    }
}

TEST(SongPass, ArmedTrackOfTheProject) {
    const auto project = *json::parse(R"({"tracks": [{"name": "Voix", "id": 4294967301},
        {"name": "Synth", "id": 2, "instrument": {"kind": "synth"}}, {"name": "Neg", "id": -3, "instrument": null}]})");
    struct Case {
        const char* name;
        std::uint32_t id;
        bool instrument;
    };
    for (const auto& c : {Case{"Voix", 5, false}, Case{"Synth", 2, true}, Case{"Neg", 0, false}}) {
        auto t = song_pass::find_armed_track(project, c.name);
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(t->id, c.id);
        EXPECT_EQ(t->instrument, c.instrument);
    }
    auto unknown = song_pass::find_armed_track(project, "voix");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_message(), "unknown armed track voix");
    EXPECT_EQ(song_pass::armed_label(std::nullopt), "nothing armed");
    EXPECT_EQ(song_pass::armed_label(song_pass::ArmedTrack{3, true}), "track 3 armed (notes)");
    EXPECT_EQ(song_pass::armed_label(song_pass::ArmedTrack{3, false}), "track 3 armed");
}

TEST(SongPass, LoadWaitEndsWithTheLoadOrItsError) {
    Engine e;
    {
        auto st = service::lock_service(e.service());
        st->loading = true;
        st->load_id = 2;
    }
    std::thread finisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto st = service::lock_service(e.service());
        st->loading = false;
        st->load_error = "wav: no such file";
    });
    auto waited = song_pass::wait_project_load(e.service(), 2);
    finisher.join();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().to_message(), "the project could not be loaded: wav: no such file");
    service::lock_service(e.service())->load_error.reset();
    EXPECT_TRUE(song_pass::wait_project_load(e.service(), 1));
}

control::PassSessionRequest session_of(const std::filesystem::path& studio) {
    control::PassSessionRequest s;
    s.studio = studio.string();
    s.track = "Voix";
    s.snapping = "free";
    s.levels = {"quiet", "clipped", "hot", "ok"};
    return s;
}

TEST(SongPass, AFailedCaptureStopBecomesThePassError) {
    Engine e;
    testing_support::write_text(e.dir() / "blocker", "not a folder");
    control::PlayRequest r;
    r.capture = control::PassCaptureRequest{"stereo", (e.dir() / "blocker" / "takes").string(), session_of(e.dir())};
    auto id = operations::play(e.service(), r);
    ASSERT_TRUE(id) << id.error().to_message();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    operations::stop_transport(e.service());
    auto f = transport_state::finished_pass(e.service());
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->error);
    EXPECT_FALSE(f->take);
    ASSERT_TRUE(f->takes);
    EXPECT_TRUE(f->takes->empty());
    EXPECT_EQ(transport_state::transport_snapshot(e.service()).error, f->error);
    EXPECT_NE(e.trace().find("pass " + std::to_string(*id) + " finished at "), std::string::npos);
    EXPECT_NE(e.trace().find(", 0 punch(es), error " + *f->error), std::string::npos);
    // The take stays marked running after a failed stop.
    EXPECT_TRUE(service::lock_service(e.service())->take_running);
}

TEST(SongPass, DisarmingWritesTheTakeFilesButNothingIntoTheSession) {
    Engine e;
    const auto studio = e.dir() / "Song" / "studio";
    std::filesystem::create_directories(studio);
    testing_support::write_text(studio / "session.json", R"({"bpm": 120, "tracks": [{"name": "Voix"}]})");
    control::PlayRequest r;
    r.armed = true;
    r.capture = control::PassCaptureRequest{"1", (studio / ".engine_cache/takes").string(), session_of(studio)};
    ASSERT_TRUE(operations::play(e.service(), r));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(operations::arm(e.service(), false, std::nullopt));
    EXPECT_FALSE(service::lock_service(e.service())->take_running);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(studio / ".engine_cache/takes")) {
        files += capture::is_capture_file_name(entry.path().filename().string()) ? 1 : 0;
    }
    EXPECT_EQ(files, 1u);
    operations::stop_transport(e.service());
    auto f = transport_state::finished_pass(e.service());
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->take);
    ASSERT_TRUE(f->takes);
    EXPECT_TRUE(f->takes->empty());
    EXPECT_EQ(testing_support::read_all(studio / "session.json"), R"({"bpm": 120, "tracks": [{"name": "Voix"}]})");
}

TEST(SongPass, WrittenTakeJsonKeepsTheReasonText) {
    control::WrittenTakeResponse t;
    t.take = 2;
    t.skipped = std::pair<std::string, double>{"too_short", 0.2};
    const auto v = armed_pass::written_take_json(t);
    EXPECT_EQ(v.get("skipped")->as_string(), "too_short");
    EXPECT_EQ(v.get("take")->number().u, 2u);
    ASSERT_TRUE(v.get("level"));
    EXPECT_TRUE(v.get("level")->is_null());
    EXPECT_EQ(v.as_object().at(0).first, "take");
    EXPECT_EQ(v.as_object().at(1).first, "file");
}

}  // namespace

namespace {

// A song of two audio tracks with clips, synchronised by the pass itself.
std::filesystem::path demo_song(const std::filesystem::path& root) {
    const auto studio = root / "Demo" / "studio";
    std::filesystem::create_directories(studio / "sources");
    std::vector<float> tone(48000, 0.2f);
    EXPECT_TRUE(wav::write_wav_24bit(studio / "sources/a.wav", tone, 1, 48000));
    testing_support::write_text(studio / "session.json", R"({"bpm": 120, "tracks": [
        {"name": "Voix", "kind": "audio", "takes": [{"file": "sources/a.wav"}],
         "clips": [{"take": 0, "position_s": 0.0, "start_s": 0.0, "duration_s": 1.0}]},
        {"name": "Basse", "kind": "audio", "takes": [{"file": "sources/a.wav"}],
         "clips": [{"take": 0, "position_s": 0.0, "start_s": 0.0, "duration_s": 1.0}]}]})");
    return studio;
}

TEST(SongPass, AnOpenArmedPassPlaysUntilStoppedAndMutesTheArmedTrackAsAsked) {
    struct Case {
        bool hear_previous, punch_at_start, muted;
    };
    for (const auto& c : {Case{false, false, true}, Case{true, false, false}, Case{true, true, true}}) {
        SCOPED_TRACE(std::to_string(c.hear_previous) + std::to_string(c.punch_at_start));
        Engine e;
        const auto studio = demo_song(e.dir());
        control::SongPassRequest r;
        r.studio = studio.string();
        r.from_bar = 2;
        r.to_bar = 3;
        r.armed = control::ArmedPart{"Voix", c.hear_previous, c.punch_at_start, false, std::nullopt};
        auto pass = song_pass::start_song_pass(e.shared(), r);
        ASSERT_TRUE(pass) << pass.error().to_message();
        EXPECT_EQ(pass->start, 96000);
        EXPECT_EQ(pass->end, 192000 + 21600LL * 48000);
        EXPECT_TRUE(pass->reloaded);
        {
            auto st = service::lock_service(e.service());
            EXPECT_FALSE(st->stop_at);
            EXPECT_TRUE(st->armed);
            EXPECT_EQ(st->punch_marks.size(), c.punch_at_start ? 1u : 0u);
            EXPECT_EQ(st->mute_overrides.contains("Voix"), c.muted);
            EXPECT_EQ(st->pass_view.end_frame, pass->end);
            EXPECT_EQ(st->pass_view.hear_previous, c.hear_previous);
            EXPECT_EQ(st->pass_view.audible_tracks, std::vector<std::string>{"Basse"});
            EXPECT_FALSE(st->pass_view.count_in_bars);
        }
        EXPECT_NE(e.trace().find("song pass " + std::to_string(pass->pass_id) + ": bars 2 → 3 (once), track 1 armed, "
                                 "after a reload in "),
                  std::string::npos)
            << e.trace();
        operations::stop_transport(e.service());
        EXPECT_TRUE(service::lock_service(e.service())->mute_overrides.empty());
    }
}

TEST(SongPass, PassRefusals) {
    Engine e;
    const auto studio = demo_song(e.dir());
    control::SongPassRequest r;
    r.studio = studio.string();
    r.from_bar = 2;
    r.to_bar = 2;
    auto empty = song_pass::start_song_pass(e.shared(), r);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_message(), "the pass ends (bar 2) before it starts (bar 2)");
    r.to_bar = 3;
    r.armed = control::ArmedPart{"Chant", false, false, true, std::nullopt};
    auto unknown = song_pass::start_song_pass(e.shared(), r);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_message(), "unknown armed track Chant");
    EXPECT_EQ(service::lock_service(e.service())->pass_counter, 0u);
}

}  // namespace
