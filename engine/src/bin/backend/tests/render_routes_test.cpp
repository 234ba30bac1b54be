// Bounce and freeze through the engine's render jobs, followed and cancelled
// through the backend's own job list.

#include <gtest/gtest.h>

#include <cmath>

#include "adapters/wav.hpp"
#include "bin/backend/routes/render_routes.hpp"
#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;

// Runs freeze and bounce on a generated drum part and follows each render as a job until it ends.
// A test starts a job with started(), polls it with follow(), then compares the session inside the
// finished job with session.json and the files on disk. The song folder is shared by all of these
// checks, and file paths stored in the session are relative to it. Cancelled and refused requests
// are held to the opposite: the session file must stay the same byte for byte.
class RenderRoutes : public WithEngine {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(create_song());
        studio = home.root / "Demo" / "studio";
    }
    // A drum part of `bars` bars on the new instrument track "Drums".
    void drums(int bars) {
        // The seed is fixed, so the request is the same on each run and only the length varies.
        auto r = ask("POST", "/api/session/Demo/drums/generate",
                     R"({"style":"rock","bars":)" + std::to_string(bars) + R"(,"density":1,"fill_period":0,"seed":3})");
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // An answer that is not JSON becomes a null value, so the checks on its fields fail instead of
    // the parsing.
    json::Value body_of(const net_testing::Reply& r) { return json::parse(r.body).value_or(json::Value()); }
    // Reads the job until it no longer runs (at most ~60 s).
    json::Value follow(const std::string& id) {
        json::Value job;
        // Leaves before sleeping once the job has ended, so asking again about a finished job
        // costs no wait. On a timeout the last answer still says "running", which is why callers
        // check the state themselves.
        for (int i = 0; i < 1200; ++i) {
            auto r = ask("GET", "/api/render/jobs/" + id);
            EXPECT_EQ(r.status, 200) << r.body;
            job = body_of(r);
            if (!job.get("state") || job.get("state")->as_string() != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return job;
    }
    // Reads what is on disk, where track() looks into a session that came with an answer. It
    // returns a copy because the parsed document ends with the call, and a null value when the
    // name is not found.
    json::Value stored_track(std::string_view name) {
        auto doc = json::parse(testing_support::read_all(studio / "session.json"));
        if (doc && doc->get("tracks"))
            for (const auto& t : doc->get("tracks")->as_array())
                if (t.get("name") && t.get("name")->as_string() == name) return t;
        return json::Value();
    }
    // The pointer leads into the session passed in, so that value has to stay alive while it is
    // used. It is null when no track has the name.
    const json::Value* track(const json::Value& session, std::string_view name) {
        for (const auto& t : session.get("tracks")->as_array())
            if (t.get("name")->as_string() == name) return &t;
        return nullptr;
    }
    // The rendered file, stereo at the song's rate, holding sound.
    void expect_sound(const fs::path& file) {
        auto w = wav::read_wav_f32(file);
        ASSERT_TRUE(w) << file;
        EXPECT_EQ(w->channels, 2);
        EXPECT_EQ(w->sample_rate, 48000u);
        // A silent file would pass the checks on channels and rate, so the largest absolute sample
        // over both channels has to exceed 0.001, about -60 dB of full scale.
        float peak = 0;
        for (float s : *w->samples) peak = std::max(peak, std::abs(s));
        EXPECT_GT(peak, 0.001f);
    }
    // Returns the job's id, or an empty string when the answer holds none. Googletest's ASSERT
    // macros need a function returning void, so the caller has to check for the empty id.
    std::string started(std::string_view action, std::string_view body = "{}") {
        auto r = ask("POST", "/api/session/Demo/track/Drums/" + std::string(action), body);
        EXPECT_EQ(r.status, 200) << r.body;
        auto job = body_of(r);
        if (!job.get("id")) return {};
        EXPECT_EQ(job.get("state")->as_string(), "running");
        EXPECT_EQ(job.get("action")->as_string(), action);
        EXPECT_EQ(job.get("track")->as_string(), "Drums");
        EXPECT_EQ(job.get("song")->as_string(), "Demo");
        // Searching backwards from position 0 can only match at the very start, so this is a test
        // for the prefix.
        EXPECT_EQ(job.get("id")->as_string().rfind(backend_standin::kTrackJobPrefix, 0), 0u);
        return job.get("id")->as_string();
    }

    fs::path studio;
};

TEST_F(RenderRoutes, AFreezeRendersTheTrackUnderTheSongAndAnUnfreezeClearsIt) {
    ASSERT_NO_FATAL_FAILURE(drums(2));
    // The song is not prepared beforehand: the route prepares it.
    const std::string id = started("freeze", R"({"frozen":true})");
    ASSERT_FALSE(id.empty());
    auto job = follow(id);
    ASSERT_EQ(job.get("state")->as_string(), "done") << json::to_compact(job);
    EXPECT_EQ(job.get("progress")->number().as_double(), 1);
    // The finished job carries the new session, so a client need not ask for it separately.
    ASSERT_TRUE(job.get("session") && job.get("session")->is_object());
    EXPECT_TRUE(track(*job.get("session"), "Drums")->get("frozen")->as_bool());

    const json::Value stored = stored_track("Drums");
    ASSERT_TRUE(stored.get("freeze_file")) << json::to_compact(stored);
    const std::string file = stored.get("freeze_file")->as_string();
    // The file name carries the track's position, 1, and not its name, as the next check confirms.
    EXPECT_EQ(file.rfind("renders/freeze-1-", 0), 0u) << file;
    EXPECT_EQ(file.find("Drums"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(expect_sound(studio / file));
    // The job reads the same once it has ended.
    EXPECT_EQ(json::to_compact(follow(id)), json::to_compact(job));

    // Unfreezing renders nothing, so it is done within the request: the answer has the shape of a
    // job but an empty id, and there is nothing to follow.
    auto off = ask("POST", "/api/session/Demo/track/Drums/freeze", R"({"frozen":false})");
    ASSERT_EQ(off.status, 200) << off.body;
    auto undone = body_of(off);
    EXPECT_EQ(undone.get("id")->as_string(), "");
    EXPECT_EQ(undone.get("state")->as_string(), "done");
    EXPECT_FALSE(track(*undone.get("session"), "Drums")->get("frozen")->as_bool());
    // Both fields are gone from the stored track rather than set to false or emptied.
    EXPECT_FALSE(stored_track("Drums").get("freeze_file"));
    EXPECT_FALSE(stored_track("Drums").get("frozen"));
}

TEST_F(RenderRoutes, ABounceAddsAnAudioTrackHoldingTheRenderedTakeNextToItsSource) {
    ASSERT_NO_FATAL_FAILURE(drums(2));
    // "Voice" stands after "Drums", so a bounce appended at the end of the list could not be
    // mistaken for one placed next to its source.
    add_track("Voice", "audio");
    // The second pass finds the first name taken and has to get the "2". It also lands at index 1,
    // directly after "Drums", ahead of the earlier bounce.
    for (std::string_view name : {"Drums bounce", "Drums bounce 2"}) {
        auto job = follow(started("bounce"));
        ASSERT_EQ(job.get("state")->as_string(), "done") << json::to_compact(job);
        const json::Value& session = *job.get("session");
        const json::Value* bounced = track(session, name);
        ASSERT_TRUE(bounced) << json::to_compact(session);
        EXPECT_EQ(bounced->get("kind")->as_string(), "audio");
        EXPECT_EQ(session.get("tracks")->as_array()[1].get("name")->as_string(), name);
        ASSERT_EQ(bounced->get("takes")->as_array().size(), 1u);
        ASSERT_EQ(bounced->get("clips")->as_array().size(), 1u);
        const std::string file = bounced->get("takes")->as_array()[0].get("file")->as_string();
        EXPECT_EQ(file.rfind("renders/bounce-1-", 0), 0u) << file;
        ASSERT_NO_FATAL_FAILURE(expect_sound(studio / file));
        // Two bars at 120 bpm: four seconds.
        EXPECT_NEAR(bounced->get("clips")->as_array()[0].get("to_bar")->number().as_double(), 3, 0.01);
    }
    // "Drums", "Voice" and the two bounces.
    EXPECT_EQ(info().get("tracks")->as_array().size(), 4u);
}

TEST_F(RenderRoutes, ACancelledFreezeLeavesNoFileAndTheTrackUnfrozen) {
    // 256 bars at 120 bpm are 512 s of sound, long enough for the job to be still running when the
    // next two requests arrive.
    ASSERT_NO_FATAL_FAILURE(drums(256));
    const std::string before = testing_support::read_all(studio / "session.json");
    const std::string id = started("freeze", R"({"frozen":true})");
    ASSERT_FALSE(id.empty());
    // One job at a time.
    auto second = ask("POST", "/api/session/Demo/track/Drums/bounce", "{}");
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_NE(second.body.find(R"("code":"render.busy")"), std::string::npos) << second.body;

    auto cancelled = ask("POST", "/api/render/jobs/" + id + "/cancel", "{}");
    ASSERT_EQ(cancelled.status, 200) << cancelled.body;
    EXPECT_EQ(body_of(cancelled).get("id")->as_string(), id);
    // The answer to the cancel request is only checked for its id; the final state is read by
    // polling the job until it stops.
    auto job = follow(id);
    EXPECT_EQ(job.get("state")->as_string(), "cancelled") << json::to_compact(job);
    EXPECT_FALSE(job.get("session"));
    EXPECT_EQ(testing_support::read_all(studio / "session.json"), before);
    // The folder itself may have been created by then, but no partly written file may remain in
    // it.
    EXPECT_TRUE(!fs::exists(studio / "renders") || fs::is_empty(studio / "renders"));
}

TEST_F(RenderRoutes, BadRequestsAreRefusedAndWriteNothing) {
    ASSERT_NO_FATAL_FAILURE(drums(2));
    add_track("Bus", "bus");
    const std::string before = testing_support::read_all(studio / "session.json");
    // The frozen flag must be a boolean, so 1 is refused like "yes", and a bus can be neither
    // frozen nor bounced. An unknown track gives 404 on bounce but 400 on unfreeze. The job ids
    // have the right prefix but belong to no job, one of them with encoded slashes.
    expect_refused({
        {"POST", "/api/session/Demo/track/Drums/freeze", R"({"frozen":"yes"})", 400, "session.broken"},
        {"POST", "/api/session/Demo/track/Drums/freeze", R"({"frozen":1})", 400, "session.broken"},
        {"POST", "/api/session/Demo/track/Bus/freeze", R"({"frozen":true})", 400, "session.broken"},
        {"POST", "/api/session/Demo/track/Bus/bounce", "{}", 400, "session.broken"},
        {"POST", "/api/session/Demo/track/Nobody/bounce", "{}", 404, "not_found"},
        {"POST", "/api/session/Demo/track/Nobody/freeze", R"({"frozen":false})", 400, "session.track_unknown"},
        {"GET", "/api/render/jobs/track-render-999", "", 404, "not_found"},
        {"GET", "/api/render/jobs/track-render-..%2F..%2Fsession.json", "", 404, "not_found"},
        {"POST", "/api/render/jobs/track-render-7/cancel", "{}", 404, "not_found"},
    });
    EXPECT_EQ(testing_support::read_all(studio / "session.json"), before);
    EXPECT_FALSE(fs::exists(studio / "renders"));
}

}  // namespace
