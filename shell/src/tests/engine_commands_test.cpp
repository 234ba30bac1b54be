// The dispatcher and the engine-facing commands against an engine stand-in
// on 127.0.0.1: the requests they send, their answers and their refusals.

#include <gtest/gtest.h>

#include <future>

#include "commands.hpp"
#include "engine_commands.hpp"
#include "fake_engine.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "permissions.hpp"

namespace {

using bridge_test::FakeEngine;

// Pages must come from the engine's own origin, so the port here has to match the one given to
// engine_origin in Bench.
constexpr const char* kPage = "http://127.0.0.1:47615/";

struct Bench {
    FakeEngine engine;
    std::shared_ptr<live::LiveState> live = engine.live_state("secret");
    bool registered = true;
    commands::Dispatcher dispatcher{commands::build_command_table(), [this] {
                                        commands::CommandContext c;
                                        // With registered false the context carries no live state,
                                        // which is how a test plays a shell that has not set it
                                        // up. The callback reads the flag when it runs, so a test
                                        // may change it between calls.
                                        if (registered) c.live = live;
                                        c.engine_origin = permissions::engine_origin(47615);
                                        return c;
                                    }};

    // Turns the asynchronous dispatch into a blocking call. The callback refers to the local
    // promise, and waiting on the future keeps this frame alive until the answer is delivered. A
    // command that never answered would hang the test here.
    commands::Outcome call(std::string command, std::string args, std::string label = "main",
                           std::string page = kPage) {
        std::promise<commands::Outcome> done;
        auto answer = done.get_future();
        dispatcher.dispatch({std::move(command), std::move(args), std::move(label), std::move(page)},
                            [&](commands::Outcome o) { done.set_value(std::move(o)); });
        return answer.get();
    }
};

// Puts success and failure into one string, so a single comparison also catches an outcome of the
// wrong kind.
std::string text(const commands::Outcome& o) { return o ? json::to_compact(*o) : "error: " + o.error(); }

// Routes are matched without their query: /transport/state?x=1 gets the answer set for
// /transport/state. A route with no answer set yields {}, which the live setters still report as
// null.
TEST(EngineCommands, SendTheirRequestsWithTheToken) {
    Bench b;
    b.engine.set("GET /transport/state", {200, R"({"mode":"stopped"})"});
    b.engine.set("POST /record/stop_batch", {200, R"({"ok":1})"});
    b.engine.set("POST /transport/play", {204, ""});
    // The cases fix how arguments become requests. Fields left out of live_track are sent as null,
    // as is a missing song, while a missing or null fromFrame drops out of the query. An insert id
    // is percent-encoded with its dots and slashes, so "eq 1/../x" becomes eq%201%2F%2E%2E%2Fx and
    // stays a single path segment.
    struct Case {
        const char* command;
        const char* args;
        const char* method;
        const char* target;
        const char* body;
        const char* answer;
    } cases[] = {
        {"transport_state", "{}", "GET", "/transport/state", "", R"({"mode":"stopped"})"},
        {"transport_query", R"({"path":"/transport/state?x=1"})", "GET", "/transport/state?x=1", "",
         R"({"mode":"stopped"})"},
        {"transport_command", R"({"path":"/record/stop_batch","body":{"a":[1,2]}})", "POST", "/record/stop_batch",
         R"({"a":[1,2]})", R"({"ok":1})"},
        {"transport_command", R"({"path":"/transport/play","body":null})", "POST", "/transport/play", "null", "null"},
        {"studio_edit", R"({"edit":{"family":"read"}})", "POST", "/session/edit_by_song",
         R"({"song":null,"edit":{"family":"read"}})", "{}"},
        {"studio_edit", R"({"song":"A b","edit":1})", "POST", "/session/edit_by_song", R"({"song":"A b","edit":1})",
         "{}"},
        {"live_capture_preview", R"({"since":0,"channels":"stereo"})", "GET", "/record/preview?since=0&channels=stereo",
         "", "{}"},
        {"live_capture_preview", R"({"since":7,"fromFrame":-3,"channels":"2"})", "GET",
         "/record/preview?since=7&from_frame=-3&channels=2", "", "{}"},
        {"live_capture_preview", R"({"since":7,"fromFrame":null,"channels":"1"})", "GET",
         "/record/preview?since=7&channels=1", "", "{}"},
        {"live_master", R"({"gainDb":-6.5})", "POST", "/master/gain", R"({"gain_db":-6.5})", "null"},
        {"live_master", R"({"gainDb":0.1})", "POST", "/master/gain", R"({"gain_db":0.1})", "null"},
        {"live_track", R"({"track":2,"mute":true})", "POST", "/track/2",
         R"({"gain_db":null,"pan":null,"mute":true,"solo":null})", "null"},
        {"live_track", R"({"track":1,"gainDb":3,"pan":-0.5,"mute":false,"solo":true})", "POST", "/track/1",
         R"({"gain_db":3.0,"pan":-0.5,"mute":false,"solo":true})", "null"},
        {"live_insert", R"({"track":3,"insertId":"eq 1/../x","param":"gain","value":2.25})", "POST",
         "/track/3/insert/eq%201%2F%2E%2E%2Fx/param", R"({"param":"gain","value":2.25})", "null"},
        {"live_watch_spectrum", R"({"track":4,"insertId":"eq-1","watch":true})", "POST", "/track/4/insert/eq-1/live",
         R"({"watch":true})", "null"},
    };
    for (const auto& c : cases) {
        // Forgets the requests seen so far but keeps the answers set above, so the count below
        // covers this case alone.
        b.engine.clear();
        auto answer = b.call(c.command, c.args);
        EXPECT_EQ(text(answer), c.answer) << c.command << " " << c.args;
        auto seen = b.engine.seen();
        // Stops the test here if nothing arrived, since the lines below read the first element.
        ASSERT_EQ(seen.size(), 1u) << c.command << " " << c.args;
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].target, c.target);
        EXPECT_EQ(seen[0].token, "secret");
        // An empty expected body marks a GET, for which nothing is compared. Other bodies are
        // compared as parsed JSON, so spacing does not matter.
        if (*c.body) {
            EXPECT_TRUE(json::parse(seen[0].body).value() == json::parse(c.body).value()) << seen[0].body;
        }
    }
}

