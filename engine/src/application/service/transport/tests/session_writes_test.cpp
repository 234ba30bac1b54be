// Session writes through the engine: edits through the editor, audio takes
// of a pass written as takes of the song, MIDI takes and track moves.

#include <gtest/gtest.h>

#include <cmath>

#include "adapters/history_journal.hpp"
#include "adapters/wav.hpp"
#include "application/service/transport/session_writes.hpp"
#include "application/service/transport/tests/transport_fixture.hpp"
#include "domain/track_order.hpp"
#include "json/text_reader.hpp"

namespace {

namespace fs = std::filesystem;
using transport_test::Engine;
using Kind = service::ServiceError::Kind;

// A small song on disk with two audio tracks at 120 bpm. Both readers go back to the files on each
// call, so they see what the engine has just written; they expect those files to be readable.
struct Song {
    fs::path studio;
    explicit Song(const fs::path& root) : studio(root / "Song" / "studio") {
        fs::create_directories(studio);
        testing_support::write_text(studio / "session.json",
                                    R"({"bpm": 120, "tracks": [{"name": "Voix", "kind": "audio"}, )"
                                    R"({"name": "Basse", "kind": "audio"}]})");
    }
    json::Value session() const { return *json::parse(testing_support::read_all(studio / "session.json")); }
    // Counts the entries that can be undone, which tells whether a write made one step, several or
    // none.
    std::size_t steps() const { return history_journal::load(studio)->undo.size(); }
};

// Writes a stereo tone with equal channels. The peak of 0.5 keeps it clear of both silence and
// clipping, and `frames` counts per channel, so the buffer holds twice as many samples.
fs::path tone_file(const fs::path& folder, const std::string& name, std::size_t frames) {
    fs::create_directories(folder);
    std::vector<float> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[2 * i] = samples[2 * i + 1] = 0.5f * static_cast<float>(std::sin(0.03 * static_cast<double>(i)));
    }
    const auto p = folder / name;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a path.
    EXPECT_TRUE(wav::write_wav_24bit(p, samples, 2, 48000));
    return p;
}

// A pass over two seconds at 48000 Hz, the same 96000 frames as the tones used below. Tests change
// only the snapping.
control::PassSessionRequest pass_of(const fs::path& studio, std::string snapping = "free") {
    control::PassSessionRequest s;
    s.studio = studio.string();
    s.track = "Voix";
    s.snapping = std::move(snapping);
    s.levels = {"quiet", "clipped", "hot", "ok"};
    s.passage = {0, 96000};
    return s;
}

TEST(SessionWrites, EditsRunThroughTheEditorAndAreTimed) {
    Engine e;
    Song song(e.dir());
    auto edit = plevik::read_edit_request(R"({"studio": ")" + song.studio.string() +
                                          R"(", "edit": {"family": "tracks", "op": "add", "name": "Guitare"}})");
    ASSERT_TRUE(edit) << edit.error().message;
    auto done = service::run_edit_request(*edit);
    ASSERT_TRUE(done) << done.error().to_message();
    EXPECT_TRUE(done->changed);
    // The two tracks of the fixture and the added one.
    EXPECT_EQ(song.session().get("tracks")->as_array().size(), 3u);
    EXPECT_NE(e.trace().find("session edit "), std::string::npos);

    // A refusal is an answer; only an editor failure is an error.
    auto again = service::run_edit_request(*edit);
    // The same request again meets a name already taken: the call succeeds and the refusal is a
    // flag in its result.
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->refused);
    auto broken = plevik::read_edit_request(R"({"studio": ")" + (e.dir() / "nowhere").string() +
                                            R"(", "edit": {"family": "tracks", "op": "add", "name": "X"}})");
    // This studio folder does not exist, so the editor itself fails and the result is an error
    // instead of a flag.
    auto failed = service::run_edit_request(*broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::InvalidRequest);
}

