// The real `corvane --engine` on the virtual sound host, driven over HTTP on
// 127.0.0.1 with the token of its engine.json.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "adapters/wav.hpp"
#include "entrypoints/control/access.hpp"
#include "entrypoints/control/tests/net_support.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using net_testing::Child;
using testing_support::read_all;
using testing_support::TempDir;
using testing_support::write_text;

// Gives every test its own engine process, temporary folder, port and token, so no test sees the
// songs or transport state of another. SetUp starts the engine and learns how to reach it; the
// tests then talk to it through token_request, or through request when they need other headers.
class RoutesOverHttp : public ::testing::Test {
protected:
    // The sound description and the session "Song" are written before the process starts, since
    // its environment points at them. An ASSERT failing here also skips the test body, so tests
    // can rely on port and token being set.
    void SetUp() override {
        write_text(tmp.path() / "sound.json", R"({"wasapi": []})");
        fs::create_directories(tmp.path() / "root" / "Song" / "studio");
        write_text(tmp.path() / "root" / "Song" / "studio" / "session.json",
                   R"({"bpm":120,"sample_rate":48000,"tracks":[{"name":"Keys","kind":"instrument","midi_clips":[
                       {"start_bar":1,"length_bars":1,"notes":[{"pitch":64,"start":0,"length":1,"velocity":90}]}]}]})");
        // Every path lies under the temporary folder, which keeps the user's own settings, songs
        // and discovery file out of the test.
        std::vector<std::string> vars{"HOME=" + tmp.path().string(),
                                      "LOCALAPPDATA=" + (tmp.path() / "local").string(),
                                      "CORVANE_APP_SETTINGS=" + (tmp.path() / "settings.json").string(),
                                      "CORVANE_VIRTUAL_SOUND=" + (tmp.path() / "sound.json").string(),
                                      "CORVANE_ENGINE_PORT=0",
                                      "CORVANE_ENGINE_DISCOVERY=" + (tmp.path() / "run" / "engine.json").string(),
                                      "CORVANE_ENGINE_ROOT=" + (tmp.path() / "root").string()};
        engine = std::make_unique<Child>(CORVANE_BIN, std::vector<std::string>{"--engine"}, vars,
                                         tmp.path() / "engine-err.txt");
        // With CORVANE_ENGINE_PORT=0 the port is not known beforehand; it is taken from the line
        // the engine prints once it listens.
        auto p = engine->port_after("[engine] control API listening on port ");
        ASSERT_TRUE(p) << engine->err();
        port = *p;
        // Read only after the listening line has been seen, because the test counts on the
        // discovery file being complete by then.
        auto found = json::parse(read_all(tmp.path() / "run" / "engine.json"));
        ASSERT_TRUE(found.has_value());
        token = found->get("token")->as_string();
    }

    // Writes the request by hand and returns the parsed reply. Text in headers goes in as it is,
    // so each header passed must end with its own CRLF. Content-Length is sent even for an empty
    // body, as 0.
    net_testing::Reply request(const std::string& method, const std::string& target, const std::string& body = {},
                               const std::string& headers = {}) {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // The flag tells the reader that this is a HEAD request, whose answer carries no body to
        // wait for.
        auto reply = net_testing::exchange(port, text, method == "HEAD");
        // Throws because the ASSERT macros cannot be used in a function that returns a value.
        if (!reply) throw std::runtime_error("no reply to " + method + " " + target);
        return *reply;
    }
    // The same request with the engine's token, as its own clients send it.
    net_testing::Reply token_request(const std::string& method, const std::string& target,
                                     const std::string& body = {}) {
        return request(method, target, body, "X-Engine-Token: " + token + "\r\n");
    }

    // Declared before engine, so it is destroyed after it: the process object goes first and the
    // folder it writes to last.
    TempDir tmp;
    std::unique_ptr<Child> engine;
    std::uint16_t port = 0;
    std::string token;
};

