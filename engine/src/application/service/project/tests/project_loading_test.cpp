/*
 * Runs project loads on a null-device service and checks what each leaves behind: the installed
 * tracks, the error and loading flags, the transport, mute overrides and the count of live
 * changes. Most tests request a load, wait until it settles and then read the state under the
 * service lock; one calls install_project directly to fix the order of events. The trace log tells
 * apart outcomes the state does not show, such as a discarded load. Tests release the state lock
 * before they request the next load.
 */
#include <gtest/gtest.h>

#include "adapters/engine_files.hpp"
#include "application/service/project/project_load.hpp"
#include "project_test_support.hpp"

namespace project_load {
namespace {

using namespace project_tests;
using service::ServiceError;

// A service on the null device whose trace log lives in a temporary folder.
struct ProjectLoading : ::testing::Test {
    // Members are destroyed in reverse order: the service goes first, then the environment is
    // released, and the folder holding the log goes last.
    testing_support::TempDir dir;
    testing_support::ScopedEnv env;
    std::shared_ptr<service::EngineService> service;

    void SetUp() override {
        // The environment is set before the service is created, so its log goes to the temporary
        // folder from the start. Removing an inherited CORVANE_NO_JOURNAL keeps the result
        // independent of the calling shell.
        env.set("LOCALAPPDATA", dir.path().string());
        env.unset("CORVANE_NO_JOURNAL");
        service = null_service();
        ASSERT_TRUE(service);
    }
    // Gives an empty string while the log does not exist, so polling callers simply find no match
    // yet.
    std::string trace() const {
        auto path = engine_files::log_path("trace.log");
        return path && fs::exists(*path) ? testing_support::read_all(*path) : std::string();
    }
    // A refused request marks the test as failed but returns 0 so that it can go on.
    std::uint64_t load(control::ProjectRequest p) {
        auto id = request_project_load(service, std::move(p));
        EXPECT_TRUE(id) << (id ? "" : id.error().to_message());
        return id ? *id : 0;
    }
    // Copies the names while holding the lock, so callers can compare them after it is released.
    std::vector<std::string> installed_names() {
        auto st = service::lock_service(*service);
        std::vector<std::string> out;
        for (const auto& t : st->project->tracks) out.push_back(t.name);
        return out;
    }
};

TEST_F(ProjectLoading, TwoLoadsInQuickSuccessionInstallOnlyTheSecond) {
    write_tone(dir.path() / "a.wav", 48000, 48000);
    auto first = track(1, "first");
    // Eight clips, placed from 0 to 7000, give the first load more to build and so a better chance
    // of being overtaken.
    for (int i = 0; i < 8; ++i) first.clips.push_back({(dir.path() / "a.wav").string(), i * 1000});
    // The first load can be built and installed before the second is asked on a busy machine:
    // then there is nothing stale, and the pair is asked again.
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t changes = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Read again on each attempt, so the final count covers the last pair only.
        changes = service::lock_service(*service)->live_changes;
        a = load(project_of({first}));
        b = load(project_of({track(2, "second"), track(3, "third")}));
        EXPECT_EQ(b, a + 1);
        ASSERT_TRUE(wait_until_settled(*service, b));
        // Settling covers the second load only; the first may still be building, so its own line
        // in the log is awaited.
        ASSERT_TRUE(eventually([&] {
            const auto log = trace();
            const auto head = "project load " + std::to_string(a);
            return log.find(head + " discarded (stale)") != std::string::npos ||
                   log.find(head + " installed: ") != std::string::npos;
        })) << trace();
        // The first load was discarded, which is the wanted case. If all five attempts install it,
        // the check for the stale line below fails.
        if (trace().find("project load " + std::to_string(a) + " installed: ") == std::string::npos) break;
    }
    EXPECT_EQ(installed_names(), (std::vector<std::string>{"second", "third"}));
    EXPECT_NE(trace().find("project load " + std::to_string(a) + " discarded (stale)"), std::string::npos) << trace();
    EXPECT_NE(trace().find("project load " + std::to_string(b) + " installed: build "), std::string::npos);
    EXPECT_NE(trace().find("project load " + std::to_string(a) + " (1 tracks)"), std::string::npos);
    auto st = service::lock_service(*service);
    EXPECT_FALSE(st->loading);
    EXPECT_FALSE(st->load_error);
    // One change for the pair: the discarded load does not count.
    EXPECT_EQ(st->live_changes, changes + 1);
    EXPECT_EQ(st->runtime->renderer.transport->playing.load(), false);
}

TEST_F(ProjectLoading, FailedLoadsKeepThePreviousProject) {
    const auto ok = load(project_of({track(4, "kept")}));
    // The good project has to be in place before the failing loads start, since a newer request
    // would make it stale.
    ASSERT_TRUE(wait_until_settled(*service, ok));
    // Two buses that feed each other, 1 into 2 and 2 into 1, form the routing cycle.
    auto a = track(1, "a");
    a.bus = true;
    a.output = 2;
    auto b = track(2, "b");
    b.bus = true;
    b.output = 1;
    auto missing = track(3, "m");
    // No file of this name is written, so the load fails on the clip.
    missing.clips.push_back({(dir.path() / "none.wav").string(), 0});
    struct Case {
        std::string what;
        control::ProjectRequest project;
    };
    for (const Case& c : std::vector<Case>{{"routing cycle", project_of({a, b})}, {"missing clip", project_of({missing})}}) {
        const auto id = load(c.project);
        ASSERT_TRUE(wait_until_settled(*service, id));
        // Both cases run on the same service, so the second also shows that the first failure left
        // the kept project alone.
        EXPECT_EQ(installed_names(), std::vector<std::string>{"kept"}) << c.what;
        auto st = service::lock_service(*service);
        EXPECT_TRUE(st->load_error) << c.what;
        EXPECT_FALSE(st->loading) << c.what;
        EXPECT_FALSE(st->load_progress) << c.what;
        st.unlock();
        EXPECT_NE(trace().find("project load " + std::to_string(id) + " failed: build "), std::string::npos) << c.what;
    }
}

TEST_F(ProjectLoading, AStoppedInstallResetsTheTransportAPlayingOneKeepsIt) {
    for (const bool playing : {false, true}) {
        {
            // Set anew for both runs, because the stopped install of the first run clears these
            // values.
            auto st = service::lock_service(*service);
            st->playing = playing;
            st->stored_position = 777;
            st->loop_region = std::pair<std::int64_t, std::int64_t>{10, 20};
            st->stop_at = 99;
        }
        const auto id = load(project_of({track(1, "t")}));
        ASSERT_TRUE(wait_until_settled(*service, id));
        auto st = service::lock_service(*service);
        // Stopped, the position goes from 777 to 0 and the loop and stop point are dropped;
        // playing, all three survive the install.
        EXPECT_EQ(st->stored_position, playing ? 777 : 0) << playing;
        EXPECT_EQ(st->loop_region.has_value(), playing) << playing;
        EXPECT_EQ(st->stop_at.has_value(), playing) << playing;
    }
}

TEST_F(ProjectLoading, RequestsClearTheHeldSongAndRefuseDuringATake) {
    {
        auto st = service::lock_service(*service);
        st->held = service::HeldProject{"/s/studio", "f", json::Value(), 0};
        st->load_error = "old";
    }
    ASSERT_TRUE(held_project(*service));
    const auto id = load(project_of({}));
    // Checked before waiting for the load, because the held song is dropped as part of the
    // request.
    EXPECT_FALSE(held_project(*service));
    ASSERT_TRUE(wait_until_settled(*service, id));
    // The lock lasts for this statement only, so the request below can take it.
    lock_service(*service)->take_running = true;
    auto refused = request_project_load(service, project_of({}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ServiceError::Kind::Recording);
    EXPECT_EQ(refused.error().http_status(), 409);
    // A refused request uses up no load id; the last accepted one stays current.
    EXPECT_EQ(service::lock_service(*service)->load_id, id);
}

// Building and installing by hand puts the start of the take exactly between the two steps, which
// timing a real load could not guarantee.
TEST_F(ProjectLoading, ATakeStartedDuringPreparationRefusesTheInstall) {
    wav::DecodedWavCache cache;
    auto prepared = runtime::assemble_project(project_of({track(9, "late")}), {&cache, nullptr});
    ASSERT_TRUE(prepared);
    {
        auto st = service::lock_service(*service);
        // Matches the id passed to install_project, so the load counts as current and the running
        // take is what stops it.
        st->load_id = 5;
        st->loading = true;
        st->take_running = true;
    }
    const auto report = install_project(*service, 5, std::move(prepared), {}, {});
    EXPECT_EQ(report.outcome, InstallOutcome::Recording);
    auto st = service::lock_service(*service);
    EXPECT_EQ(st->load_error, "project not installed: a take is being recorded");
    EXPECT_FALSE(st->loading);
    // The project is still the empty one the service started with.
    EXPECT_TRUE(st->project->tracks.empty());
}

TEST_F(ProjectLoading, MuteOverridesFollowTheNewTracks) {
    {
        auto st = service::lock_service(*service);
        // Overrides are keyed by track name: a is in the new project and keeps its entry, gone is
        // not and loses it, and b gains none.
        st->mute_overrides = {{"a", true}, {"gone", false}};
    }
    const auto id = load(project_of({track(1, "a"), track(2, "b")}));
    ASSERT_TRUE(wait_until_settled(*service, id));
    auto st = service::lock_service(*service);
    EXPECT_EQ(st->mute_overrides, (std::map<std::string, bool>{{"a", true}}));
}

// A renderer that stops draining its ring (a stalled device): the install
// waits for room a bounded time; once the project itself went in, the state
// follows the renderer and the next sync reloads.
TEST_F(ProjectLoading, ARefusalAfterTheProjectWentInLeavesTheStateOnTheNewProject) {
    const auto first = load(project_of({track(1, "old")}));
    ASSERT_TRUE(wait_until_settled(*service, first));
    struct Case {
        std::size_t free_slots;
        std::string name;
        std::string kept;  // the project the state describes afterwards
        std::uint64_t counted;
    };
    // The order matters, as both cases share one service. With one free slot the project goes in
    // and the next command does not, so new1 is installed and counted. With none, nothing goes in
    // and the state still describes new1.
    for (const Case& c : {Case{1, "new1", "new1", 1}, Case{0, "new0", "new1", 0}}) {
        std::uint64_t changes_before = 0;
        {
            auto st = service::lock_service(*service);
            // Nothing drains the ring from here on. The second case finds the backend already
            // gone.
            if (st->runtime->null_backend) st->runtime->null_backend.reset();  // the clock stops
            // A new ring for each case, so commands left by the previous one do not affect the
            // free space.
            st->runtime->renderer.commands = std::make_shared<renderer::CommandRing>();
            // Filled with harmless locate commands until exactly the case's number of slots is
            // free.
            auto& ring = st->runtime->renderer.commands->queue;
            while (ring.write_available() > c.free_slots) ASSERT_TRUE(ring.push(renderer::command::locate(0)));
            changes_before = st->live_changes;
        }
        auto inserted = track(2, c.name);
        // The insert gives the install more to send after the project itself, and with one free
        // slot that is where it runs out of room.
        inserted.inserts.push_back(insert_spec("eq-1", control::InsertKind::eq));
        const auto started = std::chrono::steady_clock::now();
        const auto id = load(project_of({inserted}));
        ASSERT_TRUE(wait_until_settled(*service, id));
        // Shows that the install waited for room for the full time before giving up.
        EXPECT_GE(std::chrono::steady_clock::now() - started, kRingRoomWait);
        auto st = service::lock_service(*service);
        EXPECT_EQ(st->load_error, "the command queue is full") << c.name;
        EXPECT_FALSE(st->loading);
        EXPECT_EQ(st->project->tracks.at(0).name, c.kept) << c.name;
        EXPECT_EQ(st->live_changes, changes_before + c.counted) << c.name;
        // Only what the renderer received is registered.
        EXPECT_TRUE(st->insert_registry.empty()) << c.name;
    }
}

}  // namespace
}  // namespace project_load
