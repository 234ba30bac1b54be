// The relay's watches and turns against an engine stand-in, and the frame
// queue that lets a waiting frame be replaced by its successor.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "fake_engine.hpp"
#include "live_relay.hpp"

namespace {

using bridge_test::FakeEngine;
using namespace std::chrono_literals;

// Sleeping just moves t forward, so turns take no real time and a test can check the exact time
// that passed.
class ManualClock final : public shell::Clock {
public:
    time_point now() override { return t; }
    void sleep_for(std::chrono::milliseconds d) override { t += d; }
    time_point t{};
};

// Keeps the frames in the order they arrived, which lets tests compare them by index.
struct RecordingSink final : live::FrameSink {
    std::mutex lock;
    std::vector<std::tuple<std::string, std::string, std::string>> frames;
    void frame(std::string key, std::string_view event, std::string payload) override {
        std::lock_guard g(lock);
        frames.emplace_back(std::move(key), std::string(event), std::move(payload));
    }
};

TEST(LiveRelay, NothingWatchedMeansNoRequest) {
    FakeEngine engine;
    auto s = engine.live_state();
    RecordingSink sink;
    ManualClock clock;
    for (int i = 0; i < 30; ++i) EXPECT_EQ(live::poll_live(*s, sink, clock), 0u);
    EXPECT_EQ(engine.count(), 0u);
    EXPECT_TRUE(sink.frames.empty());
}

TEST(LiveRelay, EachWatchedFeedIsReadAndEmittedUnchanged) {
    FakeEngine engine;
    engine.set("GET /mix/meters", {200, R"({"master":[-3.5,-4]})"});
    // The reply is keyed by the escaped path, "eq%2F1", while the watch below names the insert
    // "eq/1"; the frame key keeps the plain id.
    engine.set("GET /track/2/insert/eq%2F1/live", {200, R"({"bins":[1,2]})"});
    engine.set("GET /track/5/inserts", {200, R"([{"id":"c"}])"});
    auto s = engine.live_state();
    live::watch_meters(*s, true);
    live::watch_inserts(*s, 5, true);
    live::watch_inserts(*s, 5, true);  // one entry
    ASSERT_TRUE(live::watch_spectrum(*s, 2, "eq/1", true));
    engine.clear();
    RecordingSink sink;
    ManualClock clock;
    EXPECT_EQ(live::poll_live(*s, sink, clock), 3u);
    ASSERT_EQ(sink.frames.size(), 3u);
    // The first part is the key, the second the event. Meters use one text for both; spectrum and
    // inserts frames add the track, and the insert id for a spectrum, so that feeds sharing an
    // event keep separate keys.
    EXPECT_EQ(sink.frames[0], std::make_tuple(std::string("live://meters"), std::string("live://meters"),
                                              std::string(R"({"master":[-3.5,-4]})")));
    EXPECT_EQ(sink.frames[1], std::make_tuple(std::string("live://spectrum 2 eq/1"), std::string("live://spectrum"),
                                              std::string(R"({"bins":[1,2]})")));
    EXPECT_EQ(sink.frames[2], std::make_tuple(std::string("live://inserts 5"), std::string("live://inserts"),
                                              std::string(R"([{"id":"c"}])")));
    live::watch_inserts(*s, 5, false);
    live::watch_meters(*s, false);
    ASSERT_TRUE(live::watch_spectrum(*s, 2, "eq/1", false));
    // Unwatching the spectrum posts to the engine, so that request is dropped before checking that
    // an idle turn sends none.
    engine.clear();
    EXPECT_EQ(live::poll_live(*s, sink, clock), 0u);
    EXPECT_EQ(engine.count(), 0u);
}

TEST(LiveRelay, FailingSpectrumIsReArmedAtMostOncePerSecond) {
    FakeEngine engine;
    // Only the GET fails; a POST to the same path gets the default 200, so the watch itself
    // succeeds.
    engine.set("GET /track/1/insert/eq/live", {404, R"({"error":"not watched"})"});
    auto s = engine.live_state();
    ASSERT_TRUE(live::watch_spectrum(*s, 1, "eq", true));
    // Drops the POST made by the watch, which would otherwise count as a third one below.
    engine.clear();
    RecordingSink sink;
    ManualClock clock;
    clock.t += 10s;
    // Turns at 0, 400, ... 2000 ms: re-armed at 0 and at 1200.
    for (int i = 0; i < 6; ++i) {
        live::poll_live(*s, sink, clock);
        clock.t += 400ms;
    }
    std::vector<std::string> posts;
    for (const auto& r : engine.seen())
        if (r.method == "POST") posts.push_back(r.target + " " + r.body);
    // The turns at 400 and 800 ms come too soon after the POST at 0, and those at 1600 and 2000 ms
    // too soon after the one at 1200, so six failures give two posts.
    EXPECT_EQ(posts, (std::vector<std::string>{"/track/1/insert/eq/live {\"watch\":true}",
                                               "/track/1/insert/eq/live {\"watch\":true}"}));
    EXPECT_TRUE(sink.frames.empty());
    // Unwatching removes the re-arm time too: a new watch re-arms at its first failure.
    ASSERT_TRUE(live::watch_spectrum(*s, 1, "eq", false));
    EXPECT_TRUE(s->rearmed.empty());
}

TEST(LiveRelay, WatchSpectrumChangesNothingWhenThePostFails) {
    FakeEngine engine;
    engine.set("POST /track/1/insert/x/live", {400, R"({"error":"no such insert"})"});
    auto s = engine.live_state();
    auto r = live::watch_spectrum(*s, 1, "x", true);
    ASSERT_FALSE(r);
    // The message is built from the path, the status and the "error" text of the reply body.
    EXPECT_EQ(r.error(), "engine /track/1/insert/x/live (400): no such insert");
    EXPECT_TRUE(s->watchers.empty());
    // Unwatching something never watched still posts first.
    engine.clear();
    EXPECT_TRUE(live::watch_spectrum(*s, 3, "y", false));
    ASSERT_EQ(engine.count(), 1u);
    EXPECT_EQ(engine.seen()[0].body, R"({"watch":false})");
}

TEST(LiveRelay, LoopStopsWhenRunningIsCleared) {
    FakeEngine engine;
    engine.set("GET /mix/meters", {200, "{}"});
    auto s = engine.live_state();
    live::watch_meters(*s, true);
    // Ends the loop from inside it: the fifth frame clears running, as another thread could do
    // while the loop is at work.
    struct StoppingSink final : live::FrameSink {
        live::LiveState* s;
        int n = 0;
        void frame(std::string, std::string_view, std::string) override {
            if (++n == 5) s->running.store(false);
        }
    } sink;
    sink.s = s.get();
    ManualClock clock;
    live::run_live_loop(*s, sink, clock);
    EXPECT_EQ(sink.n, 5);
    // Only the meters are watched, so each turn gives one frame, and five turns cost five pauses
    // on the manual clock.
    EXPECT_EQ(clock.t.time_since_epoch(), 5 * live::kPause);
}

// Escaping works on bytes, so the two-byte "\xc3\xa9" becomes two escapes. Dots are escaped as
// well, which keeps ".." from acting as a step up in the path, and "%" becomes "%25", so "%41"
// does not turn into "A" when decoded once.
TEST(SegmentEncoding, KeepsOnlyUnreserved) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"eq-1_a~", "eq-1_a~"}, {"..", "%2E%2E"}, {"a/b", "a%2Fb"}, {"a b?c#d", "a%20b%3Fc%23d"},
                 {"%41", "%2541"}, {"\xc3\xa9", "%C3%A9"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(live::encode_segment(c.in), c.out) << c.in;
    EXPECT_EQ(live::insert_route(7, "a/.."), "/track/7/insert/a%2F%2E%2E");
}

