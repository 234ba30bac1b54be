/*
 * Checks the supervisor at two levels. The plain tests feed hand-made facts and instants to the
 * functions that decide on restarts, while the fixture tests supervise a fake engine process and
 * compare the events it causes with an expected list. A fixture test launches the engine with
 * start(), may add a backend, and then sets the supervision loop going on a thread of its own with
 * run(). From there it acts from outside, by killing the child, rewriting the status file or
 * moving the clock. The loop and the test share the supervisor, so the child is looked up under
 * its lock.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "backend.hpp"
#include "fork_spawner.hpp"
#include "json/text_reader.hpp"
#include "shell_test_support.hpp"
#include "supervisor.hpp"

namespace {

using namespace std::chrono_literals;
using supervisor::Restart;
using supervisor::RestartReason;
using supervisor::StatusFacts;
using Events = std::vector<std::pair<std::string, std::string>>;

// A null value counts as absent, and either playing or recording makes the engine busy. The number
// 1 for waiting_listed does not count as true, and an answer that is no JSON object yields four
// false facts.
TEST(StatusFacts, ReadsTheFourFacts) {
    struct Case {
        std::string status;
        StatusFacts facts;
    } cases[] = {
        {"{}", {}},
        {R"({"device_lost":null,"waiting_for":null})", {}},
        {R"({"device_lost":"usb"})", {true, false, false, false}},
        {R"({"waiting_for":"usb","waiting_listed":true})", {false, true, true, false}},
        {R"({"waiting_for":"usb","waiting_listed":1,"playing":false,"recording":true})", {false, true, false, true}},
        {R"({"playing":true})", {false, false, false, true}},
        {"[1]", {}},
    };
    for (const auto& c : cases) {
        auto f = supervisor::read_status_facts(json::parse(c.status).value());
        // Tying the fields compares them one by one and needs no equality operator on StatusFacts.
        EXPECT_EQ(std::tie(f.lost, f.waiting, f.listed, f.busy),
                  std::tie(c.facts.lost, c.facts.waiting, c.facts.listed, c.facts.busy))
            << c.status;
    }
}

TEST(DecideStatusRestart, Sequences) {
    // The flags stand in the order lost, waiting, listed, busy, so `missing` is a card that is
    // waited for but not listed.
    const StatusFacts lost{true, false, false, false}, missing{false, true, false, false},
        listed{false, true, true, false}, busy_listed{false, true, true, true}, idle{};
    // Steps are offsets from this made-up instant, so the 120 s windows are tested without any
    // waiting.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    struct Step {
        StatusFacts facts;
        std::chrono::seconds at;
        // Empty means that the step must not restart the engine. The flag in Restart tells whether
        // the new engine is to skip its last device.
        std::optional<Restart> restart;
    };
    // In the first case the loss at 10 s falls within 120 s of the one at 0 s and so skips the
    // device. After a skip, being listed at 11 s is not enough: the card must first be seen
    // missing (12 s). The engine is then busy at 13 s, which holds the restart back until it is
    // idle at 14 s.
    struct Case {
        std::string name;
        std::vector<Step> steps;
    } cases[] = {
        {"second loss within 120 s skips; listed without unlisting does not bring card back",
         {{lost, 0s, Restart{RestartReason::device_lost, false}},
          {lost, 10s, Restart{RestartReason::device_lost, true}},
          {listed, 11s, std::nullopt},
          {missing, 12s, std::nullopt},
          {busy_listed, 13s, std::nullopt},
          {listed, 14s, Restart{RestartReason::card_back, false}},
          {idle, 15s, std::nullopt}}},
        {"a loss 120 s after the previous one counts as first",
         {{lost, 0s, Restart{RestartReason::device_lost, false}},
          {lost, 120s, Restart{RestartReason::device_lost, false}}}},
        {"after a non-skipping loss the listed card comes back at once",
         {{lost, 0s, Restart{RestartReason::device_lost, false}}, {listed, 1s, Restart{RestartReason::card_back, false}}}},
        {"a card that keeps failing comes back at most once per 120 s",
         {{listed, 0s, Restart{RestartReason::card_back, false}},
          {listed, 1s, std::nullopt},
          {listed, 119s, std::nullopt},
          {listed, 120s, Restart{RestartReason::card_back, false}}}},
        {"card back clears the losses: the next loss is a first one again",
         {{lost, 0s, Restart{RestartReason::device_lost, false}},
          {listed, 1s, Restart{RestartReason::card_back, false}},
          {lost, 2s, Restart{RestartReason::device_lost, false}},
          {lost, 3s, Restart{RestartReason::device_lost, true}},
          {listed, 4s, std::nullopt}}},
    };
    for (const auto& c : cases) {
        // Each case begins with an empty history, which then carries over from step to step. The
        // steps depend on their order, because a decision changes what later ones see.
        supervisor::StatusHistory h;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            EXPECT_EQ(supervisor::decide_status_restart(h, s.facts, t0 + s.at), s.restart) << c.name << " step " << i;
        }
    }
}

// The vector keeps the crashes that still count. At 60 s the crash at 0 s is exactly 60 s old and
// drops out, leaving 10 and 60. The one at 61 s makes three, and the one at 62 s makes four (10,
// 60, 61, 62), which is one too many.
TEST(NoteCrash, GivesUpAtTheFourthWithinSixtySeconds) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    std::vector<supervisor::Instant> crashes;
    EXPECT_FALSE(supervisor::note_crash(crashes, t0));
    EXPECT_FALSE(supervisor::note_crash(crashes, t0 + 10s));
    EXPECT_FALSE(supervisor::note_crash(crashes, t0 + 60s));  // the first is forgotten
    EXPECT_FALSE(supervisor::note_crash(crashes, t0 + 61s));
    EXPECT_TRUE(supervisor::note_crash(crashes, t0 + 62s));
}

// The payload is the JSON text sent along with the events, in snake case; the log name spells the
// same reason in another style.
TEST(RestartPayload, Texts) {
    EXPECT_EQ(supervisor::restart_payload(RestartReason::device_lost), R"({"reason":"device_lost"})");
    EXPECT_EQ(supervisor::restart_payload(RestartReason::gave_up), R"({"reason":"gave_up"})");
    EXPECT_EQ(supervisor::reason_log_name(RestartReason::card_back), "CardBack");
}

// The supervisor gets raw pointers to the spawner, the clock and the emitter. They are declared
// before `sup` and `thread` and are therefore destroyed after them.
struct SupervisionFixture : testing::Test {
    shell_test::ShellHome home;
    shell::ForkSpawner spawner;
    shell_test::ShiftedClock clock;
    shell_test::RecordingEmitter emitter;
    // Tests write into this file what the fake engine is to report as its status.
    std::filesystem::path status_file = home.dir.path() / "status.json";
    std::filesystem::path notices = home.dir.path() / "notices";
    std::shared_ptr<supervisor::Supervisor> sup;
    std::optional<backend::Backend> backend_child;
    std::thread thread;

    // The variables are set before the supervisor starts because the engine it launches takes its
    // environment at that moment. A failed assertion here leaves only this helper, so `sup` stays
    // null and TearDown has to cope with that.
    void start(std::chrono::milliseconds tick) {
        home.env.set("FAKE_STATUS_FILE", status_file.string());
        home.env.set("FAKE_NOTICE_FILE", notices.string());
        supervisor::SupervisorSetup setup;
        setup.engine = {&spawner, &clock, shell_test::kFake};
        setup.emitter = &emitter;
        setup.tick = tick;
        auto s = supervisor::start_supervisor(std::move(setup));
        ASSERT_TRUE(s) << s.error();
        sup = *s;
    }
    // Call this after start(), since the backend is told the port of the running engine. The fake
    // program is linked in under the backend's name, inside a resources folder made for the test.
    void with_backend() {
        auto res = home.dir.path() / "res";
        std::filesystem::create_directories(res / "corvane-backend");
        std::filesystem::create_symlink(shell_test::kFake, res / "corvane-backend" / "corvane-backend");
        home.env.set("CORVANE_BACKEND_PORT", "0");
        // A free port of our own choosing.
        for (std::uint16_t p = 40000 + static_cast<std::uint16_t>(::getpid() % 20000);; ++p) {
            // The search begins at 40000 plus the process id modulo 20000, for example 52345 for
            // pid 12345, so test processes running side by side seldom try the same port first.
            if (!backend::check_port_free(p)) continue;
            home.env.set("CORVANE_BACKEND_PORT", std::to_string(p));
            break;
        }
        backend::BackendLauncher launcher{&spawner, &clock, {}};
        launcher.layout.resources = res;
        auto b = backend::start_backend(launcher, supervisor::engine_port(*sup));
        ASSERT_TRUE(b) << b.error();
        supervisor::set_backend_url(*sup, "http://127.0.0.1:" + std::to_string(b->port()) + "/");
        backend_child.emplace(std::move(*b));
    }
    void run() {
        // The lambda holds its own shared pointer, which keeps the supervisor alive for as long as
        // the loop runs.
        thread = std::thread([s = sup] { supervisor::run_supervisor(*s); });
    }
    pid_t engine_pid() {
        // The loop swaps the child during a restart, so its process may only be looked at under
        // the lock.
        std::lock_guard lock(sup->child_lock);
        return sup->child.process->pid();
    }
    std::size_t notice_count() {
        auto text = testing_support::read_all(notices);
        // The fake writes one line per notice, so newlines are counted.
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    void TearDown() override {
        // Stopping has to come before joining, otherwise the join would wait for a loop that
        // nobody ended. A test may have joined the thread already, and then joinable() is false.
        if (sup) supervisor::stop_supervision(*sup);
        if (thread.joinable()) thread.join();
    }
};

std::pair<std::string, std::string> restarting(RestartReason r) {
    return {"engine://restarting", supervisor::restart_payload(r)};
}
// Giving up is also announced with this event, using the reason gave_up.
std::pair<std::string, std::string> restarted(RestartReason r) {
    return {"engine://restarted", supervisor::restart_payload(r)};
}

TEST_F(SupervisionFixture, ThreeCrashesRestartTheFourthGivesUp) {
    start(100ms);
    with_backend();
    run();
    Events expected;
    for (int i = 0; i < 3; ++i) {
        pid_t old = engine_pid();
        ASSERT_EQ(::kill(old, SIGKILL), 0);
        expected.push_back(restarting(RestartReason::crashed));
        expected.push_back(restarted(RestartReason::crashed));
        // Waiting for both events ends the round only when the new engine is up, so the next kill
        // hits the new process and not the old one.
        ASSERT_EQ(emitter.wait_for(expected.size(), 5s), expected) << "crash " << i;
        EXPECT_NE(engine_pid(), old);
        // The client must follow the replacement to its port, or later status requests would go to
        // a dead engine.
        EXPECT_EQ(sup->client.port(), sup->child.endpoint.port);
        EXPECT_EQ(notice_count(), static_cast<std::size_t>(i + 1));
    }
    // The fourth crash brings no "restarting" event, only the final "restarted" with gave_up.
    ASSERT_EQ(::kill(engine_pid(), SIGKILL), 0);
    expected.push_back(restarted(RestartReason::gave_up));
    EXPECT_EQ(emitter.wait_for(expected.size(), 5s), expected);
    // Joining without stopping first shows that the loop ends by itself after giving up.
    thread.join();
    EXPECT_FALSE(sup->supervising.load());
    EXPECT_EQ(notice_count(), 3u);
}

TEST_F(SupervisionFixture, UnplugSkipsTheSecondTimeAndTheCardComesBackOncePerWindow) {
    // The loss is in place before the engine starts, so the first status read already reports it.
    testing_support::write_text(status_file, R"({"device_lost":"usb"})");
    // The tick is longer than in the other tests. The test needs that time to read the record of
    // the first replacement, and later to rewrite the status file before the reported loss is
    // acted on again.
    start(400ms);
    run();
    Events expected = {restarting(RestartReason::device_lost), restarted(RestartReason::device_lost)};
    ASSERT_EQ(emitter.wait_for(2, 5s), expected);
    auto first = shell_test::read_record(home.records, "engine", engine_pid());
    // A first loss restarts the engine without the skip variable; the second one, moments later,
    // sets it to 1.
    EXPECT_EQ(first->var("CORVANE_ENGINE_SKIP_LAST_DEVICE"), std::nullopt);
    expected.push_back(restarting(RestartReason::device_lost));
    expected.push_back(restarted(RestartReason::device_lost));
    ASSERT_EQ(emitter.wait_for(4, 5s), expected);
    testing_support::write_text(status_file, R"({"waiting_for":"usb","waiting_listed":true})");
    auto second = shell_test::read_record(home.records, "engine", engine_pid());
    EXPECT_EQ(second->var("CORVANE_ENGINE_SKIP_LAST_DEVICE"), "1");

    // At 400 ms a tick, this spans about three looks at the status.
    std::this_thread::sleep_for(1200ms);  // listed but never seen missing: nothing
    EXPECT_EQ(emitter.events().size(), 4u);
    testing_support::write_text(status_file, R"({"waiting_for":"usb","waiting_listed":false})");
    std::this_thread::sleep_for(1200ms);
    testing_support::write_text(status_file, R"({"waiting_for":"usb","waiting_listed":true})");
    expected.push_back(restarting(RestartReason::card_back));
    expected.push_back(restarted(RestartReason::card_back));
    ASSERT_EQ(emitter.wait_for(6, 5s), expected);
    auto back = shell_test::read_record(home.records, "engine", engine_pid());
    // Once the card is back the engine may use it again, so the skip must not be passed on.
    EXPECT_EQ(back->var("CORVANE_ENGINE_SKIP_LAST_DEVICE"), std::nullopt);

    // The card still fails to open: the new engine waits for it again.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(emitter.events().size(), 6u);
    // Moving the clock opens the next 120 s window at once. Until then the card stays listed and
    // the count of events stays at six.
    clock.advance(120s);
    expected.push_back(restarting(RestartReason::card_back));
    expected.push_back(restarted(RestartReason::card_back));
    EXPECT_EQ(emitter.wait_for(8, 5s), expected);
}

TEST_F(SupervisionFixture, RestartFailingAfterSupervisionStoppedGivesUp) {
    start(100ms);
    with_backend();
    supervisor::stop_supervision(*sup);
    supervisor::restart_on_request(*sup);  // still works after supervision ended
    Events expected = {restarting(RestartReason::requested), restarted(RestartReason::requested)};
    // No loop runs in this test, so restart_on_request does its work in this thread and the events
    // can be compared without waiting.
    ASSERT_EQ(emitter.events(), expected);
    EXPECT_EQ(notice_count(), 1u);

    // This file, together with the variable naming it, makes engines launched from now on fail to
    // start.
    testing_support::write_text(home.dir.path() / "fail", "");
    home.env.set("FAKE_FAIL_FILE", (home.dir.path() / "fail").string());
    supervisor::restart_on_request(*sup);
    expected.push_back(restarting(RestartReason::requested));
    // With supervision stopped there is no loop left to try again, so the failed restart is closed
    // with gave_up right away.
    expected.push_back(restarted(RestartReason::gave_up));
    EXPECT_EQ(emitter.events(), expected);
    EXPECT_TRUE(supervisor::engine_exited(sup->child));
    // The count is still that of the restart that worked, as a failed one sends no notice.
    EXPECT_EQ(notice_count(), 1u);
}

TEST_F(SupervisionFixture, FailedRestartWhileSupervisingCountsAsCrash) {
    start(100ms);
    home.env.set("FAKE_FAIL_FILE", (home.dir.path() / "fail").string());
    testing_support::write_text(home.dir.path() / "fail", "");
    supervisor::restart_on_request(*sup);
    // Supervision has not been stopped, so the failure is left for the loop to deal with:
    // "restarting" stands alone, without a closing event.
    EXPECT_EQ(emitter.events(), Events{restarting(RestartReason::requested)});
    run();
    // Each tick finds the killed child and fails again: three crash restarts, then give-up.
    Events expected = {restarting(RestartReason::requested), restarting(RestartReason::crashed),
                       restarting(RestartReason::crashed), restarting(RestartReason::crashed),
                       restarted(RestartReason::gave_up)};
    EXPECT_EQ(emitter.wait_for(expected.size(), 10s), expected);
}

}  // namespace
