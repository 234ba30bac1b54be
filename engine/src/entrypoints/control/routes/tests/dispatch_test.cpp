// The dispatcher in-process on a real engine service (NullBackend) and a
// studio root in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "adapters/wav.hpp"
#include "application/recorder/input_channels.hpp"
#include "application/service/engine_service.hpp"
#include "entrypoints/control/routes/dispatcher.hpp"
#include "entrypoints/control/routes/session_requests.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "entrypoints/control/routes/tests/routes_fixture.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::write_text;

// Several expectations are derived from this text. Clip 1 holds one note of pitch 40, clip 2 has
// no "notes" key and must read back as an empty list, and clip 3 does not exist. The 120 BPM is
// the value an undo returns to, and Bass holds no audio clip, so deleting its clip 1 is refused.
constexpr std::string_view kSession = R"({"bpm":120,"sample_rate":48000,"time_signature":"4/4","tracks":[
  {"name":"Bass","kind":"instrument","midi_clips":[
    {"start_bar":1,"length_bars":1,"notes":[{"pitch":40,"start":0,"length":1,"velocity":100}]},
    {"start_bar":2,"length_bars":1}]}]})";

// Each test gets its own fixture object, so edits to a song in one test do not reach the next.
// Within a test the engine and the folder are shared by all its requests, and the order of calls
// matters: a play, an edit or a refused create is still in effect for the calls below it.
class Dispatch : public routes_test::EngineAndRoot {
protected:
    void SetUp() override {
        EngineAndRoot::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone. Without this check
        // the lines below would go on with an engine or a root that was never set up.
        if (HasFatalFailure()) return;
        fs::create_directories(root);
        // The second name holds a space, so a request for it has to be written as My%20Song and
        // shows whether the route decodes the segment before it looks for the folder.
        for (std::string song : {"S", "My Song"}) {
            fs::create_directories(studio(song));
            write_text(studio(song) / "session.json", std::string(kSession));
        }
    }


    // Status and body as plain values, so a result and an error of the dispatcher are compared in
    // the same way.
    struct Answer {
        int status = 0;
        std::string body;
    };
    // Sends one request through routes::dispatch without a socket. The target is cut at its first
    // '?' and is not percent-decoded here, so the dispatcher gets the bytes as written in the
    // test. With with_root false it gets no studio root at all, which is how the
    // engine.root_missing answers are reached.
    Answer call(std::string_view method, std::string_view target, std::string_view body = {},
                bool with_root = true) {
        std::string_view path = target.substr(0, target.find('?'));
        // The path is shorter than the target exactly when a '?' was found, and the + 1 steps over
        // it: "/status?x=1" gives "/status" and "x=1". Without the size check, "/status" would ask
        // for substr(8) of a 7 character view, which throws std::out_of_range.
        std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};
        std::optional<fs::path> r = with_root ? std::optional<fs::path>(root) : std::nullopt;
        auto text = control::answer_text(routes::dispatch(method, path, query, body, services, r));
        return {text.status, text.body};
    }
    // Builds the expected error body by parsing it and writing it again, so it has the spacing and
    // escapes of the writer that bodies are compared against. Both arguments are pasted into the
    // JSON text unescaped, so they must hold no quote or backslash.
    static std::string error(std::string_view message, std::string_view code) {
        return json::to_compact(json::parse(R"({"error":")" + std::string(message) + R"(","code":")" +
                                            std::string(code) + R"("})")
                                    .value());
    }

};

// One request with the answer it must get. It is shared by the table of general rules and by the
// table of refused renders.
struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // the whole body; empty: not compared
};

// The rows run in order on one engine with no project loaded and no take running. That is why a
// well-formed /record/stop is answered 409 and why every track number in the table ends as an
// unknown track.
TEST_F(Dispatch, MethodPathAndBodyRules) {
    const std::string unknown = error("unknown endpoint", "not_found");
    // The refusal carries the word OTHER, not the method that was sent: HEAD, PUT and a lower-case
    // get all expect this same body.
    const std::string other = error("OTHER", "method_not_allowed");
    // The wording is taken from the parser itself, so a rephrased message there does not break the
    // rows that expect it. What is pinned is that the route passes the parser's message on
    // unchanged.
    const std::string bad_channels = routes::parse_input_channels("17").error();
    // The method is judged before the path, so PUT /nowhere is 405 and not 404, while a GET path
    // sent as POST is 404. Paths match exactly, by case and trailing slash, and %2F does not act
    // as a slash. 4294967296 is 2^32, one more than an unsigned 32-bit number holds, and is
    // answered like "x" or an empty segment. With since given twice, a bad second value is enough
    // for the refusal.
    const std::vector<Case> cases{
        {"HEAD", "/status", "", 405, other},
        {"PUT", "/nowhere", "", 405, other},
        {"get", "/status", "", 405, other},
        {"POST", "/status", "", 404, unknown},
        {"GET", "/transport/play", "", 404, unknown},
        {"GET", "/status/", "", 404, unknown},
        {"GET", "/Status", "", 404, unknown},
        {"GET", "", "", 404, unknown},
        {"GET", "/transport%2Fstate", "", 404, unknown},
        {"POST", "/transport/stop", "not json at all", 200, "{}"},
        {"POST", "/transport/play", R"({"from":"x"})", 400, ""},
        {"POST", "/transport/play", "", 400, ""},
        {"POST", "/master/gain", "{}", 400, ""},
        {"POST", "/master/gain", "null", 400, ""},
        {"POST", "/master/gain", R"({"gain_db":-6})", 200, "{}"},
        {"POST", "/latency", R"({"frames":-1})", 400, error("negative latency", "invalid_request")},
        {"POST", "/latency", R"({"frames":0})", 200, "{}"},
        {"POST", "/audition/resume", "", 400, ""},
        {"POST", "/record/start", R"({"channels":"0"})", 400, ""},
        {"POST", "/input/meter", R"({"channels":"17"})", 400, error(bad_channels, "invalid_request")},
        {"POST", "/record/stop", R"({"folder":"x"})", 409, error("no take is being recorded", "not_recording")},
        {"POST", "/peaks", R"({"pps":0,"items":[]})", 400, error("pps must be in ]0, 2000]", "invalid_request")},
        {"POST", "/peaks", R"({"pps":10,"items":[]})", 200, R"({"pps":10.0,"items":[]})"},
        {"GET", "/record/preview?since=-1", "", 400, error("since must be u32", "invalid_request")},
        {"GET", "/record/preview?from_frame=x", "", 400, error("from_frame must be i64", "invalid_request")},
        {"GET", "/record/preview?since=5&since=x", "", 400, error("since must be u32", "invalid_request")},
        {"GET", "/record/preview?channels=17", "", 400, error(bad_channels, "invalid_request")},
        {"GET", "/track/inserts", "", 404, error("unknown track", "not_found")},
        {"GET", "/track/4294967296/inserts", "", 404, error("unknown track", "not_found")},
        {"GET", "/track/-1/inserts", "", 404, error("unknown track", "not_found")},
        {"GET", "/track//inserts", "", 404, error("unknown track", "not_found")},
        {"GET", "/track/3/insert//editor", "", 404, error("unknown insert", "not_found")},
        {"GET", "/track/3/insert/a/b/live", "", 404, error("unknown insert", "not_found")},
        {"GET", "/track/x/insert/a/live", "", 404, error("unknown track", "not_found")},
        {"GET", "/track/3/live", "", 404, unknown},
        {"GET", "/track/3/other", "", 404, unknown},
        {"POST", "/line/analyse", "{}", 400, ""},
        {"POST", "/record/stop_batch", R"({"folder":"f","outputs":["1","x"]})", 400,
         error(routes::parse_input_channels("x").error(), "invalid_request")},
        {"POST", "/record/stop_batch", R"({"folder":"f","outputs":["1+2"]})", 409,
         error("no take is being recorded", "not_recording")},
        {"POST", "/record/passage_batch", R"({"outputs":[]})", 400, ""},
        {"POST", "/render_track", "{}", 400, ""},
        {"GET", "/render/job/", "", 404, error("unknown render job", "not_found")},
        {"GET", "/render/job/abc", "", 404, error("unknown render job", "not_found")},
        {"POST", "/render/job/abc/cancel", "", 404, error("unknown render job", "not_found")},
        {"POST", "/render/job//cancel", "", 404, error("unknown render job", "not_found")},
        {"POST", "/render/job/abc", "", 404, unknown},
        {"GET", "/render/job/abc/cancel", "", 404, error("unknown render job", "not_found")},
    };
    for (const auto& c : cases) {
        auto a = call(c.method, c.target, c.body);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << a.body;
        if (!c.answer.empty()) { EXPECT_EQ(a.body, c.answer) << c.method << " " << c.target; }
        // Rows that leave the body open still have to show a code, so a 400 without the error
        // shape does not pass unnoticed.
        if (a.status == 400 && c.answer.empty()) { EXPECT_NE(a.body.find(R"("code":)"), std::string::npos); }
    }
    // The wording is free, but the error must name the field that is missing so that a client can
    // tell what to send.
    EXPECT_NE(call("POST", "/master/gain", "{}").body.find("gain_db"), std::string::npos);
    // An array that is never closed is a syntax error and has a code of its own, apart from a body
    // that parses but lacks a field.
    EXPECT_NE(call("POST", "/transport/play", "[").body.find(R"("code":"invalid_json")"), std::string::npos);
}

