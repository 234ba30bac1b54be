/*
 * Checks that the pool runs a fixed number of blocking answers, queues a fixed number more,
 * refuses the rest and drops the queue at shutdown, and which method and path pairs count as long.
 * A Gate holds the running answers still, so the counts can be read without racing the work. The
 * pool tests submit, wait in inside_is until the runners are parked, check, then release the gate
 * and wait for idle. Pool threads and the test thread share the gate's fields under its mutex.
 */
#include "entrypoints/control/long_requests.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;

control::Request request_for(std::string target) {
    control::RequestHead head;
    head.method = "POST";
    head.target = std::move(target);
    return control::Request(std::move(head));
}

// Answers that wait until the test opens the gate; what entered and ran.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    // Counts entries and is not lowered on leaving, so it is the number of answers ever started.
    int inside = 0;
    std::set<std::string> entered, ran;

    control::LongRequests::Answer answer() {
        return [this](control::Request& r) {
            std::unique_lock guard(lock);
            ++inside;
            entered.insert(r.head().target);
            changed.notify_all();
            // Waiting gives up the mutex, so further answers can enter meanwhile; once open is
            // set, later ones pass straight through.
            changed.wait(guard, [this] { return open; });
            ran.insert(r.head().target);
        };
    }
    bool inside_is(int n) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 5s, [&] { return inside == n; });
    }
    void release() {
        std::lock_guard guard(lock);
        open = true;
        changed.notify_all();
    }
};

// Opens the gate and lets the pool finish, however the test ends.
struct Finally {
    Gate& gate;
    control::LongRequests& pool;
    ~Finally() {
        // Opening comes first, as wait_idle would otherwise sit out its whole time on blocked
        // answers.
        gate.release();
        (void)pool.wait_idle(10s);
    }
};

TEST(LongRequests, RunnersThenWaitersThenBusyWithTheRequestLeftToTheCaller) {
    auto pool = std::make_shared<control::LongRequests>();
    Gate gate;
    // Declared after the gate and so destroyed before it, while the answers' pointer to the gate
    // is still good.
    Finally finally{gate, *pool};
    const int all = control::kLongRunners + control::kLongWaiting;
    for (int i = 0; i < all; ++i) {
        auto r = request_for("/" + std::to_string(i));
        ASSERT_TRUE(pool->submit(r, gate.answer())) << i;
    }
    ASSERT_TRUE(gate.inside_is(control::kLongRunners));
    EXPECT_EQ(pool->running(), control::kLongRunners);
    EXPECT_EQ(pool->waiting(), control::kLongWaiting);
    // A set, because the runners may enter in any order; only which requests got in matters.
    std::set<std::string> first_come;
    for (int i = 0; i < control::kLongRunners; ++i) first_come.insert("/" + std::to_string(i));
    {
        std::lock_guard guard(gate.lock);
        EXPECT_EQ(gate.entered, first_come);
    }

    auto refused = request_for("/late");
    EXPECT_FALSE(pool->submit(refused, gate.answer()));
    EXPECT_EQ(refused.head().target, "/late");  // still the caller's to answer

    gate.release();
    ASSERT_TRUE(pool->wait_idle(10s));
    EXPECT_EQ(gate.ran.size(), static_cast<std::size_t>(all));
    EXPECT_EQ(pool->waiting(), 0);
}

TEST(LongRequests, AShutDownDropsTheWaitersAndRefusesMore) {
    auto pool = std::make_shared<control::LongRequests>();
    Gate gate;
    Finally finally{gate, *pool};
    for (int i = 0; i < control::kLongRunners + 3; ++i) {
        auto r = request_for("/" + std::to_string(i));
        ASSERT_TRUE(pool->submit(r, gate.answer()));
    }
    ASSERT_TRUE(gate.inside_is(control::kLongRunners));
    pool->shut_down();
    EXPECT_EQ(pool->waiting(), 0);
    auto late = request_for("/late");
    EXPECT_FALSE(pool->submit(late, gate.answer()));
    gate.release();
    ASSERT_TRUE(pool->wait_idle(10s));
    // The three queued beyond the runners were dropped, so their targets are missing even with the
    // gate open.
    EXPECT_EQ(gate.ran.size(), static_cast<std::size_t>(control::kLongRunners));
}

TEST(LongRequests, TheLongRoutes) {
    struct Case {
        const char* method;
        const char* path;
        bool long_route;
    } cases[] = {
        {"POST", "/line/analyse", true},   {"POST", "/render", true},
        {"POST", "/render_batch", true},   {"POST", "/transport/export_by_song", true},
        {"POST", "/record/passage_batch", true}, {"POST", "/peaks", true},
        {"GET", "/line/analyse", false},   {"POST", "/status", false},
        {"POST", "/transport/play", false}, {"POST", "/render_track", false},
        {"POST", "/session/edit", false},  {"POST", "/render/", false},
    };
    // The match is on the whole path and on POST: "/render" is long, "/render/" and
    // "/render_track" are not.
    for (const auto& c : cases) EXPECT_EQ(control::is_long_route(c.method, c.path), c.long_route) << c.path;
}

}  // namespace
