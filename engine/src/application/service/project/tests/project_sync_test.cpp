/*
 * Drives sync_project against a session.json on disk and an engine on the null device, and checks
 * which edits become live changes, which force a reload and which are refused. Most tests first
 * call hold, which loads the session and waits for the install, because live changes are planned
 * against that held record. They then rewrite the file and sync again. The service's load id, its
 * project and the trace log show what really happened beside what the response claims.
 */
#include <gtest/gtest.h>

#include "adapters/engine_files.hpp"
#include "application/service/project/project_load.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "entrypoints/engine/project_wiring.hpp"
#include "project_test_support.hpp"

namespace project_sync {
namespace {

using namespace project_tests;
using service::ServiceError;

// The two parameters cover the two outcomes: another gain can be applied live, and another name
// for the second track needs a reload.
std::string session(double guitar_gain, const std::string& second = "Bass") {
    return R"({"version":2,"name":"Demo","bpm":120.0,"sr":48000,"tracks":[)"
           R"({"name":"Guitar","kind":"audio","gain_db":)" +
           std::to_string(guitar_gain) + R"(,"pan":0.0,"mute":false},)"
           R"({"name":")" + second + R"(","kind":"audio","gain_db":0.0,"pan":0.0,"mute":false}]})";
}

// Members are destroyed in reverse order, so the fixture's hold on the service ends before env and
// dir go.
struct ProjectSync : ::testing::Test {
    testing_support::TempDir dir;
    testing_support::ScopedEnv env;
    std::shared_ptr<service::EngineService> service;
    fs::path studio;
    // A copy for each test, so that one can remove an operation without touching the others.
    LiveChangeOps ops = engine_main::engine_live_change_ops();

