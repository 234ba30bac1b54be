// A track's live inserts and the presets through the stand-in, in front of the
// real engine with a song loaded: the engine's insert routes at the track's
// number, factory and user presets, and names refused without a trace on disk.

#include <gtest/gtest.h>

#include <set>

#include "bin/backend/standin_files.hpp"
#include "bin/backend/tests/standin_support.hpp"
#include "json/write.hpp"

namespace {

using namespace standin_test;

class InsertRoutes : public WithEngine {
protected:
    // The order counts: the engine runs before the song is made, both tracks exist before inserts
    // go on Voix, and prepare comes last so that the song is loaded with its inserts. Basse is
    // added first, and the chain preset test relies on finding it at index 0. A fatal assertion in
    // a helper leaves only that helper, hence the wrapper around each call.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(create_song("Mix"));
        for (std::string_view track : {"Basse", "Voix"}) ASSERT_NO_FATAL_FAILURE(add_track(track, "audio", "Mix"));
        delay = added("Voix", "delay");
        eq = added("Voix", "eq");
        ASSERT_FALSE(delay.empty());
        ASSERT_FALSE(eq.empty());
        ASSERT_NO_FATAL_FAILURE(prepare("Mix"));
    }
    // Fixes the song to Mix. This declaration hides the base class's edit, so the call has to name
    // WithEngine to reach the version that takes a song.
    net_testing::Reply edit(std::string_view e) { return WithEngine::edit(e, "Mix"); }
    // Adds a built-in insert through an edit and returns the id found under detail.id in the
    // reply. Any missing or wrongly typed step gives an empty string, which SetUp turns into a
    // failure. The track and kind go into the JSON unescaped, so they must hold no quotes or
    // backslashes.
    std::string added(std::string_view track, std::string_view kind) {
        auto r = edit(R"({"family":"inserts","op":"add","name":")" + std::string(track) + R"(","kind":")" +
                      std::string(kind) + R"(","path":""})");
        auto v = json::parse(r.body);
        const json::Value* detail = v ? v->get("detail") : nullptr;
        const json::Value* id = detail && detail->is_object() ? detail->get("id") : nullptr;
        return id && id->is_string() ? id->as_string() : std::string();
    }
    // Looks the insert up in session.json on disk, across all tracks, so the result is what was
    // saved and not what the engine currently plays. The match is returned by value because the
    // parsed document dies with this call; an id found nowhere gives a default Value.
    json::Value stored_insert(std::string_view id) {
        auto doc = json::parse(testing_support::read_all(home.root / "Mix" / "studio" / "session.json"));
        for (const auto& t : doc->get("tracks")->as_array())
            for (const auto& i : t.get("inserts")->as_array())
                if (i.get("id")->as_string() == id) return i;
        return json::Value();
    }
    // Reads one stored setting of an insert; the id should be one the session holds.
    double stored_param(std::string_view id, std::string_view param) {
        json::Value insert = stored_insert(id);
        for (const auto& p : insert.get("params")->as_array())
            if (p.get("param")->as_string() == param) return p.get("value")->number().as_double();
        // A number no test expects, so a parameter that is absent from the session fails the
        // comparison instead of passing for a real value.
        return -12345;
    }
    // Every file under the studio root's presets folder, with its text.
    std::set<std::string> preset_files() {
        // Files are entered as path=content and folders as path/, so two snapshots differ when a
        // file is created, removed or rewritten, and even when only an empty folder appears.
        std::set<std::string> out;
        std::error_code ec;
        // With the error code overloads a presets folder that does not exist yet yields an empty
        // set instead of an exception. An error during the walk ends it.
        for (fs::recursive_directory_iterator it(home.root / "presets", ec), end; !ec && it != end; it.increment(ec))
            out.insert(it->path().string() + (it->is_regular_file() ? "=" + testing_support::read_all(it->path()) : "/"));
        return out;
    }

    // Ids of the two inserts SetUp puts on Voix, delay first and eq second.
    std::string delay, eq;
};

