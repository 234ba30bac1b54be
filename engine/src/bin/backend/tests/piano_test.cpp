// The piano roll's audition route in front of the real engine: the note goes
// to the engine's live notes of the track at the position its name has.

#include <gtest/gtest.h>

#include <thread>

#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;
using namespace std::chrono_literals;

class PianoPreview : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<Engine>(home);
        ASSERT_NE(engine->port, 0) << engine->child->err();
        s = std::make_unique<Standin>(home);
        ASSERT_NE(s->port, 0) << s->err();
        ASSERT_EQ(ask("POST", "/api/session/edit",
                      R"({"song":"Demo","edit":{"family":"song","op":"create","name":"Demo","bpm":120,"sample_rate":48000}})")
                      .status,
                  200);
        for (std::string_view track : {R"("name":"Voice","kind":"audio")", R"("name":"Key s","kind":"instrument")"}) {
            auto added = ask("POST", "/api/session/edit",
                             R"({"song":"Demo","edit":{"family":"tracks","op":"add",)" + std::string(track) +
                                 R"(,"channels":1,"input":null}})");
            ASSERT_EQ(added.status, 200) << added.body;
        }
        ASSERT_EQ(ask("POST", "/api/transport/prepare_by_song", R"({"song":"Demo"})").status, 200);
    }
    net_testing::Reply ask(std::string_view method, std::string_view target, std::string_view body = {}) {
        return s->ask(request(method, target, body, std::string(kBrowser) + cookie(engine->token)));
    }
    // The engine's trace lines of live note calls, waited for a little.
    std::vector<std::string> live_calls(std::size_t want) const {
        std::vector<std::string> out;
        for (int i = 0; i < 100; ++i) {
            out.clear();
            const std::string log = testing_support::read_all(home.local / "Corvane" / "trace.log");
            for (std::size_t at = log.find("api /track/"); at != std::string::npos; at = log.find("api /track/", at + 1))
                out.push_back(log.substr(at, log.find(' ', at + 4) - at));
            if (out.size() >= want) break;
            std::this_thread::sleep_for(20ms);
        }
        return out;
    }

    Home home;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<Standin> s;
};

TEST_F(PianoPreview, ANoteReachesTheLiveNotesOfTheTrackByItsPosition) {
    auto played = ask("POST", "/api/session/Demo/track/Key%20s/midi/preview", R"({"pitch":60,"velocity":100,"duration_ms":600})");
    EXPECT_EQ(played.status, 200) << played.body;
    auto defaults = ask("POST", "/api/session/Demo/track/Key%20s/midi/preview", R"({"pitch":72})");
    EXPECT_EQ(defaults.status, 200) << defaults.body;
    EXPECT_EQ(live_calls(2), (std::vector<std::string>{"api /track/2/live_notes", "api /track/2/live_notes"}));
}

TEST_F(PianoPreview, BadInputIsRefusedBeforeTheEngine) {
    struct Case {
        std::string target, body;
        int status;
        std::string code;
    } cases[] = {
        {"/api/session/Demo/track/Key%20s/midi/preview", R"({"pitch":128})", 400, "invalid_request"},
        {"/api/session/Demo/track/Key%20s/midi/preview", R"({"pitch":60.5})", 400, "invalid_request"},
        {"/api/session/Demo/track/Key%20s/midi/preview", R"({})", 400, "invalid_request"},
        {"/api/session/Demo/track/Key%20s/midi/preview", R"({"pitch":60,"velocity":0})", 400, "invalid_request"},
        {"/api/session/Demo/track/Key%20s/midi/preview", R"({"pitch":60,"duration_ms":"long"})", 400, "invalid_request"},
        {"/api/session/Demo/track/Nobody/midi/preview", R"({"pitch":60})", 404, "not_found"},
    };
    for (const auto& c : cases) {
        auto r = ask("POST", c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        EXPECT_NE(r.body.find(R"("code":")" + c.code + "\""), std::string::npos) << c.body << " " << r.body;
    }
    EXPECT_TRUE(live_calls(0).empty());
}

}  // namespace
