// Malformed and absurd requests on the engine's /api routes and the stand-in
// behind it: a clear refusal, nothing changed, nothing left behind.

#include <gtest/gtest.h>

#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;

// The stand-in first, then the engine relaying its /api 404s to it, as the studio runs them.
class BadInput : public ::testing::Test {
protected:
    void SetUp() override {
        s = std::make_unique<Standin>(home);
        ASSERT_NE(s->port, 0) << s->err();
        engine = std::make_unique<Engine>(
            home, std::vector<std::string>{"CORVANE_SIDECAR_URL=http://127.0.0.1:" + std::to_string(s->port)});
        ASSERT_NE(engine->port, 0) << engine->child->err();
        // The requests below carry this token in a cookie or header; with an empty one they would
        // fail for a reason the tests are not about.
        ASSERT_FALSE(engine->token.empty());
    }
    // A browser's request to the engine's own port.
    net_testing::Reply api(std::string_view method, std::string_view target, std::string_view body = {}) {
        auto r = net_testing::exchange(engine->port,
                                       request(method, target, body, std::string(kBrowser) + cookie(engine->token)));
        // Reports a failed exchange but goes on with a default Reply, whose checks then fail in
        // the calling test.
        EXPECT_TRUE(r) << target;
        return r.value_or(net_testing::Reply{});
    }
    // The same port as api(), but with the token in a header in place of the browser's headers and
    // cookie. The tests use it for the engine's routes outside /api.
    net_testing::Reply token(std::string_view method, std::string_view target, std::string_view body = {}) {
        auto r = net_testing::exchange(engine->port,
                                       request(method, target, body, "X-Engine-Token: " + engine->token + "\r\n"));
        EXPECT_TRUE(r) << target;
        return r.value_or(net_testing::Reply{});
    }
    // Wraps e, an edit already written as JSON, with the song it applies to. Both are pasted in
    // without escaping. To create another song, pass its name as song too, since the default is
    // Lab.
    net_testing::Reply edit(std::string_view e, std::string_view song = "Lab") {
        return api("POST", "/api/session/edit",
                   R"({"song":")" + std::string(song) + R"(","edit":)" + std::string(e) + "}");
    }
    // The edit route answers 200 for a refused edit as well, so the status alone proves nothing
    // and the body must be free of a refused object. The ASSERT ends only this function, not the
    // test that called it.
    void ok(const net_testing::Reply& r) {
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body.find(R"("refused":{)"), std::string::npos) << r.body;
    }
    // Lab: an audio track G with one clip, then the tracks K and L added and L undone.
    void lab() {
        ok(edit(R"({"family":"song","op":"create","name":"Lab","bpm":120,"sample_rate":48000})"));
        ASSERT_NO_FATAL_FAILURE(set_tracks(home.root / "Lab" / "studio", R"([{"name":"G","kind":"audio","channels":1,
            "input":1,"takes":[{"file":"takes/g.wav","start_bar":1}],
            "clips":[{"take":0,"position_s":0,"start_s":0,"duration_s":2,"gain_db":0,"name":""}]}])"));
        // One edit for each track, so that a single undo takes back L and leaves K.
        for (std::string_view t : {"K", "L"})
            ok(edit(R"({"family":"tracks","op":"add","name":")" + std::string(t) +
                    R"(","kind":"instrument","channels":1,"input":null})"));
        // Leaves the session with a step to redo, which the redo with an empty body relies on.
        ok(edit(R"({"family":"history","direction":"undo"})"));
    }
    // The stored session as text. Comparing it before and after a request shows even a change that
    // the reply does not mention.
    std::string session() const { return testing_support::read_all(home.root / "Lab" / "studio" / "session.json"); }

    Home home;
    std::unique_ptr<Standin> s;
    std::unique_ptr<Engine> engine;
};