TEST_F(Dispatch, TrackNumbersReadAsTheServiceSeesThem) {
    // No project is loaded: every valid number reaches the service, which knows no track.
    const auto seven = call("GET", "/track/7/inserts");
    EXPECT_EQ(seven.status, 404);
    // Leading zeros, a plus sign and a doubled slash after the number all lead to track 7. The
    // whole body is compared with the plain form, so a refusal by the route itself, with other
    // words, would show.
    for (std::string t : {"/track/007/inserts", "/track/+7/inserts", "/track/7//inserts"})
        EXPECT_EQ(call("GET", t).body, seven.body) << t;
    // The same absent track is answered differently by each resource: its instrument is 404, the
    // editor state of the instrument or of an insert is 200, and the live values of an insert are
    // 400. A client relies on these differences, so keep them apart when the routes are changed.
    const auto instrument = call("GET", "/track/7/instrument");
    EXPECT_EQ(instrument.status, 404) << instrument.body;
    const auto editor = call("GET", "/track/7/instrument/editor");
    EXPECT_EQ(editor.status, 200) << editor.body;
    const auto insert_editor = call("GET", "/track/7/insert/abc/editor");
    EXPECT_EQ(insert_editor.status, 200) << insert_editor.body;
    const auto live = call("GET", "/track/7/insert/abc/live");
    EXPECT_EQ(live.status, 400) << live.body;
}

TEST_F(Dispatch, ReadsAndCommandsOnTheEngine) {
    // The values depend on the running engine, so just the status and the outer shape are checked.
    // The last target also shows that a number with a leading plus is accepted for since, where
    // "-1" and "x" are refused.
    for (std::string target : {"/status", "/status?x=1", "/transport", "/transport/state", "/metrics",
                               "/mix/meters", "/transport/voice_state", "/record/preview?since=+5&channels=2"}) {
        auto a = call("GET", target);
        EXPECT_EQ(a.status, 200) << target << " " << a.body;
        EXPECT_EQ(a.body.front(), '{') << target;
    }
    // These two answer a bare array, not an object, hence the other opening bracket.
    for (std::string target : {"/hardware/inputs", "/hardware/devices"}) {
        auto a = call("GET", target);
        EXPECT_EQ(a.status, 200) << target;
        EXPECT_EQ(a.body.front(), '[') << target;
    }
    auto buffer = json::parse(call("GET", "/hardware/buffer").body).value();
    EXPECT_EQ(buffer.get("current")->number().as_double(), 256.0);  // the null engine's 256 frames
    auto devices = call("GET", "/devices");
    EXPECT_EQ(devices.status, 200);
    EXPECT_EQ(devices.body.front(), '[');
    EXPECT_EQ(call("GET", "/project/held").status, 200);
    EXPECT_EQ(call("GET", "/transport/finished").status, 200);

    auto play = call("POST", "/transport/play", R"({"from":0})");
    ASSERT_EQ(play.status, 200) << play.body;
    auto pass = json::parse(play.body).value();
    // The size check pins pass_id as the sole key; a field added to the answer fails here. The
    // next check is fatal because the pointer is dereferenced right after it.
    ASSERT_EQ(pass.as_object().size(), 1u);
    ASSERT_NE(pass.get("pass_id"), nullptr);
    EXPECT_TRUE(pass.get("pass_id")->is_integer());
    EXPECT_EQ(call("POST", "/transport/locate", R"({"frame":48000})").body, "{}");
    EXPECT_EQ(call("POST", "/transport/stop", "").body, "{}");

    // The frames are out of order on purpose: the answer must keep the order of the request and
    // not sort. At 48 kHz a 2 s bar is 96000 frames, so the bar is 1 + frame / 96000, which gives
    // 1, 2 and 1.5 for 0, 96000 and 48000.
    auto bars = json::parse(call("POST", "/tempo/bars", R"({"frames":[0,96000,48000]})").body).value();
    ASSERT_TRUE(bars.is_array());
    ASSERT_EQ(bars.as_array().size(), 3u);
    EXPECT_DOUBLE_EQ(bars.as_array()[0].number().as_double(), 1.0);
    EXPECT_DOUBLE_EQ(bars.as_array()[1].number().as_double(), 2.0);  // 120 BPM, 4/4: one bar is 2 s
    EXPECT_DOUBLE_EQ(bars.as_array()[2].number().as_double(), 1.5);

    auto project = call("POST", "/project", json::to_compact(json::to_value(service::empty_project())));
    // 202 and not 200: the project is accepted and its loading goes on after the answer. A caller
    // that needs the tracks has to wait for them, as the polling loop in TrackSubRoutes does.
    ASSERT_EQ(project.status, 202) << project.body;
    auto load = json::parse(project.body).value();
    EXPECT_EQ(load.as_object().size(), 1u);
    EXPECT_TRUE(load.get("load_id")->is_integer());
}

TEST_F(Dispatch, ALocateTheRendererCannotTakeAnswersTheError) {
    {
        // The handle lives in an inner block so that it is gone before the request below. If it
        // were still held, a route that locks the same service would wait for this thread.
        auto st = service::lock_service(*services.engine);
        // The backend is stopped before the queue is filled, so that nothing takes commands out
        // again. The loop ends at the first push that reports false, that is, when there is no
        // room left for the command the locate will need.
        st->runtime->null_backend->stop();
        while (st->runtime->renderer.commands->queue.push(renderer::command::stop_at(std::nullopt))) {
        }
    }
    const auto a = call("POST", "/transport/locate", R"({"frame":48000})");
    EXPECT_EQ(a.status, 400) << a.body;
    // The renderer's refusal has to come back as an error with the code "device". An answer of
    // "{}" would tell the client that the playhead had moved although the command was never
    // queued.
    EXPECT_EQ(json::parse(a.body).value().get("code")->as_string(), "device") << a.body;
}

TEST_F(Dispatch, SongReads) {
    const std::string unknown = error("unknown endpoint", "not_found");
    auto info = call("GET", "/session/S");
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_NE(info.body.find("Bass"), std::string::npos);
    // The folder in the answer is compared with the real path, which proves that %20 became a
    // space before the folder name was built.
    auto spaced = json::parse(call("GET", "/session/My%20Song").body).value();
    EXPECT_EQ(spaced.get("folder")->as_string(), studio("My Song").string());

    // The raw text is kept as well as the parsed value: the same clip read through My%20Song
    // further down must give identical bytes, since both songs were written from the same session
    // text.
    const std::string notes = call("GET", "/session/S/track/Bass/midi/1/notes").body;
    auto read = json::parse(notes).value();
    ASSERT_TRUE(read.is_array()) << notes;
    ASSERT_EQ(read.as_array().size(), 1u);
    EXPECT_EQ(read.as_array()[0].get("pitch")->number().as_double(), 40);
    struct Read {
        std::string target;
        int status;
        std::string answer;
    };
    // Clips are counted from 1, so 0, a word and 3 are all an unknown clip, while clip 2 exists
    // and is empty. An unknown track is 400 with the editor's key, not 404. A trailing slash,
    // another last word or "tracks" for "track" does not match any route and gives the general
    // 404.
    for (const auto& c : std::vector<Read>{
             {"/session/S/track/Bass/midi/2/notes", 200, "[]"},
             {"/session/S/track/Bass/midi/0/notes", 404, error("unknown clip", "not_found")},
             {"/session/S/track/Bass/midi/x/notes", 404, error("unknown clip", "not_found")},
             {"/session/S/track/Bass/midi/3/notes", 404, error("unknown clip", "not_found")},
             {"/session/S/track/Nope/midi/1/notes", 400, error("session.track_unknown", "session.track_unknown")},
             {"/session/S/track/Bass/midi/1/notes/", 404, unknown},
             {"/session/S/track/Bass/midi/1/other", 404, unknown},
             {"/session/S/tracks/Bass/midi/1/notes", 404, unknown},
             {"/session/a/b", 404, unknown},
             {"/session/My%20Song/track/Bass/midi/1/notes", 200, notes},
         }) {
        auto a = call("GET", c.target);
        EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
        EXPECT_EQ(a.body, c.answer) << c.target;
    }
    auto drum = call("GET", "/session/S/track/Bass/midi/1/drum?steps_per_beat=x");
    EXPECT_EQ(drum.status, 200) << drum.body;
    // A steps_per_beat that is not a number is not refused but read as 4. Comparing the two whole
    // bodies shows this without spelling out the drum grid.
    EXPECT_EQ(drum.body, call("GET", "/session/S/track/Bass/midi/1/drum?steps_per_beat=4").body);
    EXPECT_EQ(call("GET", "/session/S/track/Bass/midi/1/controllers").status, 200);

    // "/session/edit" is a song named edit for GET.
    auto edit = call("GET", "/session/edit");
    // There is no song of that name, so the read fails. The second check shows that the failure
    // comes from the song lookup and not from a path that no route took.
    EXPECT_NE(edit.status, 200);
    EXPECT_NE(edit.body, unknown);

    auto songs = json::parse(call("GET", "/sessions").body).value();
    ASSERT_TRUE(songs.is_array());
    EXPECT_EQ(call("GET", "/sessions/summary").status, 200);

    // The same body is expected from each read that needs the studio folder. The test sends the
    // missing root on purpose by passing false, whatever the environment of the process holds.
    const std::string missing =
        error("engine root not configured (CORVANE_ENGINE_ROOT)", "engine.root_missing");
    for (std::string target : {"/sessions", "/sessions/summary", "/session/S", "/session/S/track/Bass/midi/1/notes"})
        EXPECT_EQ(call("GET", target, "", false).body, missing) << target;
    // A route that needs no folder still answers without a root, so the root is checked by the
    // routes that use it and not for all requests up front.
    EXPECT_EQ(call("GET", "/status", "", false).status, 200);
}