// Each refusal has to come before any network traffic. Routes are checked for their first
// character, for forbidden characters and for ".." segments; arguments for presence, type and
// range. Command names must match exactly, so a capital letter or a trailing space makes an
// unknown command.
TEST(EngineCommands, RefusalsSendNothing) {
    Bench b;
    // In "/a\nb" the raw string leaves the escape to the JSON parser, so the route check meets a
    // real line feed. A missing argument and a null one give different errors, and a body is
    // refused only when missing: the test above sends null as a valid one. Even transport_state,
    // which needs no arguments, insists on an object.
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    } cases[] = {
        {"transport_query", R"({"path":"transport/state"})", "the route must begin with \"/\": transport/state"},
        {"transport_query", R"({"path":"http://x/"})", "the route must begin with \"/\": http://x/"},
        {"transport_query", R"({"path":"/a b"})", "the route holds a space, a control character or \"#\""},
        {"transport_query", R"({"path":"/a\nb"})", "the route holds a space, a control character or \"#\""},
        {"transport_command", R"({"path":"/a#b","body":1})", "the route holds a space, a control character or \"#\""},
        {"transport_command", R"({"path":"/track/../status","body":1})", "the route holds a \"..\" segment"},
        {"transport_command", R"({"path":"/..","body":1})", "the route holds a \"..\" segment"},
        {"transport_command", R"({"path":"/record/stop"})", "transport_command: argument body: missing"},
        {"transport_query", R"({})", "transport_query: argument path: missing"},
        {"transport_query", R"({"path":null})", "transport_query: argument path: null"},
        {"live_capture_preview", R"({"since":0,"channels":"Stereo"})", "unknown capture channel: Stereo"},
        {"live_capture_preview", R"({"since":0,"channels":"3"})", "unknown capture channel: 3"},
        {"live_capture_preview", R"({"since":0,"channels":""})", "unknown capture channel: "},
        {"live_capture_preview", R"({"since":0,"fromFrame":1.5,"channels":"1"})",
         "live_capture_preview: argument fromFrame: expected a signed 64-bit integer"},
        {"live_capture_preview", R"({"since":-1,"channels":"1"})",
         "live_capture_preview: argument since: expected an integer from 0 to 4294967295"},
        {"live_track", R"({"track":1.5})", "live_track: argument track: expected an integer from 0 to 4294967295"},
        {"live_track", R"({"track":1,"mute":"yes"})", "live_track: argument mute: expected true or false"},
        {"live_insert", R"({"track":1,"insertId":"a","value":1})", "live_insert: argument param: missing"},
        {"live_master", R"({"gainDb":"0"})", "live_master: argument gainDb: expected a number"},
        {"live_master", "[1]", "live_master: the arguments are not a JSON object"},
        {"live_master", "null", "live_master: the arguments are not a JSON object"},
        {"transport_state", "7", "transport_state: the arguments are not a JSON object"},
        {"live_watch_meters", R"({"active":1})", "live_watch_meters: argument active: expected true or false"},
        {"Transport_state", "{}", "unknown command: Transport_state"},
        {"transport_state ", "{}", "unknown command: transport_state "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(b.call(c.command, c.args)), std::string("error: ") + c.error) << c.command << " " << c.args;
    }
    // Checked once after the loop, so it covers all the cases together.
    EXPECT_EQ(b.engine.count(), 0u);
}

// The engine's error member becomes the message and its code member is left out; a body that is
// not JSON is passed on as plain text.
TEST(EngineCommands, EngineErrorsAndTimeoutsChoice) {
    Bench b;
    b.engine.set("GET /transport/state", {409, R"({"error":"busy now","code":"busy"})"});
    EXPECT_EQ(text(b.call("transport_state", "{}")), "error: engine /transport/state (409): busy now");
    b.engine.set("POST /track/1", {500, "oops"});
    EXPECT_EQ(text(b.call("live_track", R"({"track":1})")), "error: engine /track/1 (500): oops");
    using engine_commands::command_limit;
    // The word batch selects the long limit wherever it stands, even in the query as in
    // /x?mode=batch. The match is case-sensitive, so stop_Batch gets 200 seconds.
    EXPECT_EQ(command_limit("/record/stop_batch"), std::chrono::seconds(3600));
    EXPECT_EQ(command_limit("/transport/batch_by_song"), std::chrono::seconds(3600));
    EXPECT_EQ(command_limit("/x?mode=batch"), std::chrono::seconds(3600));
    EXPECT_EQ(command_limit("/record/stop_Batch"), std::chrono::seconds(200));
}

// The window label and page origin are checked before the state, so a caller that is not allowed
// learns nothing about what is registered.
TEST(Dispatcher, ChecksLabelOriginAndStateBeforeAnything) {
    Bench b;
    EXPECT_EQ(text(b.call("transport_state", "{}", "popup")), "error: transport_state: not allowed here");
    // Only the port differs from the engine's origin, and that is enough for a refusal.
    EXPECT_EQ(text(b.call("transport_state", "{}", "main", "http://127.0.0.1:47617/")),
              "error: transport_state: not allowed here");
    // Origins are compared by host name as written, so localhost does not pass for 127.0.0.1.
    EXPECT_EQ(text(b.call("transport_state", "{}", "main", "http://localhost:47615/")),
              "error: transport_state: not allowed here");
    EXPECT_EQ(text(b.call("live_master", "{\"gainDb\":1}", "insert-x", "http://10.0.0.2:47615/")),
              "error: live_master: not allowed here");
    // Label and origin are fine here, but the context holds only the live state, and
    // restart_engine needs something else.
    EXPECT_EQ(text(b.call("restart_engine", "{}")), "error: restart_engine: state not registered");
    b.registered = false;
    EXPECT_EQ(text(b.call("live_master", "{\"gainDb\":1}")), "error: live_master: state not registered");
    EXPECT_EQ(text(b.call("live_watch_meters", "{\"active\":true}")), "error: live_watch_meters: state not registered");
    // Taken before the first permitted call, so it proves that none of the refusals above reached
    // the engine.
    EXPECT_EQ(b.engine.count(), 0u);
    b.registered = true;
    // A label that starts with insert- is accepted when the page has the right origin, unlike
    // popup above.
    EXPECT_EQ(text(b.call("transport_state", "{}", "insert-eq-2")), "{}");
    EXPECT_EQ(b.engine.count(), 1u);
}

TEST(Dispatcher, TasksRunSideBySide) {
    Bench b;
    // Atomic because the callbacks may run on several threads at once.
    std::atomic<int> answered{0};
    for (int i = 0; i < 40; ++i)
        b.dispatcher.dispatch({"transport_state", "{}", "main", kPage},
                              [&](commands::Outcome o) { answered += o.has_value() ? 1 : 0; });
    // Waits for all outstanding callbacks. They refer to answered, which is destroyed before b, so
    // leaving the test without this wait could let a late callback write to a dead variable.
    b.dispatcher.drain();
    EXPECT_EQ(answered.load(), 40);
    EXPECT_EQ(b.engine.count(), 40u);
}

}  // namespace
