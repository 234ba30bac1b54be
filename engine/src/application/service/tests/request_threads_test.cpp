// Request threads run their one operation off the caller's thread and
// release what they own; the message pump never waits.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "application/service/request_threads.hpp"
#include "testing/support.hpp"

namespace {

// A stand-in request that notes when it is released.
struct FakeRequest {
    // The counter is shared, so the test can still read it after the request itself is gone.
    std::shared_ptr<std::atomic<int>> released;
    FakeRequest(std::shared_ptr<std::atomic<int>> r) : released(std::move(r)) {}
    // Moving empties the source's pointer, and the destructor skips a null one. A request that is
    // moved several times on its way to the thread therefore counts as released once.
    FakeRequest(FakeRequest&& o) noexcept : released(std::move(o.released)) {}
    ~FakeRequest() {
        if (released) ++*released;
    }
};

// Polls up to 500 times with 2 ms sleeps, so about a second at the least, and returns as soon as
// the predicate holds. The last call catches a change made during the final sleep.
template <class Pred>
bool wait_for(Pred pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

TEST(RequestThreads, ForwardRunsOnceOffTheCallerAndReleasesWhatItOwns) {
    auto released = std::make_shared<std::atomic<int>>(0);
    auto keep = std::make_shared<int>(5);
    std::weak_ptr<int> kept = keep;
    std::atomic<int> runs{0};
    // A plain value is enough here: the body writes it before the job is destroyed, and the atomic
    // release counter orders that write before the test reads it.
    std::thread::id ran_on;
    request_threads::ForwardJob<FakeRequest> job{FakeRequest(released), "/mcp", "POST", {{"accept", "x"}}, "{}",
                                                 "127.0.0.1:9", keep};
    // From here the job holds the last strong reference, so an expired `kept` proves that the job
    // was destroyed.
    keep.reset();
    request_threads::spawn_forward(std::move(job), [&](request_threads::ForwardJob<FakeRequest>& j) {
        EXPECT_EQ(j.path, "/mcp");
        EXPECT_EQ(j.headers.size(), 1u);
        ran_on = std::this_thread::get_id();
        ++runs;
    });
    ASSERT_TRUE(wait_for([&] { return released->load() == 1 && kept.expired(); }));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(RequestThreads, EveryEventStreamHasItsOwnThread) {
    testing_support::TempDir dir;
    testing_support::ScopedEnv env;
    // Set before the service is created, so a path it derives from this variable lies in the
    // temporary folder.
    env.set("LOCALAPPDATA", dir.path().string());
    auto service = service::create_engine_service(service::engine_null_choice());
    ASSERT_TRUE(service);
    std::weak_ptr<service::EngineService> weak = *service;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto released = std::make_shared<std::atomic<int>>(0);
    constexpr int kStreams = 12;
    std::atomic<int> open{0};
    for (int i = 0; i < kStreams; ++i) {
        request_threads::EngineEventsJob<FakeRequest> job{FakeRequest(released), *service, stop, 3};
        // Each stream stays open until the stop flag: they can only all be
        // open at once when each runs on its own thread.
        request_threads::spawn_engine_events(std::move(job), [&](request_threads::EngineEventsJob<FakeRequest>& j) {
            ++open;
            while (!j.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    EXPECT_TRUE(wait_for([&] { return open.load() == kStreams; }));
    // This request shares the release counter, which is why the final wait expects 12 + 1 = 13
    // releases.
    request_threads::SongEventsJob<FakeRequest> song{FakeRequest(released), std::nullopt, "Song", stop};
    std::atomic<bool> song_ran{false};
    request_threads::spawn_song_events(std::move(song), [&](request_threads::SongEventsJob<FakeRequest>& j) {
        song_ran = j.song == "Song" && !j.root;
    });
    EXPECT_TRUE(wait_for([&] { return song_ran.load(); }));
    stop->store(true);
    // The test's own reference has to go too, or `weak` could not expire.
    service->reset();
    // Once every stream ended nothing holds the service any more.
    EXPECT_TRUE(wait_for([&] { return released->load() == kStreams + 1 && weak.expired(); }));
}

TEST(RequestThreads, MessagePumpReturnsAtOnceAndCountsItsCalls) {
    // Only the difference is checked, so calls counted earlier in the same process do not matter.
    const auto before = pump_window_messages_calls();
    for (int i = 0; i < 3; ++i) pump_window_messages();
    EXPECT_EQ(pump_window_messages_calls(), before + 3);
}

}  // namespace