TEST_F(Dispatch, SessionEditRunsTheEditorAndAnswersRefusalsAsData) {
    // The path is written by the JSON writer, quotes included, because a path can hold backslashes
    // that must be escaped inside a JSON string.
    const std::string studio_text = json::to_compact(json::Value(studio("S").string()));
    auto refused = call("POST", "/session/edit",
                        R"({"studio":)" + studio_text + R"(,"edit":{"family":"tracks","op":"remove","name":"Nope"}})");
    // Here an edit that the editor refuses is a successful request: status 200, a "refused" object
    // and "changed" false. The routes under /session/<song>/ turn the same kind of refusal into a
    // 400 with the key as code, so the two must not be merged without thought for their clients.
    ASSERT_EQ(refused.status, 200) << refused.body;
    auto answer = json::parse(refused.body).value();
    ASSERT_NE(answer.get("refused"), nullptr) << refused.body;
    EXPECT_TRUE(answer.get("refused")->is_object()) << refused.body;
    EXPECT_FALSE(answer.get("changed")->as_bool());

    // A studio that is not text is an error of the request itself, so it is a 400 and does not
    // come back as a refusal inside a 200.
    EXPECT_EQ(call("POST", "/session/edit", R"({"studio":1})").status, 400);
    // POST /session/<song>/... is a sub-route, not the session edit route.
    EXPECT_EQ(call("POST", "/session/S/undo", "{}").body, error("error.nothing_to_undo", "error.nothing_to_undo"));
}