// Walks a table of requests through one engine, in order, so the play, locate and stop rows act on
// the same transport. The refusals tell apart a wrong method on a known path (405), an unknown
// path or item (404) and a bad body or query (400). "/status/" with its trailing slash counts as
// an unknown path, and "/transport/stop" answers 200 even though its body is no JSON.
TEST_F(RoutesOverHttp, RouteRowsMainPathsAndRefusals) {
    struct Case {
        std::string method, target, body;
        int status;
        std::string starts;  // the answer begins with this
    } cases[] = {
        {"GET", "/status", "", 200, R"({")"},
        {"GET", "/status?x=1", "", 200, R"({")"},
        {"GET", "/status/", "", 404, R"({"error":"unknown endpoint","code":"not_found"})"},
        {"HEAD", "/status", "", 405, ""},
        {"DELETE", "/transport/stop", "", 405, R"({"error":"OTHER","code":"method_not_allowed"})"},
        {"POST", "/status", "", 404, R"({"error":"unknown endpoint","code":"not_found"})"},
        {"GET", "/transport", "", 200, R"({")"},
        {"GET", "/devices", "", 200, "["},
        {"GET", "/mix/meters", "", 200, R"({")"},
        {"POST", "/transport/play", R"({"from":0})", 200, R"({"pass_id":)"},
        {"POST", "/transport/locate", R"({"frame":96000})", 200, "{}"},
        {"POST", "/transport/stop", "not json", 200, "{}"},
        {"POST", "/master/gain", "{}", 400, R"({"error":")"},
        {"POST", "/latency", R"({"frames":-1})", 400, R"({"error":"negative latency","code":"invalid_request"})"},
        {"POST", "/project", R"({"sample_rate":48000,"bpm":120,"tracks":[]})", 202, R"({"load_id":)"},
        {"GET", "/session/Song", "", 200, R"({"song":)"},
        {"GET", "/session/Song/track/Keys/midi/1/notes", "", 200, R"([{)"},
        {"GET", "/session/Song/track/Keys/midi/0/notes", "", 404, R"({"error":"unknown clip","code":"not_found"})"},
        {"GET", "/session/a/b", "", 404, R"({"error":"unknown endpoint","code":"not_found"})"},
        {"GET", "/track/inserts", "", 404, R"({"error":"unknown track","code":"not_found"})"},
        {"GET", "/track/3/insert//editor", "", 404, R"({"error":"unknown insert","code":"not_found"})"},
        {"GET", "/record/preview?since=-1", "", 400, R"({"error":"since must be u32","code":"invalid_request"})"},
    };
    for (const auto& c : cases) {
        // The checks below are EXPECTs, so a failing row is reported with its method and path and
        // the later rows still run.
        auto r = token_request(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
        // An empty prefix matches any body, so the HEAD row checks the status alone.
        EXPECT_TRUE(r.body.starts_with(c.starts)) << c.method << " " << c.target << ": " << r.body;
        if (c.method != "HEAD") { EXPECT_EQ(r.headers["content-type"], "application/json") << c.target; }
    }
    // Without the token nothing is routed.
    EXPECT_EQ(request("POST", "/transport/play", R"({"from":0})").status, 401);

    // The browser reaches the transport under /api with its key.
    auto browser = request("GET", "/api/transport", "", "X-Corvane-Key: " + auth::browser_key(token) + "\r\n");
    // The key is derived from the token by the engine's own function, and the path gains the /api
    // prefix; the transport answer begins as it does on the direct path.
    EXPECT_EQ(browser.status, 200) << browser.body;
    EXPECT_TRUE(browser.body.starts_with(R"({")")) << browser.body;
}

// Follows one song from creation to deletion, addressing it by URL as Fresh%20Song while its
// folder on disk has the plain space. Every step builds on the one before it.
TEST_F(RoutesOverHttp, ASongCreatedEditedByUrlAndReadBack) {
    // Gives -1 for an answer that is no JSON or has no bpm, so an error answer fails the
    // comparison instead of dereferencing a missing value.
    const auto bpm = [](const net_testing::Reply& r) {
        auto v = json::parse(r.body);
        return v && v->get("bpm") ? v->get("bpm")->number().as_double() : -1.0;
    };
    auto made = token_request("POST", "/sessions", R"({"name":"Fresh Song","bpm":96})");
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(bpm(made), 96.0);
    EXPECT_TRUE(fs::exists(tmp.path() / "root" / "Fresh Song" / "studio" / "session.json"));
    // The tempo goes 96, 140 and back to 96: the edit's own answer, a separate GET and the undo
    // answer each have to show the tempo valid at that moment.
    EXPECT_EQ(bpm(token_request("POST", "/session/Fresh%20Song/settings", R"({"bpm":140})")), 140.0);
    EXPECT_EQ(bpm(token_request("GET", "/session/Fresh%20Song")), 140.0);
    EXPECT_EQ(bpm(token_request("POST", "/session/Fresh%20Song/undo")), 96.0);
    auto by_song = token_request("POST", "/session/edit_by_song",
                                 R"({"song":"Fresh Song","edit":{"family":"read","what":"info"}})");
    ASSERT_EQ(by_song.status, 200) << by_song.body;
    // A read through the edit route answers 200 with a "refused" field, so the status alone does
    // not say that the edit was accepted.
    EXPECT_NE(by_song.body.find(R"("refused":null)"), std::string::npos) << by_song.body;
    // Tracks and MIDI by URL.
    auto added = token_request("POST", "/session/Fresh%20Song/tracks", R"({"name":"Pads","kind":"instrument"})");
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_NE(added.body.find(R"("name":"Pads")"), std::string::npos) << added.body;
    auto muted = token_request("POST", "/session/Fresh%20Song/track/Pads", R"({"mute":true})");
    EXPECT_NE(muted.body.find(R"("name":"Pads","mute":true)"), std::string::npos) << muted.body;
    // A clip sub-route that matches no row is an unknown endpoint, not an unknown clip.
    EXPECT_EQ(token_request("POST", "/session/Fresh%20Song/track/Pads/clip/x/delete").body,
              R"({"error":"unknown endpoint","code":"not_found"})");
    auto gone = token_request("POST", "/session/Fresh%20Song/delete", R"({"confirm":true})");
    EXPECT_EQ(gone.body, R"({"deleted":"Fresh Song"})");
    // Only the boolean true was accepted above; the number 1 is refused as a bad request. The song
    // is already gone at this point, so the check is about the body alone.
    auto refused = token_request("POST", "/session/Fresh%20Song/delete", R"({"confirm":1})");
    EXPECT_EQ(refused.status, 400);
}

// Edits the prepared song through its sub-routes, checks that refused edits change nothing on
// disk, and then reads the result back. Undo and duplicate come last, because they act on the
// state that all the earlier edits built up.
TEST_F(RoutesOverHttp, ASongMixedThroughSubRoutesAndReadBack) {
    const fs::path session = tmp.path() / "root" / "Song" / "studio" / "session.json";
    struct Edit {
        std::string sub, body;
    };
    // Song-level, track, MIDI, mix, routing, automation and insert rows, in order.
    for (const auto& e : std::vector<Edit>{
             {"tempo", R"({"action":"set_tempo","bar":3,"bpm":90})"},
             {"marker/add", R"({"name":"Chorus","bar":3})"},
             {"tracks", R"({"name":"Gtr"})"},
             {"tracks", R"({"name":"Verb","kind":"bus"})"},
             {"track/Gtr", R"({"pan":-0.25})"},
             {"track/Keys/midi/1/notes", R"({"notes":[{"pitch":67,"start_beat":0,"duration_beats":2,"velocity":80}],"length_bars":2})"},
             {"master", R"({"gain_db":-2})"},
             {"track/Gtr/routing", R"({"action":"send_add","target":"Verb","level_db":-9})"},
             {"track/Gtr/routing", R"({"action":"output","output":"Verb"})"},
             {"track/Gtr/automation", R"({"action":"set","target":"volume","points":[{"position_s":0,"value":-3},{"position_s":4,"value":0}]})"},
             {"track/Gtr/inserts/add", R"({"kind":"delay"})"},
         }) {
        auto r = token_request("POST", "/session/Song/" + e.sub, e.body);
        // Stops at the first failure, as the later rows need what the earlier ones made.
        ASSERT_EQ(r.status, 200) << e.sub << ": " << r.body;
        EXPECT_TRUE(r.body.starts_with(R"({"song":)")) << e.sub << ": " << r.body;
    }
    auto info = json::parse(token_request("GET", "/session/Song").body).value();
    // Returns a reference into the value passed in, so that value has to be a named variable that
    // outlives the use of the result.
    const auto gtr = [](const json::Value& i) -> const json::Value& {
        // Static, so the reference returned for a missing track stays valid after the call.
        static const json::Value none;
        for (const json::Value& t : i.get("tracks")->as_array())
            if (t.get("name")->as_string() == "Gtr") return t;
        return none;
    };
    ASSERT_EQ(gtr(info).get("inserts")->as_array().size(), 1u) << json::to_compact(info);
    // The engine chose the insert's id, so the test has to read it back before it can address the
    // insert.
    const std::string delay = gtr(info).get("inserts")->as_array()[0].get("id")->as_string();
    // Holds an opened object without its closing brace, {"id":"<id>", and each body below adds its
    // remaining fields and the brace.
    const std::string id = R"({"id":")" + delay + R"(")";
    // Bypass is set last because the undo further down is expected to take back exactly that edit.
    for (const auto& e : std::vector<Edit>{
             {"track/Gtr/inserts/configure-many", id + R"(,"params":{"time_ms":500,"feedback":0.5}})"},
             {"track/Gtr/inserts/bypass", id + R"(,"bypass":true})"},
         })
        ASSERT_EQ(token_request("POST", "/session/Song/" + e.sub, e.body).status, 200) << e.sub;

    // Refusals over HTTP leave session.json as it is.
    const std::string before = read_all(session);
    // The rows are an insert id that does not exist, a send to a track that is no bus, two empty
    // bodies where one is required, and an insert action with no route, which is the only 404.
    for (const auto& [sub, body, status] : std::vector<std::tuple<std::string, std::string, int>>{
             {"track/Gtr/inserts/remove", R"({"id":"delay-00000000"})", 400},
             {"track/Gtr/routing", R"({"action":"send_add","target":"Keys"})", 400},
             {"track/Gtr/instrument/param", "", 400},
             {"master", "", 400},
             {"track/Gtr/inserts/bands/tune", "{}", 404},
         }) {
        auto r = token_request("POST", "/session/Song/" + sub, body);
        EXPECT_EQ(r.status, status) << sub << ": " << r.body;
        EXPECT_EQ(r.headers["content-type"], "application/json");
    }
    // Compares the whole file text, so even a rewrite of the same data in another layout would
    // show.
    EXPECT_EQ(read_all(session), before);

    // Read back by GET.
    info = json::parse(token_request("GET", "/session/Song").body).value();
    EXPECT_EQ(info.get("master_gain_db")->number().as_double(), -2.0);
    // Numbers sent as whole come back as floating point, and the ramp that was not sent comes back
    // as false.
    EXPECT_EQ(json::to_compact(*info.get("tempo_changes")), R"([{"bar":3.0,"bpm":90.0,"ramp":false}])");
    EXPECT_EQ(info.get("markers")->as_array().at(0).get("name")->as_string(), "Chorus");
    const json::Value& g = gtr(info);
    EXPECT_EQ(g.get("output")->as_string(), "Verb");
    EXPECT_EQ(g.get("pan")->number().as_double(), -0.25);
    // The send was added without pre_fader, which reads back as false.
    EXPECT_EQ(json::to_compact(*g.get("sends")), R"([{"target":"Verb","level_db":-9.0,"pre_fader":false}])");
    EXPECT_EQ(json::to_compact(*g.get("automation")),
              R"([{"target":"volume","points":[{"position_s":0.0,"value":-3.0},{"position_s":4.0,"value":0.0}]}])");
    const json::Value& insert = g.get("inserts")->as_array().at(0);
    EXPECT_TRUE(insert.get("bypass")->as_bool());
    EXPECT_NE(json::to_compact(*insert.get("params")).find("500"), std::string::npos) << json::to_compact(insert);
    auto notes = token_request("GET", "/session/Song/track/Keys/midi/1/notes");
    // The session file started with pitch 64; 67 is the note sent to the notes route above.
    EXPECT_NE(notes.body.find(R"("pitch":67)"), std::string::npos) << notes.body;

    // Undo takes the bypass back; a duplicate carries the tracks' routing and the tempo map.
    auto undone = json::parse(token_request("POST", "/session/Song/undo").body).value();
    // The refused edits lie between the bypass and this undo, so it also shows that they left no
    // undo step behind.
    EXPECT_FALSE(gtr(undone).get("inserts")->as_array().at(0).get("bypass")->as_bool());
    auto copy = token_request("POST", "/session/Song/duplicate", R"({"new_name":"Song Copy"})");
    ASSERT_EQ(copy.status, 200) << copy.body;
    auto copied = json::parse(copy.body).value();
    EXPECT_EQ(gtr(copied).get("output")->as_string(), "Verb");
    // info was read before the undo, but the undo touched only the bypass, so its tempo map is
    // still the one to expect.
    EXPECT_EQ(json::to_compact(*copied.get("tempo_changes")), json::to_compact(*info.get("tempo_changes")));
    EXPECT_TRUE(fs::exists(tmp.path() / "root" / "Song Copy" / "studio" / "session.json"));
}

// Renders a generated tone to a file and checks length, channels and level of what was written,
// then two requests that have nothing to render.
TEST_F(RoutesOverHttp, ARenderWrittenAndReadBack) {
    const fs::path tone = tmp.path() / "tone.wav", out = tmp.path() / "out" / "render.wav";
    fs::create_directories(out.parent_path());
    // One second of a 440 Hz sine at half of full scale, mono, at 48000 Hz.
    const std::string make = std::string(CORVANE_SOX) + " -n -r 48000 -b 24 -c 1 " + tone.string() +
                             " synth 1 sine 440 vol 0.5";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    // The project travels inside the request, so no song has to be loaded. Its single clip starts
    // at position 0 with the tone.
    const std::string project = R"({"sample_rate":48000,"bpm":120,"tracks":[{"id":1,"name":"T","gain_db":0,"pan":0,)"
                                R"("mute":false,"solo":false,"clips":[{"file":")" + tone.string() + R"(","position":0}]}]})";
    auto rendered = token_request("POST", "/render",
                                  R"({"from":0,"to":24000,"file":")" + out.string() + R"(","project":)" + project + "}");
    ASSERT_EQ(rendered.status, 200) << rendered.body;
    auto answer = json::parse(rendered.body).value();
    EXPECT_EQ(answer.get("file")->as_string(), out.string());
    EXPECT_EQ(answer.get("frames")->number().as_double(), 24000.0);
    auto written = wav::read_wav_f32(out);
    ASSERT_TRUE(written) << written.error().display();
    // The output has two channels although the tone has one, so 24000 frames make 48000 samples.
    EXPECT_EQ(written->channels, 2);
    ASSERT_EQ(written->samples->size(), 2u * 24000u);
    float peak = 0;
    for (float v : *written->samples) peak = std::max(peak, std::abs(v));
    // The bound lies far below the tone's peak of 0.5, so the test does not depend on the exact
    // level a centred track gets.
    EXPECT_GT(peak, 0.1f);  // the tone, not silence

    auto refused = token_request("POST", "/render_batch", R"({"from":0,"to":100,"outputs":[],"project":)" + project + "}");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"a batch needs at least one output","code":"invalid_request"})");
    // As the end is left out, 5 to 5 holds no frame and is refused.
    auto backwards = token_request("POST", "/render", R"({"from":5,"to":5,"project":)" + project + "}");
    EXPECT_EQ(backwards.body, R"({"error":"render range must be non-empty","code":"invalid_request"})");
}

// Sends two POSTs and one GET and looks for their paths in the trace log, which lies under the
// LOCALAPPDATA folder set in SetUp.
TEST_F(RoutesOverHttp, NonGetTokenRequestsAreTraced) {
    ASSERT_EQ(token_request("POST", "/transport/play", R"({"from":0})").status, 200);
    ASSERT_EQ(token_request("POST", "/transport/stop").status, 200);
    ASSERT_EQ(token_request("GET", "/status").status, 200);
    // Read straight after the last answer, so each line has to be in the file by the time its
    // request is answered.
    const std::string trace = read_all(tmp.path() / "local" / "Corvane" / "trace.log");
    EXPECT_NE(trace.find(" engine api /transport/play "), std::string::npos) << trace;
    EXPECT_NE(trace.find(" engine api /transport/stop "), std::string::npos) << trace;
    // The GET was answered before the log was read, so a line for it would be there if one were
    // written.
    EXPECT_EQ(trace.find(" engine api /status "), std::string::npos) << trace;
}

}  // namespace