// offer returns true when the queue was empty, meaning a delivery has to be scheduled; while
// frames wait it returns false, since the delivery already due will take them too.
TEST(FrameQueue, AWaitingFrameIsReplacedByItsSuccessor) {
    live::FrameQueue q;
    EXPECT_TRUE(q.offer("live://meters", "live://meters", "1"));
    EXPECT_FALSE(q.offer("live://spectrum 1 a", "live://spectrum", "s1"));
    EXPECT_FALSE(q.offer("live://meters", "live://meters", "2"));
    EXPECT_FALSE(q.offer("live://meters", "live://meters", "3"));
    EXPECT_FALSE(q.offer("live://spectrum 1 b", "live://spectrum", "s2"));
    // Meters "2" replaced "1" and "3" replaced "2". The two spectra share an event but not a key,
    // so neither replaced the other.
    EXPECT_EQ(q.replaced(), 2u);
    auto frames = q.take();
    ASSERT_EQ(frames.size(), 3u);
    // The replaced frame keeps its first place in the queue: the meters still come first, though
    // "3" was offered after "s1".
    EXPECT_EQ(frames[0].event + "=" + frames[0].payload, "live://meters=3");
    EXPECT_EQ(frames[1].event + "=" + frames[1].payload, "live://spectrum=s1");
    EXPECT_EQ(frames[2].event + "=" + frames[2].payload, "live://spectrum=s2");
    EXPECT_TRUE(q.take().empty());
    EXPECT_TRUE(q.offer("live://meters", "live://meters", "4"));  // a new delivery is due
}

TEST(FrameQueue, DeliveryScriptCallsTheListenersOnceEach) {
    // Payloads go into the script as they are, as JavaScript literals and not as quoted strings,
    // so they have to be valid JSON. The check on d makes the script do nothing in a page that has
    // no deliver function.
    auto script = live::delivery_script({{"live://meters", R"({"a":1})"}, {"engine://restarting", R"({"reason":"x"})"}});
    EXPECT_EQ(script,
              "(function(d){if(!d)return;d(\"live://meters\",{\"a\":1});d(\"engine://restarting\",{\"reason\":\"x\"});})"
              "(window.__CORVANE__&&window.__CORVANE__.event.__deliver)");
}

}  // namespace