// Checks by counting that a session is synced when it is first seen and when its file has changed,
// and not on each request. The steps build on one another: first, changed and count each serve as
// the base for the next expectation.
TEST_F(Dispatch, UnchangedSessionsStartOneSyncAndFailuresAreRetried) {
    // Waits until the count reaches at_least (at most 1 s), then lets any
    // further sync start; answers the count.
    const auto settle = [](std::uint64_t at_least) {
        // The wait ends as soon as the expected count is there, so a passing step is quick. Where
        // no sync is expected the loop runs its full 100 rounds of 10 ms, so such a step takes
        // more than a second.
        for (int i = 0; i < 100 && routes::syncs_started() < at_least; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Reaching the count is not enough, as one sync too many would also reach it. The pause
        // gives a surplus sync time to start, so that the count returned below would show it.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return routes::syncs_started();
    };
    // A read sent through the edit route: it goes the whole way of an edit but leaves session.json
    // as it is, so repeating it must not start another sync.
    const std::string info =
        R"({"studio":)" + json::to_compact(json::Value(studio("S").string())) + R"(,"edit":{"family":"read","what":"info"}})";
    // The counter is a free function that takes no engine, so other tests in the same process may
    // have raised it already. All checks compare with this starting value and none assumes zero.
    const auto start = routes::syncs_started();
    ASSERT_EQ(call("POST", "/session/edit", info).status, 200);
    const auto first = settle(start + 1);
    EXPECT_EQ(first, start + 1);
    ASSERT_EQ(call("GET", "/session/S").status, 200);  // unchanged: none
    // The song was just read by GET and is now sent through the edit route, both with the file
    // unchanged. Neither may start a sync, so the count must still equal first.
    ASSERT_EQ(call("POST", "/session/edit", info).status, 200);
    EXPECT_EQ(settle(first + 1), first);
    // One space at the end changes the bytes of the file but not the JSON in it. That alone has to
    // count as a change, and a plain GET has to notice it.
    write_text(studio("S") / "session.json", std::string(kSession) + " ");  // changed: one more
    ASSERT_EQ(call("GET", "/session/S").status, 200);
    const auto changed = settle(first + 1);
    EXPECT_EQ(changed, first + 1);
    ASSERT_EQ(call("GET", "/session/S").status, 200);
    EXPECT_EQ(settle(changed + 1), changed);

    // A sync that fails (an unreadable session) is tried again on the next
    // request; so is one of a folder without session.json.
    const fs::path broken = root / "Broken" / "studio";
    fs::create_directories(broken);
    // A lone opening brace cannot be parsed, so the sync of this folder starts and then fails.
    write_text(broken / "session.json", "{");
    auto count = routes::syncs_started();
    // Nothing changes on disk between the two rounds, yet each must start a sync: a failed one may
    // not be remembered as done. Starting from the count changed, two rounds end at changed + 2.
    // Updating count in each round makes the next wait aim at one more.
    for (int i = 0; i < 2; ++i) {
        routes::sync_if_session_changed(services.engine, broken);
        count = settle(count + 1);
    }
    EXPECT_EQ(count, changed + 2);
    // The folder Nowhere is never created, so there is no session.json to compare with an earlier
    // state. The call must still start a sync and return normally.
    routes::sync_if_session_changed(services.engine, root / "Nowhere" / "studio");
    EXPECT_EQ(settle(count + 1), count + 1);
}

// Pins how each route treats a body that is missing, malformed or of the wrong type. The routes
// differ on purpose in the table, so a shared body reader cannot replace them without changing
// some of these answers.
TEST_F(Dispatch, LooseBodies) {
    const std::string missing_root =
        error("engine root not configured (CORVANE_ENGINE_ROOT)", "engine.root_missing");
    struct Loose {
        std::string target, body;
        bool with_root;
        int status;
        std::string answer;  // empty: not compared
    };
    // The rows without a root show the order of the checks: line_apply, export_by_song and
    // batch_by_song give 503 for a body that is not JSON, so they look for the root first, while
    // edit_by_song reads the body first and gives 400. A song that is not text counts as missing
    // even when a name is present. For during_take anything but a JSON true, such as "yes", is
    // read as false.
    for (const auto& c : std::vector<Loose>{
             {"/sessions", R"({"song":3,"name":"Demo"})", true, 400, error("missing song", "invalid_json")},
             {"/sessions", R"({"bpm":90})", true, 400, error("missing song", "invalid_json")},
             {"/sessions", "not json", true, 400, ""},
             {"/sessions", R"({"name":"Demo"})", false, 503, missing_root},
             {"/session/line_apply", "not json", false, 503, missing_root},
             {"/session/edit_by_song", "not json", false, 400, ""},
             {"/session/edit_by_song", R"({"song":"S","edit":{"family":"read","what":"info"}})", false, 503,
              missing_root},
             {"/hardware/click", R"({"during_take":"yes"})", true, 200, R"({"click_during_take":false})"},
             {"/hardware/click", R"({"during_take":true})", true, 200, R"({"click_during_take":true})"},
             {"/hardware/click", "", true, 400, ""},
             {"/hardware/listen", R"({"input":17})", true, 400, ""},
             {"/transport/export_by_song", "not json", false, 503, missing_root},
             {"/transport/batch_by_song", "not json", false, 503, missing_root},
             {"/transport/export_by_song", "not json", true, 400, ""},
             {"/transport/prepare_by_song", R"({"song":3})", true, 400, error("missing song", "invalid_json")},
             {"/transport/prepare_by_song", "[]", true, 400, error("missing song", "invalid_json")},
         }) {
        auto a = call("POST", c.target, c.body, c.with_root);
        EXPECT_EQ(a.status, c.status) << c.target << " " << c.body << " " << a.body;
        if (!c.answer.empty()) { EXPECT_EQ(a.body, c.answer) << c.target << " " << c.body; }
    }
    EXPECT_FALSE(fs::exists(root / "Demo"));  // refused creates made nothing

    auto made = call("POST", "/sessions", R"({"name":"Demo","sample_rate":44100.0})");
    ASSERT_EQ(made.status, 200) << made.body;
    auto info = json::parse(made.body).value();
    // No tempo was sent, so the song gets 120. The rate sent as 44100.0 does not reach the song
    // either: it is created at 48000.
    EXPECT_EQ(info.get("bpm")->number().as_double(), 120.0);
    EXPECT_EQ(info.get("sample_rate")->number().as_double(), 48000.0);
    EXPECT_TRUE(fs::exists(studio("Demo") / "session.json"));
    // The folder now exists, so the same request must be refused and may not write over the song
    // made by the first one.
    auto again = call("POST", "/sessions", R"({"name":"Demo"})");
    EXPECT_EQ(again.status, 400) << again.body;  // a refusal: its key as code and message

    auto refused = call("POST", "/session/edit_by_song",
                        R"({"song":"S","edit":{"family":"tracks","op":"remove","name":"Nope"}})");
    // Naming the song instead of its folder does not change the contract of the edit: the refusal
    // is again data inside a 200.
    ASSERT_EQ(refused.status, 200) << refused.body;
    EXPECT_TRUE(json::parse(refused.body).value().get("refused")->is_object()) << refused.body;

    // api_song_edit is called directly on a dispatcher built here, since it is a method of its own
    // and is not reached by a path in these tests. It gets the same body as edit_by_song and is
    // expected to give the song's info.
    routes::RouteDispatcher dispatcher(services, root);
    auto browser = control::answer_text(dispatcher.api_song_edit(R"({"song":"S","edit":{"family":"read","what":"info"}})"));
    EXPECT_EQ(browser.status, 200) << browser.body;
    EXPECT_NE(browser.body.find("Bass"), std::string::npos);
    EXPECT_EQ(control::answer_text(dispatcher.api_song_edit("{")).status, 400);

    auto preview = call("GET", "/transport/preview_by_name?since=abc");
    EXPECT_EQ(preview.status, 200) << preview.body;
    // A since that is not a number is read as 0 here, whereas /record/preview refuses it with 400.
    // Both bodies are compared whole, so the fallback value itself is pinned.
    EXPECT_EQ(preview.body, call("GET", "/transport/preview_by_name?since=0").body);
    EXPECT_NE(call("POST", "/audition/resume_by_song", "not json", false).status, 503);  // needs no root

    // With the transport at rest and no input named, listening is accepted. The same route is
    // tried again below while playing, which makes the transport the reason for the refusal there.
    auto listen = call("POST", "/hardware/listen", "{}");
    EXPECT_EQ(listen.status, 200) << listen.body;
    // Playback has to be running for the next check, and a fatal assertion guards it: if play
    // failed, the missing transport.busy would point to the wrong cause. The stop at the end puts
    // the transport back to rest.
    ASSERT_EQ(call("POST", "/transport/play", R"({"from":0})").status, 200);
    EXPECT_EQ(call("POST", "/hardware/listen", R"({"input":0})").body, error("transport.busy", "transport.busy"));
    EXPECT_EQ(call("POST", "/transport/stop").body, "{}");
}

TEST_F(Dispatch, SessionSubRoutesEditByUrl) {
    const std::string unknown = error("unknown endpoint", "not_found");
    // Gives -1.0 when the body is not JSON or has no bpm. No tempo used here is negative, so an
    // error answer fails the comparison with a readable number and does not end in a null pointer.
    const auto bpm_of = [](const std::string& body) {
        auto v = json::parse(body);
        return v && v->get("bpm") ? v->get("bpm")->number().as_double() : -1.0;
    };
    struct Sub {
        std::string target, body;
        int status;
        std::string answer;  // empty: not compared
    };
    // An empty body is allowed where no field is needed, so undo gets as far as the editor and
    // finds nothing to undo, while "not json" is refused before that. Delete wants a JSON true:
    // the text "true" and an empty body are both unconfirmed. POST /session/S itself is not a
    // route, although GET reads the song there.
    for (const auto& c : std::vector<Sub>{
             {"/session/S", "", 404, unknown},
             {"/session/", "", 404, unknown},
             {"/session/S/undo/", "", 404, unknown},
             {"/session/S/Undo", "", 404, unknown},
             {"/session/S/marker/", "", 404, unknown},
             {"/session/S/undo", "not json", 400, ""},
             {"/session/S/undo", "", 400, error("error.nothing_to_undo", "error.nothing_to_undo")},
             {"/session/S/delete", R"({"confirm":"true"})", 400,
              error("session.delete_not_confirmed", "session.delete_not_confirmed")},
             {"/session/S/delete", "", 400, error("session.delete_not_confirmed", "session.delete_not_confirmed")},
             {"/session/S/duplicate", R"({"new_name":5})", 400, error("missing new_name", "invalid_json")},
             {"/session/S/marker/add", R"({"name":"Verse"})", 400, ""},
         }) {
        auto a = call("POST", c.target, c.body);
        EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
        if (!c.answer.empty()) { EXPECT_EQ(a.body, c.answer) << c.target; }
    }
    EXPECT_TRUE(fs::exists(studio("S") / "session.json"));  // nothing deleted

    // The history is followed from the 120 of the stored text: set to 100, undo gives 120, redo
    // gives 100 again. The GET at the end reads the song anew, so the last state was kept and not
    // just echoed in the answer.
    auto set = call("POST", "/session/S/settings", R"({"bpm":100})");
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(bpm_of(set.body), 100.0);
    EXPECT_EQ(bpm_of(call("POST", "/session/S/undo", "").body), 120.0);
    EXPECT_EQ(bpm_of(call("POST", "/session/S/redo", "").body), 100.0);
    EXPECT_EQ(bpm_of(call("GET", "/session/S").body), 100.0);

    auto marked = json::parse(call("POST", "/session/S/marker/add", R"({"name":"Verse","bar":2})").body).value();
    ASSERT_TRUE(marked.get("markers")->is_array());
    // Exactly one marker also shows that the earlier request without a bar, which was refused,
    // left nothing behind.
    ASSERT_EQ(marked.get("markers")->as_array().size(), 1u);
    EXPECT_EQ(marked.get("markers")->as_array()[0].get("name")->as_string(), "Verse");

    auto spaced = call("POST", "/session/My%20Song/settings", R"({"bpm":90})");
    EXPECT_EQ(bpm_of(spaced.body), 90.0) << spaced.body;

    // The tempo of S was changed from 120 to 100 above, so a copy that reports 100 was made from
    // the song as it is now and not from its first version.
    auto copy = json::parse(call("POST", "/session/S/duplicate", R"({"new_name":"Copy"})").body).value();
    ASSERT_NE(copy.get("folder"), nullptr);
    EXPECT_NE(copy.get("folder")->as_string().find("Copy"), std::string::npos);
    EXPECT_EQ(copy.get("bpm")->number().as_double(), 100.0);

    // After a delete there is no song left to describe, so the answer names the deleted song where
    // the other sub-routes give the song's info.
    EXPECT_EQ(call("POST", "/session/Copy/delete", R"({"confirm":true})").body, R"({"deleted":"Copy"})");
    EXPECT_EQ(call("POST", "/session/S/undo", "", false).body,
              error("engine root not configured (CORVANE_ENGINE_ROOT)", "engine.root_missing"));
}

// The first half runs without a project and covers what the route refuses by itself; the second
// half loads one and covers what the service does with a known and an unknown track.
TEST_F(Dispatch, TrackSubRoutes) {
    const std::string unknown_track = error("unknown track", "not_found");
    struct Sub {
        std::string target, body;
        int status;
        std::string answer;  // empty: not compared
    };
    // The path is judged before the body: an unknown insert action and an unknown endpoint are
    // both 404 although "not json" was sent with them. The editor action is checked by name, and
    // the refusal repeats the name that was sent.
    for (const auto& c : std::vector<Sub>{
             {"/track/4294967296", "{}", 404, unknown_track},
             {"/track//send", "{}", 404, unknown_track},
             {"/track/-1", "{}", 404, unknown_track},
             {"/track/", "{}", 404, unknown_track},
             {"/track/x/midi", "{}", 404, unknown_track},
             {"/track/2/insert/eq1/gain", "not json", 404, error("unknown insert action", "not_found")},
             {"/track/2/inserts/x", "not json", 404, error("unknown endpoint", "not_found")},
             {"/track/2/Send", "{}", 404, error("unknown endpoint", "not_found")},
             {"/track/2/send", R"({"send":0})", 400, ""},
             {"/track/2", "[", 400, ""},
             {"/track/2/instrument/editor", R"({"action":"state"})", 400,
              error("unknown editor action state", "invalid_request")},
             {"/track/2/insert/a/editor", R"({"action":"capture"})", 400,
              error("unknown editor action capture", "invalid_request")},
         }) {
        auto a = call("POST", c.target, c.body);
        EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
        if (!c.answer.empty()) { EXPECT_EQ(a.body, c.answer) << c.target; }
    }
    // The send index was given and the level was not, so the error has to name the field that is
    // absent.
    EXPECT_NE(call("POST", "/track/2/send", R"({"send":0})").body.find("level_db"), std::string::npos);
    // Arming reads no body: a malformed one reaches the service all the same.
    EXPECT_NE(call("POST", "/track/+7/pitch/arm", "{{").body.find("invalid_json"), 0u);
    // Comparing the two bodies shows two things at once: "+7" and "7" are the same track, and the
    // broken body makes no difference to the outcome.
    EXPECT_EQ(call("POST", "/track/+7/pitch/arm", "{{").body, call("POST", "/track/7/pitch/arm", "").body);

    // A loaded project with track 1: the changes apply and answer {}.
    control::ProjectRequest project = service::empty_project();
    control::TrackRequest track;
    track.id = 1;
    track.name = "A";
    project.tracks.push_back(track);
    ASSERT_EQ(call("POST", "/project", json::to_compact(json::to_value(project))).status, 202);
    // Loading goes on after the 202, so the track may not be known at first. The change is
    // repeated until it is answered with "{}", for up to 300 tries with 10 ms between them, about
    // 3 s. Sending it again does no harm because it sets the gain to a value and does not add to
    // it.
    for (int i = 0; i < 300; ++i) {
        if (call("POST", "/track/1", R"({"gain_db":-3})").body == "{}") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(call("POST", "/track/1", R"({"gain_db":-3,"mute":true})").body, "{}");
    // A slash after the number is accepted and means the track itself, while "/track/" with no
    // number before the end is an unknown track.
    EXPECT_EQ(call("POST", "/track/1/", R"({"pan":0.5})").body, "{}");
    EXPECT_EQ(call("POST", "/track/1/mute_override", R"({"muted":true})").body, "{}");
    EXPECT_EQ(call("POST", "/track/1/automation", R"({"lanes":[]})").body, "{}");
    EXPECT_EQ(call("POST", "/track/1/instrument/editor", R"({"action":"status"})").status, 200);
    // Track 9 is a valid number, so the route lets it through and the service refuses it with 400.
    // A number the route cannot read is 404 instead.
    auto missing = call("POST", "/track/9", R"({"gain_db":-3})");
    EXPECT_EQ(missing.status, 400) << missing.body;  // the service's own refusal
    EXPECT_NE(missing.body.find(R"("code":)"), std::string::npos);
}

// The project travels inside each render request, so nothing has to be loaded into the engine
// first and the test does not depend on a load having finished.
TEST_F(Dispatch, RenderRoutesWriteTheirFilesAndRefuseBadRanges) {
    // One mono track of constant level, one second at 48 kHz.
    const fs::path take = tmp.path() / "take.wav";
    // A constant level of 0.25 is never zero, so any stretch of this second must give a render
    // with energy in it. A silent file would mean that the clip was not read or not mixed.
    const std::vector<float> level(48000, 0.25f);
    ASSERT_TRUE(wav::write_wav_24bit(take, level, 1, 48000));
    control::ProjectRequest project = service::empty_project();
    project.sample_rate = 48000;
    control::TrackRequest track;
    track.id = 1;
    track.name = "T";
    track.clips.push_back({take.string(), 0});
    project.tracks.push_back(std::move(track));
    const std::string inline_project = json::to_compact(json::to_value(project));
    // Joins a request from the range, the project and the fields of the case. The rest must be
    // empty or start with a comma: body(0, 4800, ",\"file\":\"a.wav\"") gives
    // {"from":0,"to":4800,"project":{...},"file":"a.wav"}.
    auto body = [&](std::int64_t from, std::int64_t to, std::string rest) {
        return "{\"from\":" + std::to_string(from) + ",\"to\":" + std::to_string(to) + ",\"project\":" +
               inline_project + rest + "}";
    };
    auto quoted = [](const fs::path& p) { return json::to_compact(json::Value(p.string())); };
    // The sum of the squared samples, which is zero when all samples are zero. It tells sound from
    // silence without fixing the exact level, which depends on pan and gain.
    auto energy = [](const wav::DecodedWav& w) {
        double sum = 0;
        for (float v : *w.samples) sum += v * v;
        return sum;
    };

    const fs::path out = tmp.path() / "out" / "render.wav";
    // The folder is made before the render, so the test says nothing about whether the route would
    // create it.
    fs::create_directories(out.parent_path());
    auto one = call("POST", "/render", body(0, 4800, ",\"file\":" + quoted(out)));
    ASSERT_EQ(one.status, 200) << one.body;
    auto answer = json::parse(one.body).value();
    const json::Value* reduction = answer.get("gain_reduction_db");
    EXPECT_TRUE(reduction == nullptr || reduction->is_null()) << one.body;  // no insert named
    EXPECT_EQ(answer.get("file")->as_string(), out.string());
    // The range is half open: from 0 to 4800 gives 4800 frames, not 4801.
    EXPECT_EQ(answer.get("frames")->number().as_double(), 4800.0);
    EXPECT_EQ(answer.get("sample_rate")->number().as_double(), 48000.0);
    auto written = wav::read_wav_f32(out);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(written->channels, 2);
    // The source is mono but the render is stereo. The samples of both channels lie in one vector,
    // so 4800 frames are 9600 values.
    EXPECT_EQ(written->samples->size(), 2u * 4800u);
    EXPECT_GT(energy(*written), 0.0);

    const fs::path mix = tmp.path() / "out" / "mix.wav", stem = tmp.path() / "out" / "stem.wav";
    // One pass over a range that does not begin at 0 writes two files: the whole mix and track 1
    // alone with its pan centred. Both cover 25000 - 1000 = 24000 frames.
    auto batch = call("POST", "/render_batch",
                      body(1000, 25000, ",\"outputs\":[{\"file\":" + quoted(mix) + "},{\"file\":" + quoted(stem) +
                                            ",\"stem_track\":1,\"centre_pan\":true}]"));
    ASSERT_EQ(batch.status, 200) << batch.body;
    auto files = json::parse(batch.body).value();
    ASSERT_TRUE(files.get("files")->is_array());
    ASSERT_EQ(files.get("files")->as_array().size(), 2u);
    // The files are listed in the order in which the outputs were asked for, so a client can match
    // them by position.
    EXPECT_EQ(files.get("files")->as_array()[0].as_string(), mix.string());
    EXPECT_EQ(files.get("files")->as_array()[1].as_string(), stem.string());
    EXPECT_EQ(files.get("frames")->number().as_double(), 24000.0);
    for (const auto& f : {mix, stem}) {
        auto w = wav::read_wav_f32(f);
        ASSERT_TRUE(w) << f << " " << w.error().display();
        EXPECT_EQ(w->samples->size(), 2u * 24000u) << f;
        EXPECT_GT(energy(*w), 0.0) << f;
    }

    // Refusals write nothing.
    const fs::path refused = tmp.path() / "out" / "refused.wav";
    const std::string file = ",\"file\":" + quoted(refused);
    const std::string outputs = ",\"outputs\":[{\"file\":" + quoted(refused) + "}]";
    // 24 hours at 48 kHz are 4147200000 frames, more than a signed 32-bit int can hold, so the
    // product has to start from a 64-bit value. The rows use day + 1, the first length past this
    // limit.
    const std::int64_t day = std::int64_t{24} * 3600 * 48000;
    const std::string empty = error("render range must be non-empty", "invalid_request");
    const std::string too_long = error("render range is too long", "invalid_request");
    // The row with the two extreme 64-bit numbers guards the length check: the true length is 2^64
    // - 1, and a plain signed subtraction would wrap to -1 and look like an empty range. It must
    // be reported as too long. The minimum is written as a subtraction because its digits alone do
    // not fit the signed type.
    const Case cases[] = {
        {"POST", "/render", body(100, 100, file), 400, empty},
        {"POST", "/render", body(100, 50, file), 400, empty},
        {"POST", "/render", body(0, day + 1, file), 400, too_long},
        {"POST", "/render", body(-9223372036854775807 - 1, 9223372036854775807, file), 400, too_long},
        {"POST", "/render_batch", body(100, 100, outputs), 400, empty},
        {"POST", "/render_batch", body(0, day + 1, outputs), 400, too_long},
        {"POST", "/render_batch", body(0, 4800, ",\"outputs\":[]"), 400,
         error("a batch needs at least one output", "invalid_request")},
        {"POST", "/render", "{\"from\":0}", 400, ""},
        {"POST", "/render", "[", 400, ""},
        {"POST", "/render_batch", body(0, 4800, ""), 400, ""},  // outputs missing
        {"GET", "/render", "", 404, error("unknown endpoint", "not_found")},
        {"POST", "/render/", body(0, 4800, file), 404, error("unknown endpoint", "not_found")},
    };
    for (const auto& c : cases) {
        auto a = call(c.method, c.target, c.body);
        EXPECT_EQ(a.status, c.status) << c.target << " " << c.body.substr(0, 40) << " " << a.body;
        if (!c.answer.empty()) { EXPECT_EQ(a.body, c.answer) << c.target; }
        if (c.answer.empty()) {
            EXPECT_NE(a.body.find(R"("code":)"), std::string::npos) << a.body;
        }
        // Checked after each request and not once at the end, so the message names the request
        // that wrote the file. All rows with an output use this same path.
        EXPECT_FALSE(fs::exists(refused)) << c.target;
    }
}

TEST_F(Dispatch, TrackClipAndMidiSubRoutes) {
    const std::string unknown = error("unknown endpoint", "not_found");
    // The bytes are kept and not a parsed value, so a refusal that merely rewrote the same session
    // in another layout would be noticed too.
    const std::string before = testing_support::read_all(studio("S") / "session.json");
    struct Sub {
        std::string target, body;
        int status;
        std::string answer;  // empty: a refusal whose code is not "not_found"
    };
    // The clip number is checked by the route for audio clips: "one" and "+-1" are 404, "+1" is
    // read as 1. For MIDI notes a word is not refused but read as clip 0, which the editor then
    // turns down. A take or lap that is not a number goes on to the editor as well. Names of
    // actions are matched by case, and a trailing slash is not dropped.
    for (const auto& c : std::vector<Sub>{
             {"/session/S/track/Bass/clip/1/explode", "", 404, unknown},
             {"/session/S/track/Bass/clip/one/delete", "", 404, unknown},
             {"/session/S/track/Bass/clip/+-1/delete", "", 404, unknown},
             {"/session/S/track/Bass/clip/1/", "", 404, unknown},
             {"/session/S/track/Bass/clip/1/Delete", "", 404, unknown},
             {"/session/S/track/", "{}", 404, unknown},
             {"/session/S/track//place", "{}", 404, unknown},
             {"/session/S/tracks/", "", 404, unknown},
             {"/session/S/tracks/reorder/x", "", 404, unknown},
             {"/session/S/folders/rename/", "", 404, unknown},
             {"/session/S/midi/clips/nudge", "", 404, unknown},
             {"/session/S/track/Bass/midi/1/other", "", 404, unknown},
             {"/session/S/track/Bass/midi/1", "", 404, unknown},
             {"/session/S/track/Bass/take/1/lapx/1", "", 404, unknown},
             {"/session/S/track/Bass/split-stereo/", "", 404, unknown},
             // Past the route's checks: the editor or the edit reader answers.
             {"/session/S/track/Bass/clip/+1/delete", "", 400, ""},  // Bass holds no audio clip
             {"/session/S/track/Bass/midi/word/notes", R"({"notes":[]})", 400, ""},  // MIDI clip 0
             {"/session/S/track/Bass/take/x/lap/y", "", 400, ""},
             {"/session/S/track/Nobody", R"({"mute":true})", 400, ""},
             {"/session/S/midi/clips/quantize", R"({"clips":[],"grid":"1/16","strength":null})", 400, ""},
         }) {
        auto a = call("POST", c.target, c.body);
        EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
        if (!c.answer.empty()) { EXPECT_EQ(a.body, c.answer) << c.target; }
        if (c.answer.empty()) {
            // For these rows the point is who refused. Any code but not_found means that the path
            // was accepted and the edit was turned down further on.
            EXPECT_EQ(a.body.find(R"("code":"not_found")"), std::string::npos) << a.body;
        }
    }
    EXPECT_EQ(testing_support::read_all(studio("S") / "session.json"), before);  // refusals change nothing

    // Sends an edit that should succeed and gives the song's info, or a null value when the answer
    // is not JSON or has no tracks. After a failure the later lookups find no track and can report
    // it.
    auto info = [&](std::string_view target, std::string_view body) {
        auto a = call("POST", target, body);
        EXPECT_EQ(a.status, 200) << target << " " << a.body;
        auto v = json::parse(a.body);
        return v && v->get("tracks") ? *v : json::Value();
    };
    // The pointer leads into the info that was passed in, so that value has to be kept in a
    // variable for as long as the track is used. It is null when there is no such track, which the
    // checks after the rename make use of.
    auto track = [](const json::Value& i, std::string_view name) -> const json::Value* {
        if (!i.get("tracks")) return nullptr;
        for (const json::Value& t : i.get("tracks")->as_array())
            if (t.get("name")->as_string() == name) return &t;
        return nullptr;
    };

    // A kind that is not text is "audio"; a null channel count is left to the editor.
    auto added = info("/session/S/tracks", R"({"name":"Gtr","kind":5,"channels":null})");
    ASSERT_NE(track(added, "Gtr"), nullptr) << json::to_compact(added);
    EXPECT_EQ(track(added, "Gtr")->get("kind")->as_string(), "audio");
    // The null sent for the channel count did not fail the request: the editor chose one channel.
    EXPECT_EQ(track(added, "Gtr")->get("channels")->number().as_double(), 1.0);

    auto muted = info("/session/S/track/Gtr", R"({"mute":true,"folder":"Band"})");
    ASSERT_NE(track(muted, "Gtr"), nullptr);
    EXPECT_TRUE(track(muted, "Gtr")->get("mute")->as_bool());
    EXPECT_EQ(track(muted, "Gtr")->get("folder")->as_string(), "Band");
    auto same = info("/session/S/track/Gtr", "{}");  // nothing but the name is sent
    // A field that is absent from the body is left as it was and not set back to a default. The
    // mute set by the request before must survive the empty one.
    EXPECT_TRUE(track(same, "Gtr")->get("mute")->as_bool());

    // The folder is named in the path and its new name in the body. The track was not touched
    // itself, yet its folder field has to follow.
    auto folder = info("/session/S/folders/rename/Band", R"({"new_name":"Group"})");
    EXPECT_EQ(track(folder, "Gtr")->get("folder")->as_string(), "Group");
    auto renamed = info("/session/S/track/Gtr/action/rename", R"({"new_name":"Lead"})");
    // The old name must be gone as well as the new one present; otherwise a copy under the new
    // name would pass for a rename.
    EXPECT_EQ(track(renamed, "Gtr"), nullptr);
    ASSERT_NE(track(renamed, "Lead"), nullptr);

    auto notes = info("/session/S/track/Bass/midi/+1/notes",
                      R"({"notes":[{"pitch":52,"start_beat":1,"duration_beats":0.5,"velocity":90}],"length_bars":2})");
    ASSERT_NE(track(notes, "Bass"), nullptr);
    const auto& clip = track(notes, "Bass")->get("midi_clips")->as_array().at(0);
    // The clip held one note of pitch 40. Still one note, now of pitch 52, means that the list
    // sent replaces the stored notes and is not added to them.
    ASSERT_EQ(clip.get("notes")->as_array().size(), 1u);
    EXPECT_EQ(clip.get("notes")->as_array()[0].get("pitch")->number().as_double(), 52.0);
    // length_bars is not in the info itself, so the length is worked out from the two ends. The
    // clip was one bar long and is now two.
    EXPECT_EQ(clip.get("to_bar")->number().as_double() - clip.get("from_bar")->number().as_double(), 2.0);

    auto copied = info("/session/S/track/Bass/midi/1/action", R"({"action":"duplicate"})");
    // Bass began with two clips, so one duplicate makes three.
    EXPECT_EQ(track(copied, "Bass")->get("midi_clips")->as_array().size(), 3u);
    // A clip may be named as an object with track and n or as a pair of the two, and both forms
    // may stand in one list. The controller points below are mixed in the same way, as beat and
    // value or as a pair.
    info("/session/S/midi/clips/quantize", R"({"clips":[{"track":"Bass","n":1},["Bass",2]],"grid":"1/16"})");
    info("/session/S/track/Bass/midi/1/controllers",
         R"({"kind":"cc","number":1,"channel":0,"points":[{"beat":0,"value":64},[1,32]]})");

    // The split answer names the halves after the info.
    info("/session/S/tracks", R"({"name":"Keys","channels":2})");
    // Keys was created with two channels for this step, as a split into left and right needs a
    // stereo track to work on.
    auto split = call("POST", "/session/S/track/Keys/split-stereo", "");
    ASSERT_EQ(split.status, 200) << split.body;
    auto split_info = json::parse(split.body).value();
    const auto& keys = split_info.as_object();
    ASSERT_FALSE(keys.empty());
    // The place of the key is checked as well as its presence: "split" has to be the last key of
    // the object. The count below then rules out a second key of that name, which a lookup by name
    // would not reveal.
    EXPECT_EQ(keys.index_of("split"), keys.size() - 1) << split.body;
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const auto& e) { return e.first == "split"; }), 1);
    const json::Value* halves = split_info.get("split");
    ASSERT_NE(halves, nullptr);
    // The names of the halves are looked up in the same answer, so the info must have been taken
    // after the split and must already hold both new tracks.
    EXPECT_NE(track(split_info, halves->get("left")->as_string()), nullptr) << split.body;
    EXPECT_NE(track(split_info, halves->get("right")->as_string()), nullptr) << split.body;
}

