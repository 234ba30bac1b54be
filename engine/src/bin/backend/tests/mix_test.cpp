// The mix console's stream and clip reset, on the real engine behind the stand-in.

#include <gtest/gtest.h>

#include <regex>

#include "bin/backend/routes/mix_routes.hpp"
#include "bin/backend/tests/standin_support.hpp"
#include "json/write.hpp"

namespace {

using namespace standin_test;
using namespace std::chrono_literals;

// Tests that need a live event stream share this fixture: demo_with_eq builds the song the stream
// reports on, and stream_path is the address they open. The plain TEST cases below call meter_view
// and round_chain_readings directly, so they start no engine.
class MixWithEngine : public WithEngine {
protected:
    // Demo with two tracks, an EQ on the second, loaded in the engine; the EQ's id.
    std::string demo_with_eq() {
        // Order matters: the insert names the track Basse, which has to exist first, and prepare()
        // follows the last edit so that what gets loaded includes the EQ.
        create_song();
        add_track("Voix", "audio");
        add_track("Basse", "audio");
        auto added = edit(R"({"family":"inserts","op":"add","name":"Basse","kind":"eq","path":""})").body;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_NE(added.find(R"("changed":true)"), std::string::npos) << added;
        prepare();
        std::smatch m;
        // The group stops at the next quote, so "detail":{"id":"abc" gives abc. With no match the
        // result is empty, which callers relying on the id assert against.
        if (std::regex_search(added, m, std::regex(R"re("detail":\{"id":"([^"]+)")re"))) return m[1];
        return "";
    }
    std::string stream_path = "/api/session/Demo/inserts/events";
};

TEST_F(MixWithEngine, TheStreamNamesTracksAndCarriesChainsUntilTheClientGoes) {
    const std::string eq = demo_with_eq();
    ASSERT_FALSE(eq.empty());
    {
        // The inner scope closes the connection when client is destroyed; the check after it
        // depends on that.
        net_testing::Client client(s->port);
        client.send(request("GET", stream_path, {}, std::string(kBrowser) + cookie(engine->token)));
        ASSERT_TRUE(client.wait_for("event: meters\ndata: {\"song\":\"Demo\",\"tracks\":[", 5s)) << client.pending();
        ASSERT_TRUE(client.wait_for("\"master_channels\":[{\"track\":\"L\"", 5s)) << client.pending();
        EXPECT_NE(client.pending().find(R"({"track":"Voix",)"), std::string::npos) << client.pending();
        EXPECT_NE(client.pending().find(R"({"track":"Basse",)"), std::string::npos);
        ASSERT_TRUE(client.wait_for("event: live\ndata: {\"chains\":{\"Basse\":[{", 5s)) << client.pending();
        // Meters write a name as "track":"Voix", so "Voix":[ can match only a key of the chains
        // object.
        EXPECT_EQ(client.pending().find("\"Voix\":["), std::string::npos) << "a track without inserts is not polled";

        // About 30 a second: counted over one second.
        const auto before = client.pending().size();
        std::this_thread::sleep_for(1s);
        // Six newlines in a row do not occur between events, so this wait is there to run out its
        // 10 ms and take in what has arrived; its result is ignored.
        client.wait_for("\n\n\n\n\n\n", 10ms);
        const std::string window = client.pending().substr(before);
        std::size_t meters = 0;
        for (auto at = window.find("event: meters"); at != std::string::npos; at = window.find("event: meters", at + 1)) ++meters;
        // The bounds are wide around 30 because sleep and delivery are not exact: a slow machine
        // may lose half, while more than 35 would mean the pacing is gone.
        EXPECT_GE(meters, 15u);
        EXPECT_LE(meters, 35u);
    }
    // The loop ends with its client.
    for (int i = 0; i < 100 && s->err().find("GET /api/session/Demo/inserts/events 200") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    // The log is polled up to 100 times at 20 ms, about 2 seconds, since the server notices a
    // closed connection only after a delay.
    EXPECT_NE(s->err().find("corvane-backend: GET /api/session/Demo/inserts/events 200\n"), std::string::npos) << s->err();
}

TEST_F(MixWithEngine, AWatchedEqualiserSendsItsSpectrum) {
    const std::string eq = demo_with_eq();
    ASSERT_FALSE(eq.empty());
    // This reply is not asserted on; its body is kept to explain a failure of the last wait.
    auto watched = ask("POST", "/api/transport/pass_by_song", R"({"song":"Demo","start_bar":1,"end_bar":9})");
    net_testing::Client client(s->port);
    client.send(request("GET", stream_path, {}, std::string(kBrowser) + cookie(engine->token)));
    ASSERT_TRUE(client.wait_for("event: meters", 5s));
    // This has to be checked before the watch is posted, or a spectrum could already be there for
    // a good reason.
    EXPECT_EQ(client.pending().find("event: spectrum"), std::string::npos) << "no spectrum before the watch";
    auto r = net_testing::exchange(engine->port, request("POST", "/track/2/insert/" + eq + "/live", R"({"watch":true})",
                                                         "X-Engine-Token: " + engine->token + "\r\n"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(client.wait_for("event: spectrum\ndata: {\"track\":2,\"insert_id\":\"" + eq + "\"", 8s))
        << watched.body << "\n" << client.pending().substr(0, 600);
}

TEST_F(MixWithEngine, ClipResetTakesTrackNames) {
    demo_with_eq();
    // An empty code marks a success and skips the search in the body. A null track and a missing
    // one are both accepted, while a number is refused as malformed and an unknown name as not
    // found.
    struct Case {
        std::string body;
        int status;
        std::string code;
    } cases[] = {
        {R"({"track":"Voix"})", 200, ""},
        {R"({"track":null})", 200, ""},
        {R"({})", 200, ""},
        {R"({"track":"master"})", 200, ""},
        {R"({"track":"Nobody"})", 404, "not_found"},
        {R"({"track":3})", 400, "invalid_json"},
    };
    for (const auto& c : cases) {
        auto r = ask("POST", "/api/session/Demo/mix/meters/reset", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        if (!c.code.empty()) {
            EXPECT_NE(r.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << r.body;
        }
    }
}

TEST(MeterView, NamesTracksByTheirNumberAndSplitsTheMaster) {
    auto engine = json::parse(
        R"({"tracks":[{"id":2,"peak_db":-6,"clip":true},{"id":7,"peak_db":-1}],"master":{"peak_db":-3,"rms_db":-9},)"
        R"("master_left":{"peak_db":-4},"master_right":{"peak_db":-5}})");
    ASSERT_TRUE(engine);
    // An id counts from 1 into the names: id 2 gives Basse, and id 7 is past the two names, so it
    // becomes "track 7". The exact text also fixes the key order and shows that an absent rms_db
    // is not filled in.
    auto view = backend_standin::meter_view(*engine, {"Voix", "Basse"}, "Demo");
    EXPECT_EQ(json::to_compact(view),
              R"({"song":"Demo","tracks":[{"track":"Basse","peak_db":-6,"clip":true},{"track":"track 7","peak_db":-1}],)"
              R"("master":{"track":"master","peak_db":-3,"rms_db":-9},"master_channels":[{"track":"L","peak_db":-4},)"
              R"({"track":"R","peak_db":-5}]})");
    // When tracks is not a list and no master is given, both lists are still present but empty,
    // and the master key is left out.
    auto bare = backend_standin::meter_view(*json::parse(R"({"tracks":"none"})"), {}, "S");
    EXPECT_EQ(json::to_compact(bare), R"({"song":"S","tracks":[],"master_channels":[]})");
}

TEST(MeterView, RoundsReadingsToAHundredthOfADecibel) {
    auto engine = json::parse(
        R"({"tracks":[{"id":1,"peak_db":-6.123456789,"rms_db":-9.996,"clip":false}],"master":{"peak_db":-0.016},)"
        R"("master_left":{"peak_db":-3.14159},"master_right":{"peak_db":-120}})");
    ASSERT_TRUE(engine);
    // For example -9.996 becomes -10.0 and -0.016 becomes -0.02, while the whole number -120 keeps
    // its form without a decimal point.
    EXPECT_EQ(json::to_compact(backend_standin::meter_view(*engine, {"Voix"}, "Demo")),
              R"({"song":"Demo","tracks":[{"track":"Voix","peak_db":-6.12,"rms_db":-10.0,"clip":false}],)"
              R"("master":{"track":"master","peak_db":-0.02},"master_channels":[{"track":"L","peak_db":-3.14},)"
              R"({"track":"R","peak_db":-120}]})");
}

TEST(ChainReadings, OnlyHistoriesAndGainReductionAreRounded) {
    struct Case {
        const char* chain;
        const char* rounded;
    } cases[] = {
        {R"([{"id":"c","history":[{"gain_reduction_db":8.328274,"input_db":-6.0206,"output_db":-14.33383}],)"
         R"("gain_reduction_db":8.3282,"parameters":[{"id":"ratio","value":4.123456,"display":"4.12"}]}])",
         R"([{"id":"c","history":[{"gain_reduction_db":8.33,"input_db":-6.02,"output_db":-14.33}],)"
         R"("gain_reduction_db":8.33,"parameters":[{"id":"ratio","value":4.123456,"display":"4.12"}]}])"},
        {R"([{"id":"e","kind":"eq","history":[],"gain_reduction_db":null}])",
         R"([{"id":"e","kind":"eq","history":[],"gain_reduction_db":null}])"},
        {R"({"not":"a list"})", R"({"not":"a list"})"},
    };
    for (const auto& c : cases) {
        auto chain = json::parse(c.chain);
        ASSERT_TRUE(chain) << c.chain;
        // The chain is changed in place. The ratio 4.123456 has to survive, since it is a setting
        // and not a reading; a null reduction and a value that is not a list also pass through
        // unchanged.
        backend_standin::round_chain_readings(*chain);
        EXPECT_EQ(json::to_compact(*chain), c.rounded);
    }
}

TEST_F(MixWithEngine, AnUnchangedChainIsSentOnce) {
    ASSERT_FALSE(demo_with_eq().empty());
    net_testing::Client client(s->port);
    client.send(request("GET", stream_path, {}, std::string(kBrowser) + cookie(engine->token)));
    ASSERT_TRUE(client.wait_for("event: live\ndata: {\"chains\":{\"Basse\":[{", 5s)) << client.pending();
    // Chains are read about five times a second: two seconds without a change send nothing more.
    std::this_thread::sleep_for(2s);
    client.wait_for("\n\n\n\n\n\n", 10ms);
    std::size_t live = 0;
    const std::string all = client.pending();
    for (auto at = all.find("event: live"); at != std::string::npos; at = all.find("event: live", at + 1)) ++live;
    // Some ten reads fall into the two seconds, and the count covers the whole stream from its
    // start, so the one event is the first chain itself.
    EXPECT_EQ(live, 1u);
    // A bypass changes the chain: it is sent again.
    auto id = std::regex_replace(all.substr(all.find("\"Basse\":[{\"id\":\"") + 16, 40), std::regex("\".*"), "");
    // The id was cut out of the stream: the searched prefix is 16 characters long, 40 characters
    // are taken after it, and everything from the first quote on is dropped.
    auto r = ask("POST", "/api/session/Demo/track/Basse/inserts/live-bypass", R"({"id":")" + id + R"(","bypass":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(client.wait_for("\"bypass\":true", 5s)) << client.pending().substr(0, 400);
}

}  // namespace