// Reads the chain by track name, runs a table of live requests on it, then checks that the live
// value moved while the stored one did not, and ends with the song-wide list and the refusals.
TEST_F(InsertRoutes, TheTrackNameReachesTheEngineInsertRoutesAtItsNumber) {
    auto chain = ask("GET", "/api/session/Mix/track/Voix/inserts");
    ASSERT_EQ(chain.status, 200) << chain.body;
    EXPECT_NE(chain.body.find(delay), std::string::npos) << chain.body;
    EXPECT_NE(chain.body.find(eq), std::string::npos) << chain.body;
    auto other = ask("GET", "/api/session/Mix/track/Basse/inserts");
    ASSERT_EQ(other.status, 200) << other.body;
    // The delay must be missing here: if both names led to the same engine track, the checks on
    // Voix alone would still pass.
    EXPECT_EQ(other.body.find(delay), std::string::npos) << other.body;

    // The path is the part after the track's URL, and status is the reply expected for that body.
    struct Case {
        std::string method, path, body;
        int status;
    } cases[] = {
        {"POST", "/inserts/live", R"({"id":")" + delay + R"(","param":"time_ms","value":400})", 200},
        {"POST", "/inserts/live-bypass", R"({"id":")" + delay + R"(","bypass":true})", 200},
        {"POST", "/inserts/solo-band", R"({"id":")" + eq + R"(","band":2})", 200},
        {"POST", "/inserts/solo-band", R"({"id":")" + eq + R"(","band":null})", 200},
        {"POST", "/inserts/spectrum/watch", R"({"id":")" + eq + R"(","watch":true})", 200},
        {"GET", "/inserts/" + eq + "/spectrum", "", 200},
        {"POST", "/inserts/spectrum/watch", R"({"id":")" + eq + R"(","watch":false})", 200},
        {"GET", "/inserts/" + delay + "/editor", "", 200},
        // Bodies without what the engine needs, and an insert the track lacks.
        {"POST", "/inserts/live", R"({"id":")" + delay + R"(","param":"time_ms"})", 400},
        {"POST", "/inserts/live-bypass", R"({"bypass":true})", 400},
        {"POST", "/inserts/spectrum/watch", R"({"id":")" + eq + R"(","watch":"yes"})", 400},
        {"POST", "/inserts/live", R"({"id":"nowhere","param":"time_ms","value":1})", 400},
    };
    // The rows run in table order on one engine, so the spectrum is read between the request that
    // turns watching on and the one that turns it off.
    for (const auto& c : cases) {
        auto r = ask(c.method, "/api/session/Mix/track/Voix" + c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " -> " << r.body;
    }
    // The live value is heard, the session keeps its stored one.
    chain = ask("GET", "/api/session/Mix/track/Voix/inserts");
    EXPECT_NE(chain.body.find(R"("value":400)"), std::string::npos) << chain.body;
    // The live route set 400, yet the file still holds the 250 the delay was added with.
    EXPECT_EQ(stored_param(delay, "time_ms"), 250);

    // Every chain with inserts, by track name.
    auto all = ask("GET", "/api/session/Mix/inserts/live");
    ASSERT_EQ(all.status, 200) << all.body;
    auto chains = json::parse(all.body);
    ASSERT_TRUE(chains && chains->is_array()) << all.body;
    // Basse has no inserts and is left out, so one chain remains of the song's two tracks.
    ASSERT_EQ(chains->as_array().size(), 1u) << all.body;
    EXPECT_EQ(chains->as_array()[0].get("track")->as_string(), "Voix");
    EXPECT_EQ(chains->as_array()[0].get("inserts")->as_array().size(), 2u);

    // A track name the song lacks is a 404, whereas an unknown insert on a known track, as in the
    // table above, is a 400.
    auto unknown = ask("GET", "/api/session/Mix/track/Nobody/inserts");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_NE(unknown.body.find(R"("code":"not_found")"), std::string::npos);
    // No insert has the id x. The refusal must carry its code as well as the status.
    auto compare = ask("POST", "/api/session/Mix/track/Voix/inserts/compare", R"({"insert_id":"x"})");
    EXPECT_EQ(compare.status, 400);
    EXPECT_NE(compare.body.find(R"("code":"session.broken")"), std::string::npos) << compare.body;
}

// Follows the delay through its slots: it starts on a with no b, switching to b brings b into
// being, and going back to a leaves b in existence. The two chain routes and the event stream must
// all agree.
TEST_F(InsertRoutes, LiveChainsReportTheStoredSettingsSlot) {
    // The slot of the delay in each answer that carries the live chain.
    auto slots = [&] {
        // Gets one entry from the track's chain and then one from the song's chains, so each
        // expected list holds the same text twice. A route that omits the delay makes the list
        // shorter and fails the comparison.
        std::vector<std::string> out;
        auto find = [&](const json::Value& chain) {
            for (const auto& i : chain.as_array())
                if (i.get("id") && i.get("id")->is_string() && i.get("id")->as_string() == delay) {
                    // A mark that is absent or of the wrong type is written as ?, so the failure
                    // message shows which one was wrong.
                    const json::Value* a = i.get("active_slot");
                    const json::Value* b = i.get("slot_b_exists");
                    out.push_back((a && a->is_string() ? a->as_string() : "?") + "/" +
                                  (b && b->is_bool() ? (b->as_bool() ? "b" : "no b") : "?"));
                }
        };
        auto track = ask("GET", "/api/session/Mix/track/Voix/inserts");
        if (auto v = json::parse(track.body); v && v->is_array()) find(*v);
        auto all = ask("GET", "/api/session/Mix/inserts/live");
        if (auto v = json::parse(all.body); v && v->is_array())
            for (const auto& c : v->as_array())
                if (c.get("track")->as_string() == "Voix") find(*c.get("inserts"));
        return out;
    };
    // Starts with a comma because it is spliced in right after the name field of each slot edit.
    const std::string id = R"(,"id":")" + delay + R"(")";
    EXPECT_EQ(slots(), (std::vector<std::string>{"a/no b", "a/no b"}));
    ASSERT_EQ(edit(R"({"family":"inserts","op":"slot","name":"Voix")" + id + R"(,"slot":"b"})").status, 200);
    EXPECT_EQ(slots(), (std::vector<std::string>{"b/b", "b/b"}));
    ASSERT_EQ(edit(R"({"family":"inserts","op":"slot","name":"Voix")" + id + R"(,"slot":"a"})").status, 200);
    EXPECT_EQ(slots(), (std::vector<std::string>{"a/b", "a/b"}));

    // The stream's chains carry the same marks.
    ASSERT_EQ(edit(R"({"family":"inserts","op":"slot","name":"Voix")" + id + R"(,"slot":"b"})").status, 200);
    // The stream stays open, so it is read piece by piece with wait_for on a client of its own,
    // with the browser headers and the token cookie put in by hand.
    net_testing::Client client(s->port);
    client.send(request("GET", "/api/session/Mix/inserts/events", {}, std::string(kBrowser) + cookie(engine->token)));
    ASSERT_TRUE(client.wait_for("event: live", std::chrono::seconds(5))) << client.pending().substr(0, 300);
    // Matches raw text, so the two fields must be adjacent, in this order and without spaces. Slot
    // b was chosen before the stream was opened, so its chains must already show it.
    ASSERT_TRUE(client.wait_for(R"("active_slot":"b","slot_b_exists":true)", std::chrono::seconds(5)))
        << client.pending().substr(0, 600);
}

// Guards against a stale chain: a read made straight after an edit or an undo must already show
// the new time, although the engine catches up on another thread.
TEST_F(InsertRoutes, ALiveChainReadJustAfterAnEditOrItsUndoShowsIt) {
    // The delay's time in the song's chains and in the track's chain, as read now.
    auto times = [&] {
        // Holds the value from the song's chains first and then the one from the track's chain,
        // hence the pairs in the expectations.
        std::vector<double> out;
        auto find = [&](const json::Value& chain) {
            for (const auto& i : chain.as_array()) {
                if (!i.get("id") || !i.get("id")->is_string() || i.get("id")->as_string() != delay) continue;
                // Live chains list their settings under parameters, keyed by id, unlike
                // session.json, where stored_param looks under params, keyed by param.
                for (const auto& p : i.get("parameters")->as_array())
                    if (p.get("id")->as_string() == "time_ms") out.push_back(p.get("value")->number().as_double());
            }
        };
        auto all = ask("GET", "/api/session/Mix/inserts/live");
        if (auto v = json::parse(all.body); v && v->is_array())
            for (const auto& c : v->as_array())
                if (c.get("track")->as_string() == "Voix") find(*c.get("inserts"));
        auto track = ask("GET", "/api/session/Mix/track/Voix/inserts");
        if (auto v = json::parse(track.body); v && v->is_array()) find(*v);
        return out;
    };
    ASSERT_EQ(times(), (std::vector<double>{250, 250}));
    // The engine brings its chains to the session on a thread of its own, which a read starts: each
    // edit is followed by the session read the pages make, then by the chain reads at once.
    const auto changed = [&](const std::string& e) {
        // These assertions leave only the lambda, which is why its callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(edit(e).status, 200) << e;
        ASSERT_EQ(edit(R"({"family":"read","what":"info"})").status, 200);
    };
    // The times run from 260 at step 1 to 450 at step 20. None repeats or equals 250, so a value
    // left over from an earlier round cannot pass for the current one, and the repetition gives a
    // race more chances to show.
    for (int step = 1; step <= 20; ++step) {
        const double time = 250 + 10 * step;
        // The cast to int makes the text 260, where to_string on the double would give 260.000000.
        ASSERT_NO_FATAL_FAILURE(changed(R"({"family":"inserts","op":"configure","name":"Voix","id":")" + delay +
                                        R"(","params":[["time_ms",)" + std::to_string(static_cast<int>(time)) + "]]}"));
        EXPECT_EQ(times(), (std::vector<double>{time, time})) << "after the edit of step " << step;
        // Takes back this round's single edit, so every round starts from 250 again.
        ASSERT_NO_FATAL_FAILURE(changed(R"({"family":"history","direction":"undo"})"));
        EXPECT_EQ(times(), (std::vector<double>{250, 250})) << "after the undo of step " << step;
    }
    EXPECT_EQ(stored_param(delay, "time_ms"), 250);
}