// Sends broken bodies to routes that would otherwise work, and compares the stored session after
// each one.
TEST_F(BadInput, ABodyThatIsNotJsonIsRefusedAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(lab());
    const std::string before = session();
    // The bodies are plain words, an object cut short, or nothing. Clip 1 of G exists and Lab has
    // steps to undo and redo, so a handler that ignored the bad body and went ahead would show up
    // as a changed session.
    struct Case {
        std::string target, body;
    } cases[] = {
        {"/api/session/Lab/track/G/clip/1/delete", "garbage"},
        {"/api/session/Lab/undo", "not json at all"},
        {"/api/session/Lab/redo", "%%%"},
        {"/api/session/Lab/tracks", R"({"name":"Bass",)"},
        {"/api/session/Lab/tracks", ""},
        {"/api/session/Lab/track/G/clip/1/delete", ""},
    };
    for (const auto& c : cases) {
        auto r = api("POST", c.target, c.body);
        EXPECT_EQ(r.status, 400) << c.target << " " << c.body << " " << r.body;
        EXPECT_NE(r.body.find(R"("code":"invalid_json")"), std::string::npos) << c.target << " " << r.body;
        EXPECT_EQ(r.body.find("invalid type"), std::string::npos) << c.target << " " << r.body;
        // Checked inside the loop, so that a change is tied to the request that caused it.
        EXPECT_EQ(session(), before) << c.target << " " << c.body;
    }
    // A route that reads no key takes an empty body.
    auto redone = api("POST", "/api/session/Lab/redo", "");
    EXPECT_EQ(redone.status, 200) << redone.body;
    // The redo brings L back, so this time the stored session has to differ.
    EXPECT_NE(session(), before);
}

TEST_F(BadInput, AnUnknownSongIsOneRefusalNamingItAndLeavesNothing) {
    ASSERT_NO_FATAL_FAILURE(lab());
    // Routes with the song in their path answer 404. /api/session/edit answers 200 and puts the
    // refusal in the body, hence a status for each case.
    struct Case {
        std::string method, target, body;
        std::uint16_t status;
    } cases[] = {
        {"POST", "/api/session/Ghost/track/G/clip/1/delete", "{}", 404},
        {"POST", "/api/session/Ghost/undo", "", 404},
        {"POST", "/api/session/Ghost/tracks", R"({"name":"Bass"})", 404},
        {"GET", "/api/session/Ghost", "", 404},
        {"GET", "/api/session/Ghost/track/K/midi/1/drum", "", 404},
        {"POST", "/api/session/edit",
         R"({"song":"Ghost","edit":{"family":"tracks","op":"add","name":"B","kind":"audio","channels":1,"input":null}})",
         200},
        {"POST", "/api/session/edit", R"({"song":"Ghost","edit":{"family":"read","what":"info"}})", 200},
        {"POST", "/api/session/edit", R"({"song":"Ghost","edit":{"family":"song","op":"delete","name":"Ghost","index":"","root":""}})", 200},
    };
    // The reply must hold the key and the song's name, but not the path of the root folder. The
    // folder check shows that asking for a song, or trying to edit or delete it, does not create
    // it.
    auto refused_by_name = [&](const net_testing::Reply& r, const std::string& target, std::uint16_t status) {
        EXPECT_EQ(r.status, status) << target << " " << r.body;
        EXPECT_NE(r.body.find("session.song_unknown"), std::string::npos) << target << " " << r.body;
        EXPECT_NE(r.body.find(R"("song":"Ghost")"), std::string::npos) << target << " " << r.body;
        EXPECT_EQ(r.body.find(home.root.string()), std::string::npos) << target << " " << r.body;
        EXPECT_FALSE(fs::exists(home.root / "Ghost")) << target;
    };
    for (const auto& c : cases) refused_by_name(api(c.method, c.target, c.body), c.target, c.status);
    // The engine's by-song transport routes, and the stand-in's own song routes.
    struct Road {
        bool standin;
        std::string method, target, body;
    } roads[] = {
        {false, "POST", "/transport/prepare_by_song", R"({"song":"Ghost"})"},
        {false, "POST", "/transport/pass_by_song", R"({"song":"Ghost"})"},
        {false, "POST", "/transport/export_by_song", R"({"song":"Ghost"})"},
        {false, "POST", "/transport/batch_by_song", R"({"song":"Ghost"})"},
        {true, "GET", "/api/session/Ghost/inserts/live", ""},
        {true, "GET", "/api/session/Ghost/track/G/inserts", ""},
        {true, "GET", "/api/session/Ghost/peaks", ""},
    };
    for (const auto& c : roads) {
        auto r = c.standin ? s->ask(request(c.method, c.target, c.body, std::string(kBrowser) + cookie(engine->token)))
                           : token(c.method, c.target, c.body);
        // Unlike the edit route above, these answer 404 throughout.
        refused_by_name(r, c.target, 404);
    }
}