    void SetUp() override {
        // The environment is changed before null_service runs, so the service starts under the
        // test's settings.
        env.set("LOCALAPPDATA", dir.path().string());
        env.unset("CORVANE_NO_JOURNAL");
        service = null_service();
        ASSERT_TRUE(service);
        studio = dir.path() / "Demo" / "studio";
        fs::create_directories(studio);
        write(session(-6.0));
    }
    // An empty path stands for the fixture's own studio folder, here and in sync.
    void write(const std::string& text, const fs::path& where = {}) {
        testing_support::write_text((where.empty() ? studio : where) / "session.json", text);
    }
    service::ServiceResult<control::ProjectSyncResponse> sync(bool dry_run = false, bool reload = true,
                                                              const fs::path& where = {}) {
        return sync_project(service, {(where.empty() ? studio : where).string(), dry_run, reload}, ops);
    }
    // A first sync reloads; waits for its install.
    void hold() {
        auto r = sync();
        ASSERT_TRUE(r) << r.error().to_message();
        ASSERT_TRUE(r->reloaded);
        ASSERT_TRUE(project_load::wait_until_settled(*service, *r->load_id));
        ASSERT_FALSE(service::lock_service(*service)->load_error);
    }
    // A log that has not been created yet reads as empty text, so a search for a line simply finds
    // nothing.
    std::string trace() const {
        auto path = engine_files::log_path("trace.log");
        return path && fs::exists(*path) ? testing_support::read_all(*path) : std::string();
    }
    // The lock lasts for this one expression, so it is no longer held when the test calls sync
    // next.
    std::uint64_t load_id() { return service::lock_service(*service)->load_id; }
};

TEST_F(ProjectSync, AGainEditSyncsAsOneLiveChangeAndARenamedTrackAsAReload) {
    hold();
    const auto before = load_id();
    // The id is read from the held project because the expected change texts contain it.
    const std::string guitar = std::to_string(service::lock_service(*service)->project->tracks.at(0).id);

    // Nothing changed: held, no changes, no trace line.
    auto same = sync();
    ASSERT_TRUE(same) << same.error().to_message();
    EXPECT_TRUE(same->held);
    EXPECT_FALSE(same->reloaded);
    EXPECT_TRUE(same->changes.empty());
    EXPECT_EQ(trace().find("live change(s)"), std::string::npos);

    write(session(-3.0));
    auto gain = sync();
    ASSERT_TRUE(gain) << gain.error().to_message();
    EXPECT_TRUE(gain->held);
    EXPECT_FALSE(gain->reloaded);
    EXPECT_FALSE(gain->load_id);
    EXPECT_EQ(gain->changes, std::vector<std::string>{"track " + guitar + " mix"});
    // An unchanged load id proves that the gain reached the project without a load.
    EXPECT_EQ(load_id(), before);
    EXPECT_NE(trace().find("project sync Demo: 1 live change(s) [track " + guitar + " mix] in "), std::string::npos)
        << trace();
    EXPECT_FLOAT_EQ(service::lock_service(*service)->project->tracks.at(0).gain_db, -3.0f);

    write(session(-3.0, "Basse"));
    auto renamed = sync();
    ASSERT_TRUE(renamed) << renamed.error().to_message();
    EXPECT_TRUE(renamed->held);
    EXPECT_TRUE(renamed->reloaded);
    ASSERT_TRUE(renamed->load_id);
    // A reload takes the next load id, and its list of changes stays empty since nothing was
    // applied live.
    EXPECT_EQ(*renamed->load_id, before + 1);
    EXPECT_TRUE(renamed->changes.empty());
    EXPECT_NE(trace().find("project sync Demo: reload (load " + std::to_string(before + 1) + "), planned in "),
              std::string::npos);
    ASSERT_TRUE(project_load::wait_until_settled(*service, *renamed->load_id));
    EXPECT_EQ(service::lock_service(*service)->project->tracks.at(1).name, "Basse");
}

TEST_F(ProjectSync, TheDecisionTable) {
    // Nothing held yet: a dry run is not held, and reload false loads nothing.
    auto dry = sync(true);
    ASSERT_TRUE(dry);
    EXPECT_FALSE(dry->held);
    EXPECT_FALSE(dry->reloaded);
    auto no_reload = sync(false, false);
    ASSERT_TRUE(no_reload);
    EXPECT_FALSE(no_reload->held);
    EXPECT_FALSE(no_reload->reloaded);
    // Still 0, the value before any load, so neither call started one.
    EXPECT_EQ(load_id(), 0u);
    // The answer carries the project even when nothing is loaded.
    EXPECT_TRUE(no_reload->project.is_object());

    hold();
    write(session(2.0));
    // A dry run recognises the held song but applies nothing: the gain stays at -6 although the
    // file says 2, and no change is listed.
    auto dry_live = sync(true);
    ASSERT_TRUE(dry_live);
    EXPECT_TRUE(dry_live->held);
    EXPECT_TRUE(dry_live->changes.empty());
    EXPECT_FLOAT_EQ(service::lock_service(*service)->project->tracks.at(0).gain_db, -6.0f);

    // Another song is not the held one: it reloads.
    const fs::path other = dir.path() / "Other" / "studio";
    fs::create_directories(other);
    // The text is the same as the one first held, down to the name "Demo", so it is the folder
    // that tells the songs apart.
    write(session(-6.0), other);
    auto elsewhere = sync(false, true, other);
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(elsewhere->reloaded);
}

TEST_F(ProjectSync, RefusalsAnswerTheirServiceErrors) {
    hold();
    struct Case {
        std::string what;
        std::function<void()> arrange;
        ServiceError::Kind kind;
        std::string starts;
    };
    const fs::path missing = dir.path() / "Gone" / "studio";
    // The order matters: the second case replaces the broken file left by the first, and its
    // take_running flag stays set afterwards.
    for (const Case& c : std::vector<Case>{
             {"unreadable session", [&] { write("{not json"); }, ServiceError::Kind::InvalidRequest,
              "session unreadable: "},
             {"reload during a take",
              [&] {
                  write(session(-6.0, "Renamed"));
                  service::lock_service(*service)->take_running = true;
              },
              ServiceError::Kind::Recording, "cannot load a project"},
         }) {
        c.arrange();
        // Read after arrange and before sync, so the comparison covers the refused call alone.
        const auto before = load_id();
        auto r = sync();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), c.kind) << c.what;
        // rfind from position 0 is a test for the prefix; the rest of the message may vary.
        EXPECT_EQ(r.error().to_message().rfind(c.starts, 0), 0u) << r.error().to_message();
        EXPECT_EQ(load_id(), before) << c.what;
    }
    // The take is still marked as running, yet the answer is InvalidRequest and not Recording, so
    // the missing session is noticed first.
    auto gone = sync(false, true, missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ServiceError::Kind::InvalidRequest);
}

TEST_F(ProjectSync, AFailedLoadRetiresTheHeldRecord) {
    hold();
    // The error is planted by hand after a good load. A gain edit would normally go live, but with
    // the error set the sync reloads.
    service::lock_service(*service)->load_error = "the command queue is full";
    write(session(-1.0));
    auto r = sync();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->reloaded);
}

TEST_F(ProjectSync, AMissingOperationFailsWithoutRecording) {
    hold();
    // The gain edit below needs this operation, so the sync has to fail.
    ops.update_track = nullptr;
    write(session(1.0));
    auto r = sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ServiceError::Kind::Internal);
    ops = engine_main::engine_live_change_ops();
    // Had the failed sync recorded the new session as held, this one would find no difference and
    // list no changes.
    auto again = sync();
    ASSERT_TRUE(again) << again.error().to_message();
    EXPECT_EQ(again->changes.size(), 1u);  // planned against the same held record
}

}  // namespace
}  // namespace project_sync