// Every file under dir with its bytes.
std::map<std::string, std::string> folder_bytes(const fs::path& dir) {
    // Keyed by path, so comparing two of these maps shows a file that was added, removed or
    // changed in a single check. Folders themselves are skipped, so a new empty folder would not
    // show.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().string()] = testing_support::read_all(e.path());
    return out;
}

TEST_F(Dispatch, MixRoutingAutomationAndInsertSubRoutes) {
    const std::string unknown = error("unknown endpoint", "not_found");
    const std::string gtr = "/session/S/track/Gtr/";
    // For edits that must succeed: it gives the song's info, or a null value if the answer has no
    // tracks, so that a failed edit is reported here with its target and body.
    const auto ok = [&](std::string_view target, std::string_view body) {
        auto a = call("POST", target, body);
        EXPECT_EQ(a.status, 200) << target << " " << body << " " << a.body;
        auto v = json::parse(a.body);
        return v && v->get("tracks") ? *v : json::Value();
    };
    // The named track of info, or a null value; info must outlive it.
    const auto track = [](const json::Value& info, std::string_view name) -> const json::Value& {
        // The function returns a reference, so the value for "not found" must outlive the call; a
        // local one would be gone when the caller reads it. Being static, this null value stays
        // for the whole run.
        static const json::Value none;
        if (const json::Value* tracks = info.get("tracks"))
            for (const json::Value& t : tracks->as_array())
                if (t.get("name")->as_string() == name) return t;
        return none;
    };
    // The ids in chain order. They are read from an answer each time because the editor hands them
    // out when an insert is added, so the test cannot know them beforehand.
    const auto inserts_of = [&](const json::Value& info) {
        std::vector<std::string> ids;
        if (const json::Value* list = track(info, "Gtr").get("inserts"))
            for (const json::Value& i : list->as_array()) ids.push_back(i.get("id")->as_string());
        return ids;
    };
    // The stored insert, where the slot and the impulse live.
    const auto stored_insert = [&](const std::string& id) -> json::Value {
        // The file is read again on each call, so the result is what the last edit left on disk
        // and not what its answer claimed. The insert is returned by value because doc ends with
        // this function.
        auto doc = json::parse(testing_support::read_all(studio("S") / "session.json")).value();
        for (const json::Value& t : doc.get("tracks")->as_array())
            if (const json::Value* list = t.get("inserts"))
                for (const json::Value& i : list->as_array())
                    if (i.get("id")->as_string() == id) return i;
        return json::Value();
    };
    ok("/session/S/tracks", R"({"name":"Gtr"})");
    ok("/session/S/tracks", R"({"name":"Verb","kind":"bus"})");
    auto first = ok(gtr + "inserts/add", R"({"kind":"eq"})");
    // Fatal because the next line takes the first element, and because all the insert rows below
    // are built from that id.
    ASSERT_EQ(inserts_of(first).size(), 1u);
    const std::string eq = inserts_of(first)[0];

    // Refusals: of the route frame (404), of the edit reader (400 invalid_json)
    // and of the editor (400, its key); none changes a byte on disk.
    const auto before = folder_bytes(root);
    struct Sub {
        std::string target, body;
        int status;
        std::string code;
    };
    // Just the id member, without braces, so that a row can put it first and add its own fields
    // after it.
    const std::string id = R"("id":")" + eq + R"(")";
    // A path that no route takes is 404 even with an empty object as body, and this includes
    // inserts with no action and bands with an unknown one. A null path on add is refused, so null
    // is not the same as leaving the field out. Automation points must be objects; the pairs that
    // the controllers route accepts are invalid_json here. A track may not be the key of its own
    // insert, and a send must lead to a bus.
    for (const auto& c : std::vector<Sub>{
             {"/session/S/master/", R"({"gain_db":1})", 404, "not_found"},
             {"/session/S/Master", R"({"gain_db":1})", 404, "not_found"},
             {"/session/S/track//routing", R"({"action":"output","output":""})", 404, "not_found"},
             {"/session/S/track/Gtr/Routing", "{}", 404, "not_found"},
             {"/session/S/track/Gtr/routing/", "{}", 404, "not_found"},
             {"/session/S/track/Gtr/automation/x", "{}", 404, "not_found"},
             {"/session/S/track/Gtr/inserts", "{}", 404, "not_found"},
             {"/session/S/track/Gtr/inserts/", "{}", 404, "not_found"},
             {"/session/S/track/Gtr/inserts/explode", "{}", 404, "not_found"},
             {"/session/S/track/Gtr/inserts/bands", "{}", 404, "not_found"},
             {"/session/S/track/Gtr/inserts/bands/tune", "{}", 404, "not_found"},
             {"/session/S/track/Gtr/inserts/bands/add/1", "{}", 404, "not_found"},
             {"/session/S/track/Gtr/instrument/params", "{}", 404, "not_found"},
             {"/session/S/track/Gtr/instrument/param/x", "{}", 404, "not_found"},
             {"/session/S/master", "", 400, "invalid_json"},
             {"/session/S/master", R"({"gain_db":"loud"})", 400, "invalid_json"},
             {"/session/S/track/Bass/instrument/param", "", 400, "invalid_json"},
             {"/session/S/track/Gtr/automation",
              R"({"action":"set","target":"volume","points":[[1,-6],[2,0]]})", 400, "invalid_json"},
             {"/session/S/track/Gtr/inserts/add", R"({"kind":"eq","path":null})", 400, "invalid_json"},
             {"/session/S/track/Gtr/inserts/move", "{" + id + "}", 400, "invalid_json"},
             {"/session/S/track/Gtr/inserts/configure", "{" + id + "}", 400, "invalid_json"},
             {"/session/S/track/Gtr/inserts/bands/configure", "{" + id + R"(,"band":"x"})", 400, "invalid_json"},
             {"/session/S/track/Gtr/routing", "not json", 400, "invalid_json"},
             {"/session/S/track/Gtr/routing", R"({"action":"fly"})", 400, "edit.unknown_action"},
             {"/session/S/track/Gtr/routing", R"({"action":"send_add","target":"Bass"})", 400, "routing.not_a_bus"},
             {"/session/S/track/Nobody/automation", R"({"action":"clear_all"})", 400, "session.track_unknown"},
             {"/session/S/track/Gtr/automation", R"({"action":"set","target":"tone","points":[]})", 400,
              "automation.target_invalid"},
             {"/session/S/track/Gtr/inserts/add", R"({"kind":"flanger"})", 400, ""},
             {"/session/S/track/Gtr/inserts/remove", R"({"id":"eq-00000000"})", 400, ""},
             {"/session/S/track/Gtr/inserts/slot", "{" + id + R"(,"slot":"c"})", 400, "edit.unknown_action"},
             {"/session/S/track/Gtr/inserts/impulse", "{" + id + R"(,"path":"builtin:hall"})", 400,
              "inserts.impulse_kind"},
             {"/session/S/track/Gtr/inserts/key", "{" + id + R"(,"key_track":"Gtr"})", 400, "inserts.key_is_host"},
             {"/session/S/track/Gtr/inserts/configure-many", R"({"id":"nope","params":{"band_count":2}})", 400, ""},
             {"/session/S/track/Gtr/inserts/bands/remove", R"({"id":"nope","band":0})", 400, ""},
         }) {
        auto a = call("POST", c.target, c.body);
        EXPECT_EQ(a.status, c.status) << c.target << " " << c.body << " " << a.body;
        // A 404 must be the general answer word for word, so that no route adds a wording of its
        // own.
        if (c.status == 404) { EXPECT_EQ(a.body, unknown) << c.target; }
        if (!c.code.empty()) { EXPECT_NE(a.body.find(R"("code":")" + c.code + R"(")"), std::string::npos) << a.body; }
        if (c.code.empty()) { EXPECT_EQ(a.body.find(R"("code":"not_found")"), std::string::npos) << a.body; }
    }
    EXPECT_EQ(call("POST", "/session/S/master", R"({"gain_db":-3})", false).body,
              error("engine root not configured (CORVANE_ENGINE_ROOT)", "engine.root_missing"));
    // One comparison covers the whole table and the request without a root. It looks at all files
    // under the root and not just at session.json, so a backup or history file written by a
    // refused edit would show as well.
    EXPECT_EQ(folder_bytes(root), before);

    // Main paths, each read back from the info answered.
    EXPECT_EQ(ok("/session/S/master", R"({"gain_db":-3.5})").get("master_gain_db")->number().as_double(), -3.5);
    auto sent = ok(gtr + "routing", R"({"action":"send_add","target":"Verb","level_db":-6,"pre_fader":true})");
    EXPECT_EQ(json::to_compact(*track(sent, "Gtr").get("sends")),
              R"([{"target":"Verb","level_db":-6.0,"pre_fader":true}])");
    // The send is addressed by its place in the list, counted from 0, and only the level is sent
    // for it.
    sent = ok(gtr + "routing", R"({"action":"send_configure","index":0,"level_db":-12})");
    EXPECT_EQ(track(sent, "Gtr").get("sends")->as_array()[0].get("level_db")->number().as_double(), -12.0);
    EXPECT_EQ(track(ok(gtr + "routing", R"({"action":"output","output":"Verb"})"), "Gtr").get("output")->as_string(),
              "Verb");
    auto lane = ok(gtr + "automation",
                   R"({"action":"set","target":"pan","points":[{"position_s":2,"value":0.5},{"value":-0.5,"position_s":1}]})");
    // The points were sent with the later one first and with their keys in different order. The
    // answer has them sorted by time and in one fixed key order, so the stored lane does not
    // depend on how the client wrote it.
    EXPECT_EQ(json::to_compact(*track(lane, "Gtr").get("automation")),
              R"([{"target":"pan","points":[{"position_s":1.0,"value":-0.5},{"position_s":2.0,"value":0.5}]}])");
    EXPECT_TRUE(track(ok(gtr + "automation", R"({"action":"clear","target":"pan"})"), "Gtr")
                    .get("automation")->as_array().empty());

    // Position 0 puts the compressor in front of the equaliser that was added first. The checks
    // below rely on this order when they take element 0 for the compressor.
    auto added = ok(gtr + "inserts/add", R"({"kind":"compressor","position":0})");
    ASSERT_EQ(inserts_of(added).size(), 2u);
    const std::string comp = inserts_of(added)[0];
    EXPECT_EQ(inserts_of(added)[1], eq);
    // Left without its closing brace on purpose: each request adds its fields and the brace, so
    // cid plus ,"slot":"b"} is a complete object.
    const std::string cid = R"({"id":")" + comp + R"(")";
    // Looks a parameter up by insert id, so it does not depend on the place in the chain. -1000.0
    // stands for "not found" and lies far from the values set here, so a missing parameter fails
    // with a number that is easy to recognise.
    const auto param = [&](const json::Value& info, std::string_view name) {
        for (const json::Value& i : track(info, "Gtr").get("inserts")->as_array())
            if (i.get("id")->as_string() == comp)
                for (const json::Value& p : i.get("params")->as_array())
                    if (p.get("param") && p.get("param")->as_string() == name) return p.get("value")->number().as_double();
        return -1000.0;
    };
    EXPECT_EQ(param(ok(gtr + "inserts/configure", cid + R"(,"param":"threshold","value":-30})"), "threshold"), -30.0);
    auto many = ok(gtr + "inserts/configure-many", cid + R"(,"params":{"ratio":8,"mix":0.5}})");
    EXPECT_EQ(param(many, "ratio"), 8.0);
    EXPECT_EQ(param(many, "mix"), 0.5);
    // The threshold was set by the single configure before. It is not among the pairs sent now and
    // must keep its value, so setting many at once does not reset the rest.
    EXPECT_EQ(param(many, "threshold"), -30.0);
    // An array in place of the object sends no pair at all.
    EXPECT_EQ(param(ok(gtr + "inserts/configure-many", cid + R"(,"params":[["ratio",2]]})"), "ratio"), 8.0);
    auto keyed = ok(gtr + "inserts/key", cid + R"(,"key_track":"Bass"})");
    EXPECT_EQ(track(keyed, "Gtr").get("inserts")->as_array()[0].get("key_track")->as_string(), "Bass");
    auto bypassed = ok(gtr + "inserts/bypass", cid + R"(,"bypass":true})");
    EXPECT_TRUE(track(bypassed, "Gtr").get("inserts")->as_array()[0].get("bypass")->as_bool());
    ok(gtr + "inserts/slot", cid + R"(,"slot":"b"})");
    // Read from the stored session because the slot is checked where it is kept, not in the info
    // of the track.
    EXPECT_EQ(stored_insert(comp).get("active_slot")->as_string(), "b");
    ok(gtr + "inserts/slot-copy", cid + R"(,"slot":"no such slot"})");  // "copy" whatever the body says
    EXPECT_TRUE(stored_insert(comp).get("slot_b")->is_object());
    // The compressor was first until now, so moving the equaliser to 0 swaps the two, and both ids
    // must still be there.
    EXPECT_EQ(inserts_of(ok(gtr + "inserts/move", R"({"id":")" + eq + R"(","to":0})")),
              (std::vector<std::string>{eq, comp}));

    const std::string eid = R"({"id":")" + eq + R"(")";
    const auto eq_param = [&](std::string_view name) {
        auto v = stored_insert(eq);
        for (const json::Value& p : v.get("params")->as_array())
            if (p.get("param")->as_string() == name) return p.get("value")->number().as_double();
        return -1000.0;
    };
    // The number of bands a new equaliser starts with is read and not assumed, so the checks for
    // one more and for back to the start hold if that default changes.
    const double bands = eq_param("band_count");
    ok(gtr + "inserts/bands/add", eid + "}");
    EXPECT_EQ(eq_param("band_count"), bands + 1);
    ok(gtr + "inserts/bands/configure", eid + R"(,"band":0,"freq_hz":120,"gain_db":3})");
    // The request speaks of freq_hz and gain_db for band 0, and the stored insert keeps them as
    // band_0_freq and band_0_gain. Band numbers start at 0.
    EXPECT_EQ(eq_param("band_0_freq"), 120.0);
    EXPECT_EQ(eq_param("band_0_gain"), 3.0);
    ok(gtr + "inserts/bands/remove", eid + R"(,"band":0})");
    EXPECT_EQ(eq_param("band_count"), bands);

    auto conv = ok(gtr + "inserts/add", R"({"kind":"convolver"})");
    // No position was given, so the new insert is expected at the end of the chain, where back()
    // finds its id.
    const std::string conv_id = inserts_of(conv).back();
    // The same path was refused for the equaliser in the table above, so the impulse route depends
    // on the kind of the insert and not on the path alone.
    ok(gtr + "inserts/impulse", R"({"id":")" + conv_id + R"(","path":"builtin:hall"})");
    EXPECT_EQ(stored_insert(conv_id).get("path")->as_string(), "builtin:hall");
    // With the convolver gone the chain is back to the equaliser and the compressor.
    EXPECT_EQ(inserts_of(ok(gtr + "inserts/remove", R"({"id":")" + conv_id + R"("})")).size(), 2u);

    auto played = ok("/session/S/track/Bass/instrument/param", R"({"param":"cutoff","value":0.25})");
    EXPECT_EQ(json::to_compact(*track(played, "Bass").get("instrument_params")), R"({"cutoff":0.25})");
}

