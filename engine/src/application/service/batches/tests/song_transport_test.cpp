// Song-addressed transport on a real engine service: every operation's
// refusals in the order of its checks, the preview while nothing is armed,
// live changes of an installed track, and a pass that first creates its
// armed track in the session.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "application/service/batches/song_transport.hpp"
#include "application/service/transport/operations.hpp"
#include "application/service/transport/tests/transport_fixture.hpp"
#include "application/service/transport/transport_state.hpp"
#include "json/text_reader.hpp"

namespace {

namespace fs = std::filesystem;
using transport_test::Engine;
namespace bst = by_song_transport;

// The parse result is dereferenced unchecked, so the literals passed in must be valid JSON.
json::Value body(std::string_view text) { return *json::parse(text); }

struct Song {
    testing_support::TempDir root;
    // Built from root, so root has to stay declared above it.
    fs::path studio = root.path() / "Demo" / "studio";
    Song() {
        fs::create_directories(studio / "takes");
        testing_support::write_text(studio / "session.json", R"({"sr": 48000, "bpm": 120, "tracks": [
            {"name": "Voix", "kind": "audio", "channels": 1, "takes": [{"file": "takes/a.wav"}]},
            {"name": "Piano", "kind": "instrument"},
            {"name": "Bus", "kind": "bus"}]})");
    }
};

TEST(SongTransport, RefusalsInTheOrderOfTheirChecks) {
    Engine e;
    Song song;
    const fs::path root = song.root.path();
    using Call = std::function<service::ServiceResult<void>(const json::Value&)>;
    const Call voice = [&](const json::Value& b) { return bst::voice_by_song(e.service(), root, b); };
    const Call arm = [&](const json::Value& b) { return bst::arm_by_song(e.service(), root, b); };
    const Call audition = [&](const json::Value& b) { return bst::audition_by_song(e.shared(), root, b); };
    const Call live = [&](const json::Value& b) { return bst::track_live_by_song(e.service(), root, b); };
    // Resuming takes no body; the wrapper drops it so the call fits the table's signature.
    const Call resume = [&](const json::Value&) { return bst::resume_audition_by_song(e.service()); };
    // A successful pass carries a value the table has no use for, so just its error is passed on.
    const Call pass = [&](const json::Value& b) -> service::ServiceResult<void> {
        auto r = bst::pass_by_song(e.shared(), root, b);
        if (!r) return std::unexpected(r.error());
        return {};
    };
    struct Case {
        const Call* call;
        const char* body;
        std::string message;
    };
    // Rows of one call move from the first check to later ones. A body without a song fails on the
    // song even where its track is wrong too. "voix" is unknown although "Voix" exists, so names
    // are matched by case. Take 1.5 is reported as take=0: a fraction does not count as take 1. An
    // unknown live track gives no_playback without a song, but track_unknown once a song is named.
    const Case cases[] = {
        {&voice, R"({"track": "Piano"})", "voice: song is required"},
        {&voice, R"({"song": "Demo", "track": 3})", "voice: track is required"},
        {&voice, R"({"song": "Demo", "track": "Voix"})", "voice MIDI needs an instrument track"},
        {&voice, R"({"song": "Demo", "track": "voix"})", "session.track_unknown track=voix"},
        {&arm, R"({"song": "Demo", "track": "Voix"})", "transport.no_playback"},
        {&audition, R"({"track": "Voix", "take": 1})", "session.invalid_name"},
        {&audition, R"({"song": "Demo", "take": 1})", "session.track_unknown"},
        {&audition, R"({"song": "Demo", "track": "Voix", "take": 0})", "session.take_unknown track=Voix take=0 count=1"},
        {&audition, R"({"song": "Demo", "track": "Voix", "take": 2})", "session.take_unknown track=Voix take=2 count=1"},
        {&audition, R"({"song": "Demo", "track": "Voix", "take": 1.5})",
         "session.take_unknown track=Voix take=0 count=1"},
        {&live, R"({"song": "Demo", "gain_db": -3})", "missing track"},
        {&live, R"({"track": "Nope", "gain_db": -3})", "transport.no_playback"},
        {&live, R"({"song": "Demo", "track": "Nope"})", "session.track_unknown track=Nope"},
        {&resume, "{}", "transport.no_audition"},
        {&pass, R"({"arm": "Voix"})", "session.invalid_name"},
        {&pass, R"({"song": "Demo", "arm": "Bus"})", "track.bus_no_record"},
    };
    // No refusal may leave the runtime playing, so the next row starts from the same idle engine.
    // The trace names the row's body when a check fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = (*c.call)(body(c.body));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), service::ServiceError::Kind::InvalidRequest);
        EXPECT_EQ(r.error().to_message(), c.message);
        EXPECT_FALSE(e.runtime_playing());
    }
    // Turning voice detection off ignores every other member.
    EXPECT_TRUE(voice(body(R"({"enabled": false, "song": 3})")));
    // While playing, an audition is refused.
    ASSERT_TRUE(operations::play(e.service(), control::PlayRequest{}));
    // The audition below is refused just because the engine plays, so the test waits until the
    // runtime reports it.
    ASSERT_TRUE(Engine::eventually([&] { return e.runtime_playing(); }));
    // Song, track and take 1 all exist here, which leaves the running transport as the one reason
    // to refuse.
    auto busy = audition(body(R"({"song": "Demo", "track": "Voix", "take": 1})"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().to_message(), "transport.busy");
    // Playing without a song in the body or the pass view.
    auto songless = arm(body(R"({"track": "Voix"})"));
    ASSERT_FALSE(songless);
    EXPECT_EQ(songless.error().to_message(), "transport.no_playback");
    operations::stop_transport(e.service());
}