// Tries each bad creation in three ways, two of them by the edit route, and looks for the song's
// folder after each. The rates at the end show that the check does not refuse good values.
TEST_F(BadInput, ARefusedCreationLeavesNoFolderAndRatesAreThoseOfTheSettings) {
    // Huge and Fast have a good rate, Slow and Odd a good tempo, so just one field can be the
    // cause of each refusal. values is pasted into the JSON as text, which lets 1e308 arrive as a
    // number.
    struct Case {
        std::string name, values, key;
    } cases[] = {
        {"Huge", R"("bpm":1e308,"sample_rate":48000)", "session.bpm_out_of_range"},
        {"Fast", R"("bpm":500,"sample_rate":48000)", "session.bpm_out_of_range"},
        {"Slow", R"("bpm":120,"sample_rate":7)", "session.sample_rate_unsupported"},
        {"Odd", R"("bpm":120,"sample_rate":32000)", "session.sample_rate_unsupported"},
    };
    for (const auto& c : cases) {
        const std::string create =
            R"({"family":"song","op":"create","name":")" + c.name + R"(",)" + c.values + "}";
        for (auto r : {edit(create, c.name), s->ask(request("POST", "/api/session/edit",
                                                            R"({"song":")" + c.name + R"(","edit":)" + create + "}",
                                                            std::string(kBrowser) + cookie(engine->token)))}) {
            EXPECT_NE(r.body.find(R"("key":")" + c.key + "\""), std::string::npos) << c.name << " " << r.body;
            EXPECT_FALSE(fs::exists(home.root / c.name)) << c.name;
        }
        // Creating by /api/sessions answers 400 with the key as its code, where the edit route has
        // it under key.
        auto posted = api("POST", "/api/sessions", R"({"song":")" + c.name + R"(",)" + c.values + "}");
        EXPECT_EQ(posted.status, 400) << posted.body;
        EXPECT_NE(posted.body.find(R"("code":")" + c.key + "\""), std::string::npos) << c.name << " " << posted.body;
        EXPECT_FALSE(fs::exists(home.root / c.name)) << c.name;
    }
    // Each rate gets a song of its own, from R22050 to R96000, so that no creation meets a name
    // already taken.
    for (std::string_view rate : {"22050", "44100", "48000", "96000"}) {
        const std::string name = "R" + std::string(rate);
        ok(edit(R"({"family":"song","op":"create","name":")" + name + R"(","bpm":120,"sample_rate":)" +
                    std::string(rate) + "}",
                name));
    }
}