// Sends a long mix of valid, bent and broken requests to one engine and checks nothing but the
// form of the answers: a known status, and a code with each error. State builds up over the run,
// so a request may meet a transport that is playing or a song that an earlier one has edited.
TEST_F(Dispatch, RandomRequestsAlwaysGetAnAnswer) {
    // Paths that start scans, devices or long work are left out of the mix.
    std::vector<std::string> paths{"/status", "/sessions", "/transport", "/record/preview", "/transport/state",
                                   "/sessions/summary", "/transport/voice_state", "/project/held",
                                   "/transport/finished", "/metrics", "/mix/meters", "/transport/play",
                                   "/transport/stop", "/transport/arm", "/transport/listen", "/transport/locate",
                                   "/transport/punch", "/transport/passage", "/click", "/master/gain",
                                   "/tempo/bars", "/record/start", "/record/stop", "/input/meter", "/latency",
                                   "/midi_capture/start", "/midi_capture/stop", "/voice/start", "/voice/stop",
                                   "/session/edit", "/peaks", "/metrics", "/tracks/mute_overrides/clear",
                                   "/mix/meters/reset", "/audition/stop", "/sessions", "/session/edit_by_song", "/hardware/click",
                                   "/hardware/listen", "/session/line_apply", "/session/S/undo", "/session/S/settings",
                                   "/session/S/tempo", "/session/S/marker/add", "/session/S/delete",
                                   "/session/S/master", "/session/S/track/Bass/routing",
                                   "/session/S/track/Bass/automation", "/session/S/track/Bass/inserts/add",
                                   "/session/S/track/Bass/inserts/configure-many",
                                   "/session/S/track/Bass/inserts/bands/configure",
                                   "/session/S/track/Bass/instrument/param",
                                   "/track/1", "/track/1/send", "/track/1/pitch/arm", "/track/1/insert/a/bypass",
                                   "/track/1/instrument/editor", "/track/1/mute_override", "/record/stop_batch",
                                   "/render/job/", "/render/job/x/cancel", "/audition/pause", "/audition/resume",
                                   "/line/analyse", "/render", "/render_batch", "/session/S", "/session/S/track/Bass/midi/1/notes",
                                   "/session/S/track/Bass/midi/1/drum", "/track/1/inserts", "/track/1/instrument",
                                   "/track/1/insert/x/live", "/track/1/insert/x/editor", "/session/", "/track/",
                                   "/", ""};
    const std::vector<std::string> methods{"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "X", ""};
    // Besides usable bodies there are JSON values that are not objects, text cut off in the
    // middle, a gain near the top of the double range and a single byte that is not valid UTF-8.
    const std::vector<std::string> bodies{"", "{}", "null", "[]", "1", "\"x\"", "{\"from\":0}", "{\"frame\":-5}",
                                          "{\"channels\":\"3+4\"}", "{\"gain_db\":1e308}", "{\"frames\":[1,2,3]}",
                                          "{\"studio\":\"\",\"edit\":{}}", "{{{", "{\"a\":", "\xff"};
    // Characters with a meaning in a URL, among them a lone percent sign, together with control
    // bytes and the first byte of a two-byte UTF-8 character without its second.
    const std::string pieces = "/aZ0%+?&=.-_~ \x01\x7f\xc3";
    // The seed is fixed, so each run makes the same 3000 requests and a failure can be repeated.
    // Adding a path or a body above shifts the choices and gives a different sequence.
    std::mt19937 random(29);
    for (int i = 0; i < 3000; ++i) {
        std::string path = paths[random() % paths.size()];
        // A third of the paths get up to five extra characters, and about one in five then loses a
        // character. Most of the others stay exact, so the routes themselves are reached and not
        // just the 404 answer.
        if (random() % 3 == 0) {
            int n = random() % 6;
            for (int k = 0; k < n; ++k) path += pieces[random() % pieces.size()];
        }
        if (random() % 5 == 0 && !path.empty()) path.erase(random() % path.size(), 1);
        const std::string& method = methods[random() % methods.size()];
        std::string query = random() % 4 == 0 ? "since=" + std::to_string(random()) + "&steps_per_beat=-3" : "";
        const std::string& body = bodies[random() % bodies.size()];
        // Calls the dispatcher directly and not through call(), which would cut the path at a '?'
        // and turn the answer into text. Here a '?' stays in the path, and the error object can be
        // asked for its code.
        auto answer = routes::dispatch(method, path, query, body, services, std::optional<fs::path>(root));
        const int status = answer ? answer->status : answer.error().status;
        // The list is closed on purpose: a 500 or any other status not named here fails the run,
        // and the message shows the request that caused it.
        EXPECT_TRUE(status == 200 || status == 202 || status == 400 || status == 404 || status == 405 ||
                    status == 409 || status == 503)
            << method << " " << path << " " << body << " -> " << status << " "
            << control::answer_text(answer).body;
        if (!answer) {
            EXPECT_FALSE(answer.error().code.empty());
        }
    }
    // An answer to each request is not quite enough. This last one shows that the service is still
    // usable after all of them.
    EXPECT_EQ(call("GET", "/status").status, 200);  // the engine still answers
}

TEST(ExactTables, EveryExactPathIsFoundAndNothingElse) {
    for (std::string p : {"/status", "/sessions", "/transport", "/record/preview", "/transport/state",
                          "/sessions/summary", "/transport/voice_state", "/project/held", "/transport/finished",
                          "/metrics", "/devices", "/plugins", "/mix/meters"})
        EXPECT_NE(routes::find_exact_get(p), nullptr) << p;
    for (std::string p : {"/transport/play", "/transport/stop", "/session/edit", "/project", "/master/gain",
                          "/audition/resume", "/mix/meters/reset", "/line/notes", "/tracks/mute_overrides/clear",
                          "/render", "/render_batch"})
        EXPECT_NE(routes::find_exact_post(p), nullptr) << p;
    // Near misses: one character short, one too many, another case, a trailing slash, a last
    // letter changed, and a path far longer than any entry. The vector type is spelled out because
    // the list mixes string literals with a std::string.
    for (std::string p : std::vector<std::string>{"", "/", "/statu", "/statuss", "/Status", "/status/", "/transport/pla", "/session/S",
                          "/metricz", std::string(200, '/')}) {
        EXPECT_EQ(routes::find_exact_get(p), nullptr) << p;
        EXPECT_EQ(routes::find_exact_post(p), nullptr) << p;
    }
    // The two tables are separate, so a path that is known for one method is not found for the
    // other.
    EXPECT_EQ(routes::find_exact_get("/transport/play"), nullptr);
    EXPECT_EQ(routes::find_exact_post("/status"), nullptr);
    // Finding something is not enough, as a lookup that gave the same entry for each known path
    // would pass the checks above. Two paths must lead to two different entries.
    EXPECT_NE(routes::find_exact_get("/transport"), routes::find_exact_get("/status"));
}

}  // namespace