// Takes the delay through 110 from a factory preset, 333 saved as a user preset and 90 set
// afterwards, so that each later reading can have only one source. It then copies a whole chain
// from Voix to Basse.
TEST_F(InsertRoutes, FactoryAndUserPresetsApplySaveRenameAndDelete) {
    // A factory preset of every built-in kind.
    for (std::string_view kind : {"eq", "compressor", "delay", "reverb", "limiter", "convolver"}) {
        auto list = ask("GET", "/api/presets/effects/" + std::string(kind));
        ASSERT_EQ(list.status, 200) << kind;
        EXPECT_NE(list.body.find(R"("factory":true)"), std::string::npos) << kind << list.body;
    }
    auto applied = ask("POST", "/api/presets/apply",
                       R"({"song":"Mix","track":"Voix","insert_id":")" + delay + R"(","kind":"delay","name":"Slapback"})");
    ASSERT_EQ(applied.status, 200) << applied.body;
    // Applying a preset changes the stored session, unlike the live route, so the values are read
    // from disk.
    EXPECT_EQ(stored_param(delay, "time_ms"), 110);
    EXPECT_EQ(stored_param(delay, "feedback"), 0.15);

    // 333 is neither the initial 250 nor the factory 110, so finding it later proves that the user
    // preset was applied.
    ASSERT_EQ(edit(R"({"family":"inserts","op":"configure","name":"Voix","id":")" + delay +
                   R"(","params":[["time_ms",333]]})")
                  .status,
              200);
    // The name has an accent, spaces and guillemets, to show that it survives the trip to a file
    // name and back.
    auto saved = ask("POST", "/api/presets/save",
                     R"({"song":"Mix","track":"Voix","insert_id":")" + delay + R"(","name":"Écho « court »"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    const fs::path folder = home.root / "presets" / "effects" / "delay";
    EXPECT_TRUE(fs::exists(folder / (backend_standin::encode_name("Écho « court »") + ".json")));
    auto list = ask("GET", "/api/presets/effects/delay");
    EXPECT_NE(list.body.find(R"({"name":"Écho « court »","factory":false,"params":[)"), std::string::npos) << list.body;
    // Saving again under the same name without an overwrite flag is a conflict.
    EXPECT_EQ(ask("POST", "/api/presets/save",
                  R"({"song":"Mix","track":"Voix","insert_id":")" + delay + R"(","name":"Écho « court »"})")
                  .status,
              409);

    // Moves the delay away from 333, otherwise the apply below would pass without doing anything.
    ASSERT_EQ(edit(R"({"family":"inserts","op":"configure","name":"Voix","id":")" + delay +
                   R"(","params":[["time_ms",90]]})")
                  .status,
              200);
    EXPECT_EQ(ask("PATCH", "/api/presets/rename", R"({"kind":"delay","name":"Écho « court »","new_name":"Court"})").status,
              200);
    EXPECT_EQ(ask("POST", "/api/presets/apply",
                  R"({"song":"Mix","track":"Voix","insert_id":")" + delay + R"(","kind":"delay","name":"Court"})")
                  .status,
              200);
    // Back from 90 to 333: the settings followed the preset through its rename.
    EXPECT_EQ(stored_param(delay, "time_ms"), 333);
    EXPECT_EQ(ask("DELETE", "/api/presets/effects/delay/Court").status, 200);
    EXPECT_FALSE(fs::exists(folder / "Court.json"));

    // A chain saved from one track replaces another's inserts.
    ASSERT_EQ(ask("POST", "/api/presets/chains/save", R"({"song":"Mix","track":"Voix","name":"Voix chaîne"})").status,
              200);
    auto chains = ask("GET", "/api/presets/chains");
    EXPECT_NE(chains.body.find(R"("name":"Voix chaîne")"), std::string::npos) << chains.body;
    auto chained = ask("POST", "/api/presets/chains/apply", R"({"song":"Mix","track":"Basse","name":"Voix chaîne"})");
    ASSERT_EQ(chained.status, 200) << chained.body;
    auto doc = json::parse(testing_support::read_all(home.root / "Mix" / "studio" / "session.json"));
    // A reference into doc, which must stay alive while it is used. Index 0 is Basse because SetUp
    // adds it first, and the next line checks that.
    const auto& basse = doc->get("tracks")->as_array()[0];
    ASSERT_EQ(basse.get("name")->as_string(), "Basse");
    ASSERT_EQ(basse.get("inserts")->as_array().size(), 2u) << json::to_compact(basse);
    // The delay was added before the eq, so it also comes first in the copied chain.
    EXPECT_EQ(basse.get("inserts")->as_array()[0].get("kind")->as_string(), "delay");
}