// Covers a song whose stored rate is bad although creation would have refused it: the engine has
// to check again when it prepares the song.
TEST_F(BadInput, TheEngineRunsOnlyAtTheRatesOfASong) {
    ASSERT_NO_FATAL_FAILURE(lab());
    // Created with a good rate, because a bad one would be refused here; the loop below then
    // changes the rate in the file itself.
    ok(edit(R"({"family":"song","op":"create","name":"Odd","bpm":120,"sample_rate":48000})", "Odd"));
    const fs::path odd = home.root / "Odd" / "studio" / "session.json";
    // Cuts the rate out of the status text, up to the next comma or brace:
    // {"sample_rate":48000,"x":1} gives "sample_rate":48000. Without that member the whole body is
    // returned, so a failed comparison prints it.
    auto rate_now = [&] {
        const std::string body = token("GET", "/status").body;
        const auto at = body.find(R"("sample_rate":)");
        return at == std::string::npos ? body : body.substr(at, body.find_first_of(",}", at) - at);
    };
    const std::string rate_before = rate_now();
    for (std::string_view rate : {"7", "32000"}) {
        auto doc = json::parse(testing_support::read_all(odd));
        ASSERT_TRUE(doc);
        // The session file keeps the rate under sr. Parsing the text first stores it as a number
        // and not as a string.
        doc->as_object().set("sr", *json::parse(rate));
        testing_support::write_text(odd, json::to_compact(*doc));
        auto r = token("POST", "/transport/prepare_by_song", R"({"song":"Odd"})");
        EXPECT_EQ(r.status, 400) << rate << " " << r.body;
        EXPECT_NE(r.body.find(R"("code":"session.sample_rate_unsupported")"), std::string::npos) << r.body;
        // A refused prepare must not have switched the engine to the song's rate on the way.
        EXPECT_EQ(rate_now(), rate_before) << rate;
    }
    // Through the stand-in, as the studio page creates a song: the tempo range holds.
    for (std::string_view bpm : {"500", "19", "1e308"}) {
        // 19 lies below the range and 500 above it, while the rate of 48000 is a good one, so only
        // the tempo can be refused.
        auto r = s->ask(request("POST", "/api/sessions", R"({"song":"Quick","sample_rate":48000,"bpm":)" + std::string(bpm) + "}",
                                std::string(kBrowser) + cookie(engine->token)));
        EXPECT_NE(r.body.find("session.bpm_out_of_range"), std::string::npos) << bpm << " " << r.body;
        EXPECT_FALSE(fs::exists(home.root / "Quick")) << bpm;
    }
}

TEST_F(BadInput, AnEngineNotFoundComesThroughTheRelayAsTheEngineGaveIt) {
    ASSERT_NO_FATAL_FAILURE(lab());
    // Track K exists but has no clip 5, so this 404 comes from a route that was found and speaks
    // of the clip, not of the path.
    auto mine = token("GET", "/session/Lab/track/K/midi/5/notes");
    ASSERT_EQ(mine.status, 404) << mine.body;
    ASSERT_NE(mine.body.find("unknown clip"), std::string::npos) << mine.body;
    for (auto r : {api("GET", "/api/session/Lab/track/K/midi/5/notes"),
                   s->ask(request("GET", "/api/session/Lab/track/K/midi/5/notes", {},
                                  std::string(kBrowser) + cookie(engine->token)))}) {
        EXPECT_EQ(r.status, 404) << r.body;
        // The bodies are compared whole: a general "unknown endpoint" put in place of the engine's
        // own message would have the same status.
        EXPECT_EQ(r.body, mine.body);
    }
    // The counterpart: a path that no route matches does get the general message.
    auto unknown = api("GET", "/api/session/Lab/nowhere/at/all");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_NE(unknown.body.find("unknown endpoint"), std::string::npos) << unknown.body;
}

