// Swapping the runtime and watching the device: the same-device rule, the
// catch-up with live changes, and when a stalled card counts as lost.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "adapters/device/last_device.hpp"
#include "adapters/device/tests/device_test_support.hpp"
#include "application/service/device_swap.hpp"
#include "application/service/engine_status.hpp"
#include "testing/support.hpp"

namespace {

using service::NamedChoice;
using service::ServiceError;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;
using ms = std::chrono::milliseconds;

// Studio keeps running. Stalls stops calling back after 200 ms but stays listed, and Pulled
// vanishes at 200 ms and returns at 700 ms. The sleeps in the tests are sized to these times: 400
// ms falls between the two, and 900 ms lies past both.
constexpr std::string_view kDevices = R"({
  "wasapi": [
    {"name": "Studio", "id": "studio", "output": {"channels": 2}, "input": {"channels": 2}},
    {"name": "Stalls", "id": "stalls", "output": {"channels": 2}, "stall_after_ms": 200},
    {"name": "Pulled", "id": "pulled", "output": {"channels": 2}, "unplug_after_ms": 200, "replug_after_ms": 700}
  ]
})";

// A service on the null backend with its own data folder and the virtual host. The service is
// declared last, so it is destroyed before the host, the environment and the folder it works with.
struct Rig {
    TempDir dir;
    ScopedEnv env;
    device_test::ScopedHost host{kDevices};
    std::shared_ptr<service::EngineService> service;
    Rig() {
        env.set("LOCALAPPDATA", dir.path().string());
        env.unset("CORVANE_NO_JOURNAL");
        auto made = service::create_engine_service(service::engine_null_choice());
        EXPECT_TRUE(made);
        service = std::move(*made);
    }
    // Registration takes no service, so a preparer left in place would also act on the swaps of
    // later tests.
    ~Rig() { swap::register_project_preparer(nullptr); }
    std::string device_log() const { return testing_support::read_all(dir.path() / "Corvane/device.log"); }
    service::EngineService& s() { return *service; }
    // ASSERT_TRUE returns only from this helper, so a test goes on after a failed choice and
    // reports further failures.
    void choose(const std::string& output) {
        auto outcome = swap::swap_backend(s(), NamedChoice{"WASAPI", output, std::nullopt});
        ASSERT_TRUE(std::holds_alternative<swap::Swapped>(outcome));
    }
};