TEST(SongTransport, PreviewWithoutAnArmedTrackIsInactive) {
    Engine e;
    auto r = bst::preview_by_name(e.service(), 7);
    ASSERT_TRUE(r) << r.error().to_message();
    EXPECT_FALSE(r->get("active")->as_bool());
    EXPECT_EQ(r->get("capture_id")->number().as_double(), 0.0);
    // The size check pins the inactive reply to these two members; adding a third breaks the test.
    EXPECT_EQ(r->as_object().size(), 2u);
}

TEST(SongTransport, LiveChangesOfAnInstalledTrackLeaveTheOtherValue) {
    Engine e;
    e.install({{4, "Voix", 0.1f}});
    // The root "/nowhere" holds no song and the body names none, so the change has to reach the
    // installed track directly. Gain and pan are sent separately to show that the second call
    // keeps the first one's value.
    ASSERT_TRUE(bst::track_live_by_song(e.service(), "/nowhere", body(R"({"track": "Voix", "gain_db": -6})")));
    ASSERT_TRUE(bst::track_live_by_song(e.service(), "/nowhere", body(R"({"track": "Voix", "pan": 0.5})")));
    // The reference below points into the locked state, so the lock must be held until the last
    // check.
    auto st = service::lock_service(e.service());
    const auto& t = st->project->tracks.front();
    EXPECT_FLOAT_EQ(t.gain_db, -6.0f);
    EXPECT_FLOAT_EQ(t.pan, 0.5f);
}

TEST(SongTransport, APassArmingAnUnknownTrackCreatesItFirst) {
    Engine e;
    Song song;
    auto r = bst::pass_by_song(e.shared(), song.root.path(),
                               body(R"({"song": "Demo", "arm": "Nouvelle", "input": 0, "end_bar": 2})"));
    // Stopped before anything is asserted, because a failed ASSERT leaves the test at once and
    // would skip the stop.
    operations::stop_transport(e.service());
    const auto doc = *json::parse(testing_support::read_all(song.studio / "session.json"));
    bool found = false;
    for (const auto& t : doc.get("tracks")->as_array()) found |= t.get("name")->as_string() == "Nouvelle";
    EXPECT_TRUE(found);
    ASSERT_TRUE(r) << r.error().to_message();
    // The armed track is still reported after the transport has stopped.
    EXPECT_EQ(transport_state::transport_snapshot(e.service()).armed_track, "Nouvelle");
    EXPECT_TRUE(fs::is_directory(song.studio / ".engine_cache" / "takes"));
}

}  // namespace