TEST_F(BadInput, SubRouteRefusalsKeepTheirParams) {
    ASSERT_NO_FATAL_FAILURE(lab());
    // Gives K an empty clip of one bar as its clip 1. The quantize request below then names a clip
    // that exists, and only the grid of 1/5 is left to refuse.
    ok(edit(R"({"family":"midi","op":"create","track":"K","position_bar":1,"length_bars":1,"name":"","notes":[]})"));
    auto r = api("POST", "/api/session/Lab/midi/clips/quantize", R"({"clips":[{"track":"K","n":1}],"grid":"1/5"})");
    EXPECT_EQ(r.status, 400) << r.body;
    auto v = json::parse(r.body);
    ASSERT_TRUE(v && v->is_object()) << r.body;
    // get returns a pointer that is null for a missing key, so each member is checked before it is
    // read.
    ASSERT_TRUE(v->get("code") && v->get("code")->is_string()) << r.body;
    EXPECT_EQ(v->get("code")->as_string(), "midi.quantize_grid");
    const json::Value* params = v->get("params");
    ASSERT_TRUE(params && params->get("grids")) << r.body;
    const json::Value* error = v->get("error");
    ASSERT_TRUE(error && error->is_string()) << r.body;
    // The request says 1/5 and nothing of 1/16, so finding 1/16 shows that the message spells out
    // grids to choose from.
    EXPECT_NE(error->as_string().find("1/16"), std::string::npos) << r.body;
}

TEST_F(BadInput, InputChannelsReadAsTheirTexts) {
    // The messages show how the text is read. "+5" and "3+" have an empty half, and that empty
    // name leaves the two spaces before (1-16). In "1 + x" the halves are trimmed, so x is named
    // alone. The word stereo counts only in lower case. The bytes around 17 are the spaces U+00A0
    // and U+3000, which are trimmed too. The literal is split after \xa0 because a hex escape
    // would otherwise take in the digits that follow.
    struct Case {
        std::string channels, message;
    } cases[] = {
        {"3+3", "a stereo pair needs two inputs, got 3+3"},
        {"+5", "unknown input  (1-16)"},
        {"3+", "unknown input  (1-16)"},
        {"1 + x", "unknown input  x (1-16)"},
        {"Stereo", "unknown input Stereo (1-16)"},
        {"\xc2\xa0" "17\xe3\x80\x80", "unknown input 17 (1-16)"},
        {"-1", "unknown input -1 (1-16)"},
    };
    for (const auto& c : cases) {
        auto r = token("POST", "/input/meter", R"({"channels":")" + c.channels + R"("})");
        EXPECT_EQ(r.status, 400) << c.channels << " " << r.body;
        EXPECT_NE(r.body.find(R"("error":")" + c.message + "\""), std::string::npos) << c.channels << " " << r.body;
    }
    // Read as inputs, then refused only because this engine has no card.
    for (std::string_view readable : {"1++2", "\xe2\x80\x83" "2+1\xc2\x85", " stereo "}) {
        // The status is not checked, only that neither message about reading the text appears.
        // U+2003 and U+0085 count as spaces here, and "2+1" shows that a pair need not be in
        // rising order.
        auto r = token("POST", "/input/meter", R"({"channels":")" + std::string(readable) + R"("})");
        EXPECT_EQ(r.body.find("unknown input"), std::string::npos) << readable << " " << r.body;
        EXPECT_EQ(r.body.find("stereo pair"), std::string::npos) << readable << " " << r.body;
    }
}

TEST_F(BadInput, TheDrumReadListsOnlyTheDrumChannel) {
    ASSERT_NO_FATAL_FAILURE(lab());
    // Channels count from 0, so 9 is the one General MIDI calls channel 10, its drum channel. The
    // note with pitch 36 is on channel 0 and must not be taken for a drum, though 36 is a kick
    // there.
    ok(edit(R"({"family":"midi","op":"create","track":"K","position_bar":1,"length_bars":1,"name":"","notes":[
        {"start_beat":0,"duration_beats":0.1,"pitch":36,"velocity":100,"channel":0},
        {"start_beat":0.5,"duration_beats":0.1,"pitch":38,"velocity":90,"channel":9}]})"));
    auto r = api("GET", "/api/session/Lab/track/K/midi/1/drum?steps_per_beat=4");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    ASSERT_TRUE(v && v->get("cells") && v->get("cells")->is_array()) << r.body;
    // Beat 0.5 at 4 steps per beat is step 2. The kick at beat 0 would be step 0 and is absent
    // because of its channel.
    EXPECT_EQ(json::to_compact(*v->get("cells")), R"([{"sound":"snare","step":2,"velocity":90}])");
    // The drum edit leaves the channel 0 kick alone.
    auto cleared = api("POST", "/api/session/Lab/track/K/midi/1/drums", R"({"sound":"kick","step":0,"velocity":0})");
    // Velocity 0 clears a cell. The request aims at kick, step 0, just where the pitch 36 note
    // starts, so an edit that overlooked the channel would remove it.
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    auto notes = api("GET", "/api/session/Lab/track/K/midi/1/notes");
    EXPECT_NE(notes.body.find(R"("pitch":36)"), std::string::npos) << notes.body;
}

