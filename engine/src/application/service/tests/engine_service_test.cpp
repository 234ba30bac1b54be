// The shared service state: its poisonable lock, its start on the
// NullBackend, the service tick and the background device opener.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "adapters/engine_files.hpp"
#include "application/service/engine_service.hpp"
#include "application/service/engine_threads.hpp"
#include "testing/support.hpp"

namespace {

using service::ServiceError;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Folders of one test: the device log and device.json land in `dir`.
struct Folders {
    // Declared before env, so it is destroyed after it. The tests in turn declare Folders before
    // the service, which therefore goes first.
    TempDir dir;
    ScopedEnv env;
    Folders() {
        // Has to be set before a service is created, so that its device log is written under the
        // temporary folder.
        env.set("LOCALAPPDATA", dir.path().string());
        env.unset("CORVANE_NO_JOURNAL");
        env.unset("CORVANE_TRACE");
    }
    std::string device_log() const { return testing_support::read_all(dir.path() / "Corvane/device.log"); }
};

// Throws while the guard is held, so the guard is released by unwinding, which is what poisons the
// lock. The exception is caught here and the caller carries on with the poisoned service.
void fail_holding(service::EngineService& s, std::uint64_t mark) {
    try {
        auto g = service::lock_service(s);
        // Written before the throw, so that the next holder can be shown to see the half-done
        // state rather than a reset one.
        g->live_changes = mark;
        throw std::runtime_error("request failed");
    } catch (const std::runtime_error&) {
    }
}

// The first lock after the failure recovers the state and prints the line, and the second finds
// nothing left to report. The exact comparison of the captured text would fail on a second copy of
// the line.
TEST(EngineService, PoisonedLockIsRecoveredOnceWithItsLine) {
    Folders f;
    auto s = service::create_engine_service(service::engine_null_choice());
    ASSERT_TRUE(s);
    fail_holding(**s, 7);

    testing::internal::CaptureStderr();
    EXPECT_EQ(service::lock_service(**s)->live_changes, 7u);  // the state as it was left
    EXPECT_EQ(service::lock_service(**s)->live_changes, 7u);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[engine] a request panicked while holding the service state; recovering it\n");
}

// Takes the lock from a destructor while another failure unwinds.
struct TakesLockWhileUnwinding {
    service::EngineService* s;
    // An exception is already in flight when this guard is made and when it is released. The lock
    // must tell that apart from a failure that began while it was held.
    ~TakesLockWhileUnwinding() { service::lock_service(*s)->load_id = 3; }
};

TEST(EngineService, FailureThatBeganOutsideTheLockDoesNotPoisonIt) {
    Folders f;
    auto s = service::create_engine_service(service::engine_null_choice());
    ASSERT_TRUE(s);
    try {
        TakesLockWhileUnwinding t{s->get()};
        throw std::runtime_error("outside");
    } catch (const std::runtime_error&) {
    }
    testing::internal::CaptureStderr();
    // The value 3 shows that the destructor did run and write under the lock. The empty output
    // below shows that no recovery took place.
    EXPECT_EQ(service::lock_service(**s)->load_id, 3u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Four threads add 10000 each, so a single lost update would leave the counter below 40000.
TEST(EngineService, LockIsSharedBetweenThreads) {
    Folders f;
    auto s = service::create_engine_service(service::engine_null_choice());
    ASSERT_TRUE(s);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            // The temporary guard lives to the end of the full expression, so the read, the
            // increment and the write happen under one lock.
            for (int i = 0; i < 10000; ++i) ++service::lock_service(**s)->pass_counter;
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(service::lock_service(**s)->pass_counter, 40000u);
}

// Starts the service with an opener that fails at once. First the NullBackend state is checked,
// which has to be usable whatever the opener does, then the fallback that the failure leaves
// behind.
TEST(EngineService, StartsOnTheNullBackendWhileOpening) {
    Folders f;
    // Capturing begins before the start, because the ready line is printed during it.
    testing::internal::CaptureStderr();
    // Atomic because the opener sets it from its background thread while this test runs on.
    std::atomic<bool> asked{false};
    auto s = service::start_engine_service(
        [&]() -> service::ServiceResult<service::OpenedDevice> {
            asked = true;
            return std::unexpected(ServiceError::device("no card"));
        },
        [](service::EngineService&, service::OpenedDevice) -> service::ServiceResult<bool> { return true; });
    ASSERT_TRUE(s);
    {
        // The inner scope releases the guard before the wait below, which takes the lock again on
        // each turn.
        auto st = service::lock_service(**s);
        ASSERT_TRUE(st->runtime);
        EXPECT_TRUE(st->runtime->on_null_backend());
        EXPECT_EQ(st->runtime->host, "null");
        EXPECT_EQ(st->runtime->block_frames, 512u);
        EXPECT_EQ(st->choice, service::BackendChoice(service::engine_null_choice()));
        EXPECT_EQ(st->sample_rate, 48000u);
        ASSERT_TRUE(st->project);
        EXPECT_EQ(st->project->sample_rate, 48000u);
        EXPECT_EQ(st->project->bpm, 120);
        EXPECT_TRUE(st->project->tracks.empty());
    }
    // The open fails at once: the fallback is reported and logged.
    for (int i = 0; i < 200 && service::lock_service(**s)->opening; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(asked);
    // A find result of 0 means the output begins with this line. Other lines may follow it.
    EXPECT_EQ(err.find("[engine] NullBackend ready; opening the real audio device in the background\n"), 0u);
    auto st = service::lock_service(**s);
    EXPECT_FALSE(st->opening);
    // The same error text ends differently in the two places: the state says it is using the
    // NullBackend, the log that it is staying on it.
    EXPECT_EQ(st->fallback_reason, "no card; using the NullBackend");
    EXPECT_NE(f.device_log().find("no card; staying on the NullBackend (no sound)"), std::string::npos);
}

TEST(EngineService, TickAndOpenerEndOnceTheServiceIsGone) {
    Folders f;
    auto s = service::start_engine_service(
        []() -> service::ServiceResult<service::OpenedDevice> { return std::unexpected(ServiceError::device("x")); },
        [](service::EngineService&, service::OpenedDevice) -> service::ServiceResult<bool> { return true; });
    ASSERT_TRUE(s);
    // Watches the service without owning it. It has to be taken before the reset below, while
    // there is still an owner.
    std::weak_ptr<service::EngineService> weak = *s;
    // Held to the end of the test, so the service has to go even while one of its retired senders
    // is still around.
    auto sender_probe = (*s)->retired_sender();
    // Resets the shared pointer inside the result, which is the test's own reference.
    s->reset();
    // The threads only lock the weak reference for a moment; within a
    // period or two nothing keeps the service.
    for (int i = 0; i < 100 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
}

TEST(EngineService, TickDrainsTheMidiCaptureRing) {
    Folders f;
    auto s = service::create_engine_service(service::engine_null_choice());
    ASSERT_TRUE(s);
    {
        auto st = service::lock_service(**s);
        // The event goes straight into the ring, and this test never calls the drain itself, so
        // only the service's tick can move it to midi_events.
        ASSERT_TRUE(st->runtime->renderer.midi.shared->ring.push(midi_capture::CaptureEvent{42, 1, 60, 90, true}));
    }
    // The running tick picks it up within a period or two.
    std::size_t seen = 0;
    for (int i = 0; i < 100 && seen == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The lock is taken afresh on each turn and released before the next sleep, which lets the
        // tick in between. The loop gives up after about a second.
        seen = service::lock_service(**s)->runtime->midi_events.size();
    }
    ASSERT_EQ(seen, 1u);
    EXPECT_EQ(service::lock_service(**s)->runtime->midi_events[0].position, 42u);
}

// Registers three steps that note their number, lets the tick run for a few cycles and checks that
// the numbers came as 1, 2, 3 over and over.
TEST(EngineService, TickRunsItsStepsInOrderAfterEachCycle) {
    Folders f;
    // Shared pointers captured by value, so the steps on the tick thread keep their data alive
    // independently of this test's locals.
    auto order = std::make_shared<std::vector<int>>();
    auto lock = std::make_shared<std::mutex>();
    auto made = std::make_shared<int>(0);
    // Registered before the service is created, because the tick thread calls this factory to get
    // its steps.
    threads::register_tick_steps([=] {
        ++*made;  // once per tick thread
        std::vector<threads::TickStep> steps;
        for (int i = 1; i <= 3; ++i) {
            steps.push_back([=](service::EngineService& s) {
                // Each step takes the lock itself: the cycle released it.
                auto g = service::lock_service(s);
                // The vector is written on the tick thread and read by the test, so it has a mutex
                // of its own. It is taken after the service lock.
                std::lock_guard l(*lock);
                order->push_back(i);
            });
        }
        return steps;
    });
    auto s = service::create_engine_service(service::engine_null_choice());
    ASSERT_TRUE(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The registration isn't tied to the service, so it is cleared here to keep these steps out of
    // services created by later tests.
    threads::register_tick_steps(nullptr);
    s->reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the tick ends
    std::lock_guard l(*lock);
    // The steps ran for several cycles, but the factory was asked only once.
    EXPECT_EQ(*made, 1);
    ASSERT_GE(order->size(), 3u);
    ASSERT_LE(order->size(), 9u);  // two cycles in 500 ms, a third at most
    // Index 4, for example, must hold 4 % 3 + 1 = 2. A skipped or swapped step would shift the
    // pattern.
    for (std::size_t i = 0; i < order->size(); ++i) EXPECT_EQ((*order)[i], static_cast<int>(i % 3) + 1);
}

TEST(EngineService, ElapsedMillisecondsAndOpenedLine) {
    using namespace std::chrono;
    EXPECT_EQ(threads::elapsed_ms(milliseconds(1234) + microseconds(999)), 1234u);
    EXPECT_EQ(threads::elapsed_ms(nanoseconds(999999)), 0u);
    EXPECT_EQ(threads::opened_line("Speakers", 1234), "Speakers opened after 1.2 s");
    EXPECT_EQ(threads::opened_line("Speakers", 999), "Speakers opened after 0.9 s");
    EXPECT_EQ(threads::opened_line("X", 60050), "X opened after 60.0 s");
}

// Makes an opener that takes a known time and then succeeds with nothing but a label set. It
// captures by value because it runs later, on the opener's thread.
service::DeviceOpening opens_after(std::chrono::milliseconds wait, std::string label) {
    return [wait, label]() -> service::ServiceResult<service::OpenedDevice> {
        std::this_thread::sleep_for(wait);
        service::OpenedDevice d;
        d.label = label;
        return d;
    };
}

// Runs the opener by hand against four outcomes: installed, opened but turned down, failed, and
// failed after a device choice had already ended the opening. Only the first records an open time,
// and the last leaves no trace at all.
TEST(EngineService, OpenerRecordsTheOpenTimeOrWhyItWasNotInstalled) {
    struct Case {
        // What the install callback answers.
        service::ServiceResult<bool> installed;
        bool opening_before;  // false: a device choice came first
        // Text that the device log must contain, or empty when nothing may be logged.
        std::string log;
        bool timed;
    };
    const Case cases[] = {
        {true, true, "Card opened after ", true},
        {false, true, "Card opened but not installed (a device choice or a take came first)", false},
        {std::unexpected(ServiceError::device("stream: busy")), true, "stream: busy; staying on the NullBackend (no sound)", false},
        {std::unexpected(ServiceError::device("stream: busy")), false, "", false},
    };
    for (const auto& c : cases) {
        Folders f;
        auto s = service::create_engine_service(service::engine_null_choice());
        ASSERT_TRUE(s);
        // The opener is started directly in this test, so the flag it looks at is set by hand.
        service::lock_service(**s)->opening = c.opening_before;
        auto result = c.installed;
        std::thread opener(threads::open_real_device, opens_after(std::chrono::milliseconds(320), "Card"),
                           [result](service::EngineService&, service::OpenedDevice d) {
                               EXPECT_EQ(d.label, "Card");
                               return result;
                           },
                           std::weak_ptr<service::EngineService>(*s));
        const auto begun = std::chrono::steady_clock::now();
        // Leaves 280 ms beyond the opener's own 320 ms wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // A busy machine can hold the opener past that wait: its line is waited for (the last
        // case writes none).
        for (int i = 0; i < 500 && !c.log.empty() && f.device_log().find(c.log) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto log = f.device_log();
        auto st = service::lock_service(**s);
        if (c.timed) {
            ASSERT_TRUE(st->device_open_ms);
            // The open's own time: from the opener's start to the card opened, not to this read.
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
            EXPECT_GE(*st->device_open_ms, 320u);
            EXPECT_LE(*st->device_open_ms, static_cast<std::uint64_t>(waited.count()));
            // The logged line is built from the same number as the state: 320 ms would read as 0.3
            // s.
            EXPECT_NE(log.find(threads::opened_line("Card", *st->device_open_ms)), std::string::npos) << log;
        } else {
            EXPECT_FALSE(st->device_open_ms);
        }
        if (c.log.empty()) {
            EXPECT_EQ(log, "");
            // A failure that arrives after the user's own choice must not be shown as a fallback
            // either.
            EXPECT_FALSE(st->fallback_reason);
        } else {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        // The guard belongs to the service, so it is released before the reset can destroy that
        // service. The join has to come after the reset, or it would wait on an opener that is
        // itself waiting for the service to go.
        st.unlock();
        s->reset();
        opener.join();  // lingers only while the service exists
    }
}

}  // namespace
