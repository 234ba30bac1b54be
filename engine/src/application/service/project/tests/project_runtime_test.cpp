/*
 * Brings a project of the largest size up on a null-device engine in two ways. The first test
 * prepares it and sends the commands itself to the running renderer, then waits for the queue to
 * drain. The second goes through the load request, which finishes later and must be waited for
 * before the state is read.
 */
#include <gtest/gtest.h>

#include "application/service/project/project_load.hpp"
#include "application/service/project/project_runtime.hpp"
#include "project_test_support.hpp"

namespace runtime {
namespace {

using namespace project_tests;

// 128 tracks with eight inserts and a lane each, and a master chain: more
// set-up commands than the ring holds.
control::ProjectRequest largest_project() {
    std::vector<control::TrackRequest> tracks;
    for (std::uint32_t id = 1; id <= 128; ++id) {
        auto t = track(id, "t" + std::to_string(id));
        // Eight is the most a chain accepts, so each track's chain is full.
        for (int i = 0; i < 8; ++i) t.inserts.push_back(insert_spec("d" + std::to_string(i), control::InsertKind::delay));
        t.automation.push_back({"pan", std::nullopt, std::nullopt, {{0, -1.0f}, {48000, 1.0f}}});
        tracks.push_back(std::move(t));
    }
    auto p = project_of(std::move(tracks));
    p.master_inserts.push_back(insert_spec("lim", control::InsertKind::limiter));
    return p;
}

TEST(ProjectPreparation, TheLargestProjectComesUpWholeOnARunningRenderer) {
    auto service = null_service();
    ASSERT_TRUE(service);
    auto prepared = runtime_preparer()(*service, largest_project());
    ASSERT_TRUE(prepared) << prepared.error().to_message();
    // One entry for each of the 128 tracks and one for the master.
    EXPECT_EQ(prepared->insert_registry.size(), 129u);
    // The lock object must outlive handle, which refers into the state it guards.
    auto st = service::lock_service(*service);
    auto& handle = st->runtime->renderer;
    // A sender that gave up at a full ring would fail here.
    auto sent = prepared->send(handle);
    ASSERT_TRUE(sent) << sent.error().to_message();
    // Every command is applied by the clock.
    EXPECT_TRUE(eventually([&] { return handle.commands->queue.read_available() == 0; }));
}

TEST(ProjectPreparation, TheLargestProjectLoadsWhole) {
    auto service = null_service();
    ASSERT_TRUE(service);
    auto id = project_load::request_project_load(service, largest_project());
    ASSERT_TRUE(id);
    ASSERT_TRUE(project_load::wait_until_settled(*service, *id));
    auto st = service::lock_service(*service);
    // Settled does not mean loaded, so the error is checked separately.
    EXPECT_FALSE(st->load_error) << *st->load_error;
    EXPECT_EQ(st->project->tracks.size(), 128u);
    EXPECT_EQ(st->insert_registry.size(), 129u);
}

}  // namespace
}  // namespace runtime