// Adds a real insert first, since an automation target names an insert by id, then tries a wrong
// insert, a wrong parameter and a right pair.
TEST_F(BadInput, AutomationNamesAnInsertOfTheTrackAndKeepsItsParameterRange) {
    ASSERT_NO_FATAL_FAILURE(lab());
    auto added = api("POST", "/api/session/Lab/track/G/inserts/add", R"({"kind":"compressor"})");
    ASSERT_EQ(added.status, 200) << added.body;
    auto doc = json::parse(session());
    ASSERT_TRUE(doc) << session();
    const json::Value& g = doc->get("tracks")->as_array()[0];
    ASSERT_TRUE(g.get("inserts") && g.get("inserts")->is_array() && !g.get("inserts")->as_array().empty()) << session();
    // The id is given when the insert is added, so it is read back from the stored session. The
    // ASSERT above makes sure that there is a first insert to read.
    const std::string id = g.get("inserts")->as_array()[0].get("id")->as_string();
    // A target is written insert:id:parameter. The first case fails on the id, the second has a
    // good id and fails on the parameter, and the third has both right.
    struct Case {
        std::string target;
        std::uint16_t status;
    } cases[] = {
        {"insert:nowhere:threshold", 400},
        {"insert:" + id + ":no_such_param", 400},
        {"insert:" + id + ":threshold", 200},
    };
    for (const auto& c : cases) {
        // The three cases send the same extreme value, so the two refusals can only come from the
        // target. The value itself is not refused but clamped.
        auto r = api("POST", "/api/session/Lab/track/G/automation",
                     R"({"action":"set","target":")" + c.target + R"(","points":[{"position_s":0,"value":-1e12}]})");
        EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
        if (c.status == 400) EXPECT_NE(r.body.find("automation.target_invalid"), std::string::npos) << r.body;
    }
    // Stored as the insert's own configuration clamps it.
    auto after = json::parse(session());
    ASSERT_TRUE(after);
    const json::Value* lanes = after->get("tracks")->as_array()[0].get("automation");
    // Exactly one lane: the two refused targets left none behind.
    ASSERT_TRUE(lanes && lanes->is_array() && lanes->as_array().size() == 1) << session();
    // The -1e12 that was sent is stored as -60.0, the lower end of the threshold. The check reads
    // the session file and not the reply, because the file is what gets loaded again.
    EXPECT_EQ(json::to_compact(*lanes->as_array()[0].get("points")), R"([{"position_s":0.0,"value":-60.0}])");
}