// Two files of one pass go to two tracks by the name given with each file, although the pass
// itself names only "Voix".
TEST(SessionWrites, AudioTakesOfAPassBecomeTakesOfTheSong) {
    Engine e;
    Song song(e.dir());
    const auto cache = song.studio / ".engine_cache/takes";
    control::SessionTakesRequest r;
    r.session = pass_of(song.studio);
    r.files = {{"Voix", tone_file(cache, "take_1_0.wav", 96000).string(), 0},
               {"Basse", tone_file(cache, "take_1_1.wav", 96000).string(), 0}};
    auto written = service::write_session_takes(e.service(), r);
    ASSERT_TRUE(written) << written.error().to_message();
    EXPECT_EQ(written->takes.size(), 2u);
    EXPECT_TRUE(written->clips.empty());
    EXPECT_EQ(written->dropped, 0u);
    // Take numbers start at 1, which matches the file name prise_01.wav checked below.
    EXPECT_EQ(written->takes[0].take, 1u);
    const auto doc = song.session();
    for (const auto& t : doc.get("tracks")->as_array()) EXPECT_EQ(t.get("takes")->as_array().size(), 1u);
    EXPECT_TRUE(fs::exists(song.studio / "pistes/Voix/prise_01.wav"));
    // Both takes together form a single undo step, so one undo covers the whole pass.
    EXPECT_EQ(song.steps(), 1u);
    EXPECT_NE(e.trace().find("2 take(s) written into the session "), std::string::npos);
}

TEST(SessionWrites, RefusalsOfTheTakeRoutes) {
    Engine e;
    Song song(e.dir());
    control::SessionTakesRequest bad_snap;
    // "1/32" is none of the texts parse_snapping knows, and its message must reach the caller
    // unchanged.
    bad_snap.session = pass_of(song.studio, "1/32");
    auto refused = service::write_session_takes(e.service(), bad_snap);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_message(), "unknown snapping 1/32");

    control::SessionTakesRequest missing;
    missing.session = pass_of(song.studio);
    // The snapping is valid here, so the refusal comes from the file that does not exist.
    missing.files = {{"Voix", (e.dir() / "none.wav").string(), 0}};
    auto unreadable = service::write_session_takes(e.service(), missing);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), Kind::InvalidRequest);
    // Neither refused write may leave an entry in the history.
    EXPECT_EQ(song.steps(), 0u);

    control::MidiTakesRequest notes;
    notes.studio = song.studio.string();
    notes.midi.snapping = "1/32";
    auto midi = service::write_midi_takes(e.service(), notes);
    ASSERT_FALSE(midi);
    EXPECT_EQ(midi.error().to_message(), "unknown snapping 1/32");
    // The trace line is expected for a refused write too, so finding it does not mean that notes
    // were stored.
    EXPECT_NE(e.trace().find("notes written into the session "), std::string::npos);
}

TEST(SessionWrites, TrackMovesAnswerTheirRuleTexts) {
    // A case with an `order` expects success and that order; one without it expects the `error`
    // text.
    struct Case {
        std::vector<std::string> members;
        std::optional<std::string> before, after;
        std::optional<std::vector<std::string>> order;
        std::string error;
    };
    // The first case moves c in front of a; the second asks for the place a already has, which
    // succeeds without a change. The others break one rule each: two boundaries, no boundary, an
    // empty block, an unknown member, an unknown boundary.
    const std::vector<Case> cases = {
        {{"c"}, "a", std::nullopt, std::vector<std::string>{"c", "a", "b"}, ""},
        {{"a"}, "b", std::nullopt, std::vector<std::string>{"a", "b", "c"}, ""},
        {{"a"}, "b", "c", std::nullopt, "before_id and after_id are mutually exclusive"},
        {{"a"}, std::nullopt, std::nullopt, std::nullopt, "exactly one of before_id or after_id is required"},
        {{}, "b", std::nullopt, std::nullopt, "a track block must contain at least one track"},
        {{"z"}, "b", std::nullopt, std::nullopt, "a track block contains a track that is not in the session"},
        {{"a"}, "z", std::nullopt, std::nullopt, "the boundary track is not in the session"},
    };
    for (const auto& c : cases) {
        control::TrackOrderMoveRequestDto r;
        r.tracks = {{"a", ""}, {"b", ""}, {"c", ""}};
        r.member_ids = c.members;
        r.before_id = c.before;
        r.after_id = c.after;
        auto moved = service::reorder_tracks(r);
        if (c.order) {
            ASSERT_TRUE(moved) << moved.error().to_message();
            EXPECT_EQ(moved->order, *c.order);
            // The start order is a, b, c, so the flag must be false exactly when the result equals
            // it.
            EXPECT_EQ(moved->changed, *c.order != std::vector<std::string>({"a", "b", "c"}));
        } else {
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error().http_status(), 400);
            EXPECT_EQ(moved.error().to_message(), c.error);
        }
    }
    // This request also lacks members and a boundary, yet the answer is about the empty order:
    // that check has to come before the others.
    control::TrackOrderMoveRequestDto empty;
    EXPECT_EQ(service::reorder_tracks(empty).error().to_message(), "the track order cannot be empty");
}

}  // namespace
