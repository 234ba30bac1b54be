// The stand-in in front of the real `corvane --engine`: engine paths, the
// song edit and the streams relayed with the token, the reload after an
// engine restart, and a new engine followed through its discovery file.

#include <gtest/gtest.h>

#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;
using namespace std::chrono_literals;

class StandinWithEngine : public ::testing::Test {
protected:
    // The engine comes first: its constructor waits for the port and then reads the token from the
    // discovery file, and each later key is made from that token. A failed ASSERT here also keeps
    // the test body from running.
    void SetUp() override {
        engine = std::make_unique<Engine>(home);
        ASSERT_NE(engine->port, 0) << engine->child->err();
        ASSERT_FALSE(engine->token.empty());
        s = std::make_unique<Standin>(home);
        ASSERT_NE(s->port, 0) << s->err();
    }
    net_testing::Reply ask(std::string_view method, std::string_view target, std::string_view body = {}) {
        return s->ask(request(method, target, body, std::string(kBrowser) + cookie(engine->token)));
    }
    net_testing::Reply ask_engine(std::string_view method, std::string_view target, std::string_view body = {}) {
        auto r = net_testing::exchange(engine->port,
                                       request(method, target, body, "X-Engine-Token: " + engine->token + "\r\n"));
        return r.value_or(net_testing::Reply{});
    }
    // The name goes into the JSON unescaped, so it must hold no quote or backslash. Only the body
    // comes back; a caller that cares about the outcome has to look into it.
    std::string create(std::string_view song) {
        return ask("POST", "/api/session/edit",
                   R"({"song":")" + std::string(song) +
                       R"(","edit":{"family":"song","op":"create","name":")" + std::string(song) +
                       R"(","bpm":120,"sample_rate":48000}})")
            .body;
    }

    Home home;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<Standin> s;
};

TEST_F(StandinWithEngine, EnginePathsAndTheSongEditAnswerAsTheEngine) {
    auto created = create("Demo");
    EXPECT_NE(created.find(R"("changed":true)"), std::string::npos) << created;
    struct Case {
        std::string method, api, engine_path, body;
    } same[] = {
        {"GET", "/api/transport/state", "/transport/state", ""},
        {"GET", "/api/hardware/buffer", "/hardware/buffer", ""},
        {"GET", "/api/sessions", "/sessions", ""},
        {"POST", "/api/transport/stop", "/transport/stop", "{}"},
        {"POST", "/api/transport/prepare_by_song", "/transport/prepare_by_song", R"({"song":"Nowhere"})"},
        {"POST", "/api/master/gain", "/master/gain", R"({"gain_db":"loud"})"},
    };
    // Status and body must match for refusals as well as for successes, so the song that was never
    // made and the gain given as text are compared the same way.
    for (const auto& c : same) {
        auto ours = ask(c.method, c.api, c.body);
        auto theirs = ask_engine(c.method, c.engine_path, c.body);
        EXPECT_EQ(ours.status, theirs.status) << c.api;
        EXPECT_EQ(ours.body, theirs.body) << c.api;
    }
    auto unknown = ask("GET", "/api/transport/nowhere");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"error":"unknown endpoint"})");

    auto check = ask("GET", "/api/session/Demo/export/check?name=mix&format=wav");
    EXPECT_EQ(check.status, 200) << check.body;
    EXPECT_NE(check.body.find("existing"), std::string::npos) << check.body;
    EXPECT_EQ(ask("GET", "/api/session/Demo/mix/meters").body, ask_engine("GET", "/mix/meters").body);
}

TEST_F(StandinWithEngine, StreamsComeThroughWithTheToken) {
    create("Demo");
    struct Case {
        std::string target, expect;
    } streams[] = {
        {"/api/events", "event: transport"},
        {"/api/session/Demo/events", R"("song":"Demo")"},
        {"/api/session/Demo/inserts/events", "event: meters\ndata: "},
    };
    // The client lives for one pass of the loop, so its connection is gone before the next stream
    // is opened. The wait at the end of the test relies on that.
    for (const auto& c : streams) {
        net_testing::Client client(s->port);
        client.send(request("GET", c.target, {}, std::string(kBrowser) + cookie(engine->token)));
        ASSERT_TRUE(client.wait_for(c.expect, 5s)) << c.target << "\n" << client.pending();
        EXPECT_TRUE(client.pending().starts_with("HTTP/1.1 200 OK\r\n")) << client.pending();
        EXPECT_NE(client.pending().find("text/event-stream"), std::string::npos);
    }
    // A browser without the key gets nothing of the engine.
    net_testing::Client refused(s->port);
    refused.send(request("GET", "/api/events", {}, kBrowser));
    auto r = refused.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // Each stream ended with its client.
    for (int i = 0; i < 100 && s->err().find("corvane-backend: GET /api/session/Demo/inserts/events 200") ==
                                   std::string::npos;
         ++i)
        std::this_thread::sleep_for(20ms);
    // The request lines are looked for only after the wait above, which gives the last stream up
    // to 100 times 20 ms, or 2 s, to be logged.
    EXPECT_NE(s->err().find("corvane-backend: GET /api/events 200\n"), std::string::npos) << s->err();
    EXPECT_NE(s->err().find("corvane-backend: GET /api/session/Demo/inserts/events 200\n"), std::string::npos);
}

TEST_F(StandinWithEngine, EngineRestartedPreparesTheLastSongOnTheNewEngine) {
    create("Demo");
    // Nothing open yet: nothing to send.
    EXPECT_EQ(s->ask(request("POST", "/api/hardware/engine-restarted")).body, R"({"sent":false})");
    EXPECT_EQ(ask("POST", "/api/ui/state", R"({"song":"Demo","clips":[],"range":null,"start_bar":1,"track":null})").status,
              200);

    // A new engine publishes a new token; the stand-in reads it on the next call.
    engine->child->stop();
    // The old engine is stopped explicitly beforehand because the assignment builds the new one
    // before it destroys the old. A stopping engine removes its discovery record, which by then
    // could be the new engine's.
    engine = std::make_unique<Engine>(home);
    ASSERT_NE(engine->port, 0);
    // The new engine holds no Demo yet, so finding it there later can only come from the notice.
    EXPECT_EQ(ask_engine("GET", "/project/held").body.find("Demo"), std::string::npos);

    // The shell's notice: no key, no body.
    auto notice = s->ask(request("POST", "/api/hardware/engine-restarted"));
    EXPECT_EQ(notice.status, 200);
    EXPECT_EQ(notice.body, R"({"sent":true,"song":"Demo"})");
    auto held = ask_engine("GET", "/project/held").body;
    EXPECT_NE(held.find("Demo"), std::string::npos) << held;

    // The key of the engine now published reaches it.
    EXPECT_EQ(ask("GET", "/api/transport/state").status, 200);
    EXPECT_NE(s->err().find("corvane-backend: POST /api/hardware/engine-restarted 200\n"), std::string::npos);
}

TEST_F(StandinWithEngine, WithoutAnEngineEnginePathsAnswer502) {
    engine->child->stop();
    // A stopped engine removes its record; one left by an engine that was
    // killed names a port where nothing answers.
    EXPECT_FALSE(std::filesystem::exists(home.discovery));
    // The key is made from the token of this record, so the request passes the key check and fails
    // only at the connection: 502 and not 401.
    const std::string token = publish_fake(home, engine->port);
    auto r = s->ask(request("GET", "/api/transport/state", {}, std::string(kBrowser) + cookie(token)));
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find(R"("code":"engine.unreachable")"), std::string::npos) << r.body;
}

}  // namespace