// Runs two tables against one unchanged session. Those in others are checked for a 400 with a
// given code, those in cases for the field and its upper limit.
TEST_F(BadInput, AbsurdNumbersAreRefusedNamingTheFieldAndItsRange) {
    ASSERT_NO_FATAL_FAILURE(lab());
    const std::string before = session();
    // 1e300 and 1e308 still fit in a double, so they get past the JSON reader and have to be
    // stopped by the range of their field. No status is kept here, since the last case goes
    // through the edit route, which answers 200 for a refusal.
    struct Case {
        std::string target, body, field;
    } cases[] = {
        {"/api/session/Lab/tempo", R"({"action":"set_tempo","bar":1e300,"bpm":100})", "bar"},
        {"/api/session/Lab/track/G", R"({"gain_db":1e308})", "gain_db"},
        {"/api/session/Lab/track/G/clip/1/move", R"({"position_bar":1e300})", "position_bar"},
        {"/api/session/Lab/clips/move", R"({"clips":[{"track":"G","n":1}],"delta_bars":1e300})", "delta_bars"},
        {"/api/session/Lab/track/G", R"({"gain_db":-1e308})", "gain_db"},
        {"/api/session/edit",
         R"({"song":"Lab","edit":{"family":"clips","op":"normalize","track":"G","clips":[1],"target_lufs":1e308}})",
         "target_lufs"},
    };
    // Refused by their own key where there is one, else invalid_request naming the field.
    const std::string others[][4] = {
        {"/transport/export_by_song", R"({"song":"Lab","lufs":1e6})", "invalid_request", R"("field":"lufs")"},
        {"/transport/export_by_song", R"({"song":"Lab","lufs":-1e6})", "invalid_request", R"("field":"lufs")"},
        {"/transport/pass_by_song", R"({"song":"Lab","start_bar":-7})", "invalid_request", R"("field":"start_bar")"},
        {"/transport/pass_by_song", R"({"song":"Lab","start_bar":1e300})", "invalid_request", R"("field":"start_bar")"},
        {"/transport/pass_by_song", R"({"song":"Lab","end_bar":1e300})", "invalid_request", R"("field":"end_bar")"},
        {"/api/session/Lab/tempo", R"({"action":"set_tempo","bar":5,"bpm":1e308})", "session.bpm_out_of_range",
         R"("bpm":1e308)"},
        {"/api/session/Lab/tempo", R"({"action":"set_tempo","bar":5,"bpm":0.5})", "session.bpm_out_of_range",
         R"("bpm":0.5)"},
        // The reader refuses a number too large for a double: no infinity gets in.
        {"/api/session/Lab/track/G", R"({"gain_db":1e999})", "invalid_json", "out of range"},
    };
    // The four columns are the target, the body, the expected code and a piece of text the reply
    // must contain. Targets under /api are sent as the browser does, the others with the token.
    for (const auto& [target, body, code, needle] : others) {
        auto r = target.starts_with("/api") ? api("POST", target, body) : token("POST", target, body);
        EXPECT_EQ(r.status, 400) << target << " " << body << " " << r.body;
        EXPECT_NE(r.body.find(R"("code":")" + code + "\""), std::string::npos) << body << " " << r.body;
        EXPECT_NE(r.body.find(needle), std::string::npos) << body << " " << r.body;
        // Not even an empty exports folder may appear: the loudness has to be checked before
        // anything is made on disk.
        EXPECT_FALSE(fs::exists(home.root / "Lab" / "exports")) << body;
        EXPECT_EQ(session(), before) << body;
    }
    // Three of the requests above asked for a pass. Had one been accepted, with its bar pulled
    // into range for instance, the transport would no longer be stopped.
    auto playing = token("GET", "/transport/state");
    EXPECT_NE(playing.body.find(R"("mode":"stopped")"), std::string::npos) << playing.body;
    for (const auto& c : cases) {
        auto r = api("POST", c.target, c.body);
        EXPECT_NE(r.body.find("invalid_request"), std::string::npos) << c.target << " " << r.body;
        EXPECT_NE(r.body.find(R"("field":")" + c.field + "\""), std::string::npos) << c.target << " " << r.body;
        // The reply has to state the limit and not just the field, so that a caller can tell which
        // values would do. This holds for -1e308 as well, though it fails at the lower end.
        EXPECT_NE(r.body.find(R"("max":)"), std::string::npos) << c.target << " " << r.body;
        EXPECT_EQ(session(), before) << c.target << " " << c.body;
    }
}

}  // namespace