// Sends bad names through every name-taking preset call below, then bad kinds, and checks that
// each refusal left both the presets folder and the delay as they were.
TEST_F(InsertRoutes, BadNamesAndKindsAreRefusedWithAKeyAndTouchNothing) {
    // Gives the rename calls an existing preset to work on and makes sure the snapshot below is
    // not empty.
    ASSERT_EQ(ask("POST", "/api/presets/save",
                  R"({"song":"Mix","track":"Voix","insert_id":")" + delay + R"(","name":"Gardé"})")
                  .status,
              200);
    ASSERT_EQ(ask("POST", "/api/presets/chains/save", R"({"song":"Mix","track":"Voix","name":"Gardée"})").status, 200);
    const auto before = preset_files();
    const std::string bad[] = {"", "   ", "a/b", R"(a\\b)", ".", "..", R"(a\u0000b)", R"(a\u0001b)", R"(x\ny)",
                               "../../escape"};
    for (const auto& name : bad) {
        const std::string at = R"(,"name":")" + name + "\"";
        // Seven calls for each of the ten names. Rename appears twice, with the bad name once as
        // the new name and once as the old one.
        struct Call {
            std::string method, target, body;
        } calls[] = {
            {"POST", "/api/presets/save", R"({"song":"Mix","track":"Voix","insert_id":")" + delay + "\"" + at + "}"},
            {"POST", "/api/presets/save",
             R"({"song":"Mix","track":"Voix","insert_id":")" + delay + "\"" + at + R"(,"overwrite":true})"},
            {"POST", "/api/presets/apply",
             R"({"song":"Mix","track":"Voix","insert_id":")" + delay + R"(","kind":"delay")" + at + "}"},
            {"PATCH", "/api/presets/rename", R"({"kind":"delay","name":"Gardé","new_name":")" + name + "\"}"},
            {"PATCH", "/api/presets/rename", R"({"kind":"delay","new_name":"Autre")" + at + "}"},
            {"POST", "/api/presets/chains/save", R"({"song":"Mix","track":"Voix")" + at + "}"},
            {"POST", "/api/presets/chains/apply", R"({"song":"Mix","track":"Basse")" + at + "}"},
        };
        for (const auto& c : calls) {
            auto r = ask(c.method, c.target, c.body);
            EXPECT_EQ(r.status, 400) << c.target << " " << c.body << " -> " << r.body;
            // The status alone would not do, since a 400 could also come from a malformed body;
            // the code shows that the name was the reason.
            EXPECT_NE(r.body.find(R"("code":"preset.name_invalid")"), std::string::npos) << c.body << " -> " << r.body;
        }
    }
    // Here the name is part of the URL, so it has to be judged after percent-decoding: %2E is a
    // dot, %2F a slash, %5C a backslash, %20 a lone space and %00 a NUL.
    for (std::string_view target : {"/api/presets/effects/delay/..", "/api/presets/effects/delay/%2E",
                                    "/api/presets/effects/delay/a%2Fb", "/api/presets/effects/delay/a%5Cb",
                                    "/api/presets/effects/delay/a%01b", "/api/presets/effects/delay/%20",
                                    "/api/presets/chains/..", "/api/presets/chains/a%00b"}) {
        auto r = ask("DELETE", target);
        EXPECT_EQ(r.status, 400) << target << " -> " << r.body;
        EXPECT_NE(r.body.find(R"("code":"preset.name_invalid")"), std::string::npos) << target << " -> " << r.body;
    }
    // The kind picks a folder under presets/effects, so an unknown one is refused on listing,
    // deleting and applying alike, even with a preset name that is valid.
    for (std::string_view kind : {"bogus", "..", "presets", "vst3x"}) {
        EXPECT_EQ(ask("GET", "/api/presets/effects/" + std::string(kind)).status, 400) << kind;
        EXPECT_EQ(ask("DELETE", "/api/presets/effects/" + std::string(kind) + "/Gardé").status, 400) << kind;
        auto r = ask("POST", "/api/presets/apply",
                     R"({"song":"Mix","track":"Voix","insert_id":")" + delay + R"(","kind":")" + std::string(kind) +
                         R"(","name":"Gardé"})");
        EXPECT_EQ(r.status, 400) << kind;
        EXPECT_NE(r.body.find(R"("code":"preset.kind_invalid")"), std::string::npos) << r.body;
    }
    // Compares paths and contents after all the refused calls, including the saves with overwrite
    // set.
    EXPECT_EQ(preset_files(), before);
    // None of the refused applies reached the session either.
    EXPECT_EQ(stored_param(delay, "time_ms"), 250);
}

}  // namespace