TEST(DeviceSwitching, SameDeviceRule) {
    struct Case {
        NamedChoice a, b;
        bool same;
    };
    // Host names compare without regard to case, output and input names exactly. A missing input
    // stands for the output's own name, so "Studio" with input "Studio" equals "Studio" with none,
    // while "Studio" with "Mic" does not.
    const Case cases[] = {
        {{"WASAPI", "Studio", std::nullopt}, {"wasapi", "Studio", std::nullopt}, true},
        {{"WASAPI", "Studio", std::nullopt}, {"WASAPI", "studio", std::nullopt}, false},
        {{"WASAPI", "Studio", "Studio"}, {"WASAPI", "Studio", std::nullopt}, true},
        {{"WASAPI", "Studio", "Mic"}, {"WASAPI", "Studio", "Mic"}, true},
        {{"WASAPI", "Studio", "Mic"}, {"WASAPI", "Studio", std::nullopt}, false},
        {{"WASAPI", "Studio", "Mic"}, {"WASAPI", "Studio", "mic"}, false},
        {{"ASIO", "Studio", std::nullopt}, {"WASAPI", "Studio", std::nullopt}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(swap::same_device(c.a, c.b), c.same) << c.a.host << "/" << c.a.output << " " << c.b.host << "/"
                                                       << c.b.output;
        // The rule must give the same answer with the two sides exchanged.
        EXPECT_EQ(swap::same_device(c.b, c.a), c.same);
    }
}

TEST(DeviceSwitching, SwapInstallsTheRuntimeAndRestoresTheTransport) {
    Rig rig;
    {
        // The scope ends the lock before the swap, which works on the same service.
        auto st = service::lock_service(rig.s());
        st->stored_position = 96000;
        st->loop_region = std::pair<std::int64_t, std::int64_t>{0, 480000};
        st->audition_marker = 100;
    }
    rig.choose("Studio");
    std::this_thread::sleep_for(ms(100));
    auto st = status::engine_status(rig.s());
    EXPECT_EQ(st.device, "Studio");
    // The new runtime starts from the stored position of 96000 and not from zero.
    EXPECT_GE(st.position, 96000);
    // The audition marker of 100 set above does not show after the swap, unlike the position.
    EXPECT_EQ(st.audition_frames, 0);
    EXPECT_FALSE(st.playing);
    // Host case and the spelled-out own input make no difference under the same-device rule, so
    // nothing is swapped.
    const auto outcome = swap::swap_backend(rig.s(), NamedChoice{"wasapi", "Studio", "Studio"});
    EXPECT_TRUE(std::holds_alternative<swap::Same>(outcome));
    const auto bad = swap::swap_backend(rig.s(), NamedChoice{"WASAPI", "Nowhere", std::nullopt});
    ASSERT_TRUE(std::holds_alternative<swap::Failed>(bad));
    EXPECT_EQ(std::get<swap::Failed>(bad).error.to_message(), "no device matching \"Nowhere\"");
    EXPECT_EQ(status::engine_status(rig.s()).device, "Studio");  // the old runtime stays
}

TEST(DeviceSwitching, RefusedWhileATakeRunsOrACalibrationRuns) {
    Rig rig;
    // The temporary guard lives until the end of this statement, so the lock is free again when
    // the swap runs.
    service::lock_service(rig.s())->take_running = true;
    auto take = swap::swap_backend(rig.s(), NamedChoice{"WASAPI", "Studio", std::nullopt});
    ASSERT_TRUE(std::holds_alternative<swap::Failed>(take));
    EXPECT_EQ(std::get<swap::Failed>(take).error.kind(), ServiceError::Kind::AlreadyRecording);
    {
        // The take flag is cleared first, so that the refusal below can only come from the
        // calibration.
        auto st = service::lock_service(rig.s());
        st->take_running = false;
        st->calibrating = true;
    }
    auto cal = swap::swap_backend(rig.s(), NamedChoice{"WASAPI", "Studio", std::nullopt});
    ASSERT_TRUE(std::holds_alternative<swap::Failed>(cal));
    EXPECT_EQ(std::get<swap::Failed>(cal).error.to_message(), "a latency calibration is running");
    // Neither refusal touched the runtime: the service is still on the null backend.
    EXPECT_EQ(status::engine_status(rig.s()).device, "null");
}

// A preparer that counts its calls and, for the first `moves` of them, makes
// a live change while it prepares; each prepared project sends its number.
struct CountingPreparer {
    // Held by shared pointers because the preparer and its send functions are copied and stored
    // elsewhere, and all copies must count into the same place that the test reads.
    std::shared_ptr<std::vector<int>> sent = std::make_shared<std::vector<int>>();
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    swap::ProjectPreparer make(int moves) {
        return [=, sent = sent, calls = calls](service::EngineService& s, const control::ProjectRequest&)
                   -> service::ServiceResult<swap::PreparedProject> {
            const int n = ++*calls;
            // Moving the counter during the preparation makes this project out of date by the time
            // it is returned. With moves = 3, preparations 1 to 3 are stale and the fourth is
            // current.
            if (n <= moves) service::lock_service(s)->live_changes += 1;
            swap::PreparedProject p;
            // Records n when the project is sent and not when it is prepared, so the list shows
            // which preparations reached a renderer, and in what order.
            p.send = [sent, n](renderer::RendererHandle&) -> service::ServiceResult<void> {
                sent->push_back(n);
                return {};
            };
            return p;
        };
    }
};

TEST(DeviceSwitching, CatchUpWithLiveChanges) {
    struct Case {
        int moves;          // preparations during which live_changes moves
        int calls;          // preparations made
        std::vector<int> sent;
    };
    // The first project is sent in every case, stale or not, and catch-ups follow while
    // live_changes keeps moving. For 3 moves, catch-ups 2 and 3 are stale and dropped, and 4 is
    // current, which gives {1, 4}. For 5 moves the swap stops after four catch-ups, five calls in
    // all, and still succeeds with only the first sent.
    const Case cases[] = {
        {0, 1, {1}},           // nothing moved: the built project
        {1, 2, {1, 2}},        // one catch-up, current, sent at install
        {3, 4, {1, 4}},
        {5, 5, {1}},           // every catch-up out of date: the last is dropped unsent
    };
    for (const auto& c : cases) {
        Rig rig;
        CountingPreparer counting;
        swap::register_project_preparer(counting.make(c.moves));
        // The service already runs on the null backend, yet choosing it again is a full swap and
        // not Same, so this test needs no card.
        auto outcome = swap::swap_backend(rig.s(), service::engine_null_choice());
        ASSERT_TRUE(std::holds_alternative<swap::Swapped>(outcome)) << c.moves;
        EXPECT_EQ(*counting.calls, c.calls) << c.moves;
        EXPECT_EQ(*counting.sent, c.sent) << c.moves;
    }
}

TEST(DeviceSwitching, AFailedPreparationLeavesTheOldRuntime) {
    Rig rig;
    swap::register_project_preparer([](service::EngineService&, const control::ProjectRequest&)
                                        -> service::ServiceResult<swap::PreparedProject> {
        // The preparer's error must come through the swap word for word, and the existing runtime
        // must survive it.
        return std::unexpected(ServiceError::project("track 3: missing.wav"));
    });
    auto outcome = swap::swap_backend(rig.s(), NamedChoice{"WASAPI", "Studio", std::nullopt});
    ASSERT_TRUE(std::holds_alternative<swap::Failed>(outcome));
    EXPECT_EQ(std::get<swap::Failed>(outcome).error.to_message(), "track 3: missing.wav");
    EXPECT_EQ(status::engine_status(rig.s()).device, "null");
}

TEST(DeviceSwitching, StalledCallbacksAreALossAfterOneAndAHalfSeconds) {
    Rig rig;
    rig.choose("Stalls");
    // Callbacks end at 200 ms, so the count is frozen for all the watch calls below. Those take
    // their time as an argument, so the seconds that follow are never really waited for.
    std::this_thread::sleep_for(ms(400));  // stalled
    service::WatchMemory memory;
    const auto t0 = std::chrono::steady_clock::now();
    service::device_watch(rig.s(), memory, t0);
    // The first call only starts the period, and 1400 ms of silence is still under the limit of
    // 1500.
    service::device_watch(rig.s(), memory, t0 + ms(1400));
    EXPECT_FALSE(status::engine_status(rig.s()).device_lost);
    // A calibration pauses the streams: not watched, and the clock restarts.
    service::lock_service(rig.s())->calibrating = true;
    // Without this reset the silence would still count from t0, and the call at 1600 would already
    // declare a loss.
    service::device_watch(rig.s(), memory, t0 + ms(1500));
    EXPECT_FALSE(memory.callbacks_since);
    service::lock_service(rig.s())->calibrating = false;
    // The period starts afresh here, so 3099 makes 1499 ms, just short, and 3100 makes exactly
    // 1500, which counts as lost.
    service::device_watch(rig.s(), memory, t0 + ms(1600));
    service::device_watch(rig.s(), memory, t0 + ms(3099));
    EXPECT_FALSE(status::engine_status(rig.s()).device_lost);
    // Set so that the check below can show the loss stopping playback.
    service::lock_service(rig.s())->playing = true;
    // The count is not tied to one service, so earlier tests may have added to it, and only the
    // difference is compared.
    const std::size_t parked = service::parked_runtimes();
    service::device_watch(rig.s(), memory, t0 + ms(3100));
    auto st = status::engine_status(rig.s());
    EXPECT_EQ(st.device_lost, "the sound card Stalls stopped responding");
    EXPECT_EQ(st.device, "null");
    EXPECT_FALSE(service::lock_service(rig.s())->playing);
    EXPECT_EQ(service::parked_runtimes(), parked + 1);
    // Never declared twice.
    service::device_watch(rig.s(), memory, t0 + ms(9000));
    const auto log = rig.device_log();
    // The first mention must also be the last one followed by a bracket, so a second loss line
    // would fail here.
    EXPECT_EQ(log.find("stopped responding"), log.rfind("stopped responding (")) << log;
}

TEST(DeviceSwitching, TheNullBackendAndAnOpeningDeviceAreNotWatched) {
    Rig rig;
    service::WatchMemory memory;
    const auto t0 = std::chrono::steady_clock::now();
    // The null clock keeps running, but even a frozen count is no loss.
    for (int i = 0; i < 3; ++i) service::device_watch(rig.s(), memory, t0 + ms(2000 * i));
    // No period of silence was even begun, although the calls span 4000 ms.
    EXPECT_FALSE(memory.callbacks_since);
    rig.choose("Stalls");
    std::this_thread::sleep_for(ms(400));
    // The card is stalled by now, and steps of 2000 ms exceed the limit, so only this flag keeps
    // it from being declared lost.
    service::lock_service(rig.s())->opening = true;
    for (int i = 0; i < 3; ++i) service::device_watch(rig.s(), memory, t0 + ms(2000 * i));
    EXPECT_FALSE(status::engine_status(rig.s()).device_lost);
}

TEST(DeviceSwitching, UnpluggedCardIsReportedBackWhenListedAgain) {
    Rig rig;
    rig.choose("Pulled");
    std::this_thread::sleep_for(ms(400));  // unplugged, not yet back
    service::WatchMemory memory;
    const auto t0 = std::chrono::steady_clock::now();
    service::device_watch(rig.s(), memory, t0);
    // Exactly 1500 ms after the first call, enough for a loss. The card is also missing from the
    // list, which the log line gives as the reason.
    service::device_watch(rig.s(), memory, t0 + ms(1500));
    auto st = status::engine_status(rig.s());
    ASSERT_TRUE(st.device_lost);
    EXPECT_FALSE(st.device_back);
    EXPECT_NE(rig.device_log().find("Pulled stopped responding (no longer listed by Windows: disconnected)"),
              std::string::npos)
        << rig.device_log();
    // Brings the real time since the choice to at least 900 ms, past the return at 700.
    std::this_thread::sleep_for(ms(500));  // replugged
    service::device_watch(rig.s(), memory, t0 + ms(2000));
    EXPECT_TRUE(status::engine_status(rig.s()).device_back);
    // Two seconds later the card is still listed, but its return must not be logged again.
    service::device_watch(rig.s(), memory, t0 + ms(4000));
    const auto log = rig.device_log();
    const std::string back = "Pulled, is listed by Windows again: restart the app";
    ASSERT_NE(log.find(back), std::string::npos) << log;
    EXPECT_EQ(log.find(back), log.rfind(back));  // once
}

TEST(DeviceSwitching, AwaitedDeviceIsCheckedEveryTwoSeconds) {
    Rig rig;
    // The output field holds the listed id "studio", while the label "Studio card" is the name the
    // log shows.
    service::lock_service(rig.s())->awaited = devices::LastDevice{"WASAPI", "studio", std::nullopt, "Studio card", std::nullopt};
    service::WatchMemory memory;
    const auto t0 = std::chrono::steady_clock::now();
    service::device_watch(rig.s(), memory, t0);
    EXPECT_TRUE(status::engine_status(rig.s()).waiting_listed);
    EXPECT_NE(rig.device_log().find("Studio card is listed by Windows again"), std::string::npos);
    // Cleared by hand so that a new look becomes visible: at 1999 ms it stays false, and at 2000
    // ms the look sets it again.
    service::lock_service(rig.s())->waiting_listed = false;
    service::device_watch(rig.s(), memory, t0 + ms(1999));  // too soon to look again
    EXPECT_FALSE(status::engine_status(rig.s()).waiting_listed);
    service::device_watch(rig.s(), memory, t0 + ms(2000));
    EXPECT_TRUE(status::engine_status(rig.s()).waiting_listed);
}

}  // namespace
