/*
 * Checks the editor calls that work by track and insert id: opening, closing, status, preset
 * capture and the refusals. The fixture writes an insert chain and four tracks straight into the
 * service, so no plug-in is loaded, and use() installs a scripted shell helper, which must be in
 * place before an editor is opened. That helper leaves args, starts, pid and input files named
 * after the editor's title, and the tests read them to learn what was sent and how many processes
 * ran.
 */
#include "application/service/plugins/editor_operations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "application/service/engine_service.hpp"
#include "application/service/plugins/ostrel_client.hpp"
#include "application/service/plugins/tests/fake_editor.hpp"
#include "domain/renderer/insert_build.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using fake_helper::EditorScript;
using control::InstrumentEditorResponse;
using service::ServiceError;

inserts::InsertDescription description(std::string id, inserts::InsertKind kind, std::optional<std::string> path,
                                       bool failed = false) {
    inserts::InsertDescription d;
    d.id = std::move(id);
    d.kind = kind;
    d.path = std::move(path);
    d.failed = failed;
    return d;
}

// The tests write the expected value in braces in the order track, open, has_editor, preset,
// saved: {5, false, true, "", false} is a closed insert on track 5 that has an editor.
bool same(const InstrumentEditorResponse& a, const InstrumentEditorResponse& b) {
    return a.track == b.track && a.open == b.open && a.has_editor == b.has_editor && a.preset == b.preset &&
           a.saved == b.saved;
}

// Track 5 holds only inserts, and tracks 2, 3, 4 and 6 exist only in the project. The ids 7, 8, 9
// and 99 must stay unused, because tests look them up to find nothing.
class EditorOperations : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = service::create_engine_service(service::engine_null_choice());
        ASSERT_TRUE(s.has_value());
        svc = *s;
        preset = (dir.path() / "current.vstpreset").string();
        std::ofstream(preset) << "preset";
        auto g = service::lock_service(*svc);
        inserts::ChainHandles chain;
        // Only "v" can be opened; the other entries each bring one refusal: wrong kind, failed
        // load, no path, empty path.
        chain.descriptions.push_back(description("eq1", inserts::InsertKind::eq, std::nullopt));
        auto v = description("v", inserts::InsertKind::vst3, "/modules/Some Synth.vst3");
        for (auto [id, value] : {std::pair{"5", 0.5}, std::pair{"9", 0.25}}) {
            inserts::ParameterInfo p;
            p.id = id;
            p.value = value;
            v.parameters.push_back(p);
        }
        chain.descriptions.push_back(v);
        chain.descriptions.push_back(description("bad", inserts::InsertKind::vst3, "/modules/Bad.vst3", true));
        chain.descriptions.push_back(description("nopath", inserts::InsertKind::vst3, std::nullopt));
        chain.descriptions.push_back(description("empty", inserts::InsertKind::vst3, ""));
        g->insert_registry[5] = chain;

        control::ProjectRequest project = service::empty_project();
        control::TrackRequest synth;
        synth.id = 2;
        synth.name = "Keys";
        synth.instrument = control::InstrumentRequest{"vst3", "/modules/Piano.vst3", {{"3", 0.75}}, preset};
        control::TrackRequest builtin;
        builtin.id = 3;
        builtin.instrument = control::InstrumentRequest{"synth", "", {}, ""};
        control::TrackRequest bare;
        bare.id = 4;
        control::TrackRequest no_preset;
        no_preset.id = 6;
        no_preset.instrument = control::InstrumentRequest{"vst3", "/modules/Plain.vst3", {}, ""};
        project.tracks = {synth, builtin, bare, no_preset};
        g->project = project;
        g->instrument_status[2].kind = "vst3";
        g->instrument_status[2].path = "/modules/Piano.vst3";
        g->instrument_status[3].kind = "builtin";
    }
    // Overwrites the same script file on each call, so a test can change the helper's behaviour
    // between two openings.
    void use(const fake_helper::EditorScript& script) {
        env.set("CORVANE_OSTREL", fake_helper::write_editor(dir.path(), script).string());
    }
    fs::path file(const std::string& kind, const std::string& title) const { return dir.path() / (kind + "-" + title); }

    // Members are destroyed in reverse order: svc is released first, while the environment setting
    // and the script folder still exist.
    testing_support::TempDir dir{"editor-ops"};
    testing_support::ScopedEnv env;
    std::shared_ptr<service::EngineService> svc;
    std::string preset;
};

// Only the last extension is removed, so archive.tar.vst3 keeps "archive.tar". A path without a
// stem gives "Plugin", and the byte 0xff, which is not valid UTF-8, becomes the replacement
// character U+FFFD, encoded as EF BF BD.
TEST(EditorOperationsTitle, FileStemOrPlugin) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/m/Some Synth.vst3", "Some Synth"}, {"Gain.vst3", "Gain"}, {"/m/archive.tar.vst3", "archive.tar"},
        {"/", "Plugin"}, {"", "Plugin"}, {"/m/\xff.vst3", "\xEF\xBF\xBD"}};
    for (const auto& [path, title] : cases) EXPECT_EQ(inserts_api::editor_title(path), title) << path;
}

TEST_F(EditorOperations, Refusals) {
    struct Case {
        std::string name;
        std::function<ServiceError()> run;
        ServiceError expected;
    };
    auto insert = [&](std::uint32_t t, std::string id) {
        // t and id are copied into the returned lambda, because these parameters are gone by the
        // time the loop below calls it.
        return [=, this] { return inserts_api::open_insert_editor(svc, t, id).error(); };
    };
    auto instrument = [&](std::uint32_t t) {
        return [=, this] { return inserts_api::open_instrument_editor(svc, t, "").error(); };
    };
    use(EditorScript());
    const std::vector<Case> cases = {
        {"no chain", insert(9, "v"), ServiceError::not_found("track 9 has no insert chain")},
        {"unknown insert", insert(5, "zz"), ServiceError::not_found("unknown insert zz")},
        {"eq", insert(5, "eq1"), ServiceError::invalid_request("insert eq1 is not a VST3 plugin")},
        {"no path", insert(5, "nopath"), ServiceError::invalid_request("insert nopath has no plugin path")},
        {"empty path", insert(5, "empty"), ServiceError::invalid_request("insert empty has no plugin path")},
        {"failed", insert(5, "bad"),
         ServiceError::invalid_request("insert bad failed to load: there is no window to open")},
        {"unknown track", instrument(7), ServiceError::not_found("unknown track 7")},
        {"synth", instrument(3), ServiceError::invalid_request("track 3 hosts the built-in synth")},
        {"no instrument", instrument(4), ServiceError::invalid_request("track 4 hosts the built-in synth")},
        {"empty capture path", [this] { return inserts_api::capture_instrument_preset(*svc, 2, "").error(); },
         ServiceError::invalid_request("a preset path is required")},
        {"capture without editor",
         [this] { return inserts_api::capture_instrument_preset(*svc, 2, dir.path() / "x.vstpreset").error(); },
         ServiceError::invalid_request("no editor is open for Instrument(2)")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;
    // Nothing was started for any of them.
    EXPECT_FALSE(fs::exists(file("starts", "Some Synth")));
    // The script appends to its starts file on every run, so a missing file means the refusal came
    // before any process was started.
    EXPECT_FALSE(fs::exists(file("starts", "Bad")));
    EXPECT_FALSE(fs::exists(file("starts", "Piano")));
}

TEST_F(EditorOperations, InsertEditor) {
    use(EditorScript());
    EXPECT_TRUE(same(inserts_api::insert_editor_status(*svc, 5, "v"), {5, false, true, "", false}));
    EXPECT_TRUE(same(inserts_api::insert_editor_status(*svc, 5, "bad"), {5, false, false, "", false}));
    EXPECT_TRUE(same(inserts_api::insert_editor_status(*svc, 5, "eq1"), {5, false, false, "", false}));
    EXPECT_TRUE(same(inserts_api::insert_editor_status(*svc, 8, "v"), {8, false, false, "", false}));

    auto r = inserts_api::open_insert_editor(svc, 5, "v");
    ASSERT_TRUE(r.has_value()) << r.error().to_message();
    EXPECT_TRUE(same(*r, {5, true, true, "", false}));
    // --preset is passed even with nothing to load, its empty value being an argument of its own,
    // while --save-on-close is left out.
    EXPECT_EQ(fake_helper::read_lines(file("args", "Some Synth")),
              (std::vector<std::string>{"--plugin", "/modules/Some Synth.vst3", "--preset", "", "--title",
                                        "Some Synth"}));
    // Already open: no second helper.
    ASSERT_TRUE(inserts_api::open_insert_editor(svc, 5, "v").has_value());
    // The starts file grows by one line per process, whereas args and pid are overwritten, so it
    // is the one that shows a second start.
    EXPECT_EQ(fake_helper::read_lines(file("starts", "Some Synth")).size(), 1u);
    EXPECT_TRUE(same(inserts_api::insert_editor_status(*svc, 5, "v"), {5, true, true, "", false}));

    inserts_api::close_insert_editor(*svc, 5, "v");
    inserts_api::close_insert_editor(*svc, 5, "v");  // nothing left to close
    EXPECT_TRUE(same(inserts_api::insert_editor_status(*svc, 5, "v"), {5, false, true, "", false}));
    // Two close calls leave one "close" line, as the second found no session. The values from the
    // chain's description were sent before it, in their order.
    EXPECT_EQ(fake_helper::read_lines(file("input", "Some Synth")),
              (std::vector<std::string>{"param 5 0.5", "param 9 0.25", "close"}));
    EXPECT_FALSE(fake_helper::alive(file("pid", "Some Synth")));
}

// The two kinds of first line lead to different errors: "ready 0" means there is no window and
// becomes an invalid request, while an error line becomes an internal error that carries the
// line's own text.
TEST_F(EditorOperations, NoEditorWindow) {
    {
        EditorScript s;
        s.first = "echo 'ready 0'; exit 0";
        use(s);
    }
    EXPECT_EQ(inserts_api::open_insert_editor(svc, 5, "v").error(),
              ServiceError::invalid_request("the plugin of insert v has no editor window"));
    EXPECT_EQ(inserts_api::open_instrument_editor(svc, 2, "").error(),
              ServiceError::invalid_request("the instrument of track 2 has no editor window"));
    {
        EditorScript s;
        s.first = "echo 'error no such module'; exit 1";
        use(s);
    }
    EXPECT_EQ(inserts_api::open_instrument_editor(svc, 2, "").error(), ServiceError::internal("error no such module"));
    EXPECT_FALSE(fake_helper::alive(file("pid", "Piano")));
}

// Keeps the two preset paths of track 2 apart through open, capture, close and reopen: the status
// query reports the project's current preset, while captures and the save on close go to the
// requested path.
TEST_F(EditorOperations, InstrumentEditorLifecycle) {
    {
        EditorScript s;
        s.on_close = "echo 'saved ok'";
        use(s);
    }
    // The folder "new" does not exist yet either. The fake helper answers a capture without
    // writing a file, so the folder found after it can only have been made on the engine's side.
    const std::string requested = (dir.path() / "new" / "later.vstpreset").string();
    EXPECT_TRUE(same(inserts_api::instrument_editor_status(*svc, 2), {2, false, true, preset, false}));
    EXPECT_TRUE(same(inserts_api::instrument_editor_status(*svc, 3), {3, false, false, "", false}));
    EXPECT_TRUE(same(inserts_api::instrument_editor_status(*svc, 99), {99, false, false, "", false}));

    // A requested file that does not exist yet: load the current preset, save to the new path.
    auto r = inserts_api::open_instrument_editor(svc, 2, requested);
    ASSERT_TRUE(r.has_value()) << r.error().to_message();
    EXPECT_TRUE(same(*r, {2, true, true, requested, false}));
    EXPECT_EQ(fake_helper::read_lines(file("args", "Piano")),
              (std::vector<std::string>{"--plugin", "/modules/Piano.vst3", "--preset", preset, "--title", "Piano",
                                        "--save-on-close", requested}));
    EXPECT_TRUE(same(inserts_api::instrument_editor_status(*svc, 2), {2, true, true, preset, false}));
    EXPECT_TRUE(inserts_api::capture_instrument_preset(*svc, 2, requested).has_value());
    EXPECT_TRUE(fs::is_directory(dir.path() / "new"));

    ostrel_client::close_editor(*svc, ostrel_client::EditorTarget::for_instrument(2));
    // The "saved" line may be noted only after close_editor has returned, so this polls instead of
    // checking once.
    ASSERT_TRUE(fake_helper::eventually([&] { return inserts_api::instrument_editor_status(*svc, 2).saved; }));
    EXPECT_TRUE(same(inserts_api::instrument_editor_status(*svc, 2), {2, false, true, preset, true}));
    // Read before the reopening below, because the input file is appended to and the next session
    // would add its own lines.
    EXPECT_EQ(fake_helper::read_lines(file("input", "Piano")),
              (std::vector<std::string>{"param 3 0.75", "capture " + requested, "close"}));

    // An existing requested file is loaded too; opening again resets "saved".
    std::ofstream(requested) << "saved";
    r = inserts_api::open_instrument_editor(svc, 2, requested);
    ASSERT_TRUE(r.has_value());
    // Index 3 is the value after --preset (0 is --plugin, 1 its path, 2 --preset itself), so the
    // requested file is now the one to load.
    EXPECT_EQ(fake_helper::read_lines(file("args", "Piano"))[3], requested);
    EXPECT_TRUE(same(inserts_api::instrument_editor_status(*svc, 2), {2, true, true, preset, false}));
}

TEST_F(EditorOperations, InstrumentWithoutPresetAndHelperClosedByTheUser) {
    // The user closes the window: the helper saves and ends on its own. The first status that finds it
    // ended already holds its "saved", even when the reader is still busy with a line before it.
    struct Case {
        std::string name;
        std::string last_lines;
        bool slow_entry;
    };
    const std::vector<Case> cases = {
        {"saved", "echo 'saved ok'", false},
        {"saved after a slow parameter change", "echo 'param 1 0.5'; echo 'saved ok'", true},
    };
    for (const auto& c : cases) {
        // The first sink serves inserts and stays empty, the second serves instruments. In the
        // slow case it holds the reader for 400 ms on "param 1 0.5", while the helper goes on to
        // print "saved ok" and exits, so status queries fall into that gap.
        ostrel_client::set_param_sinks(*svc, {}, [slow = c.slow_entry](auto&, auto&, auto&, double) {
            if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        });
        EditorScript s;
        // The 0.3 s keep the helper running past the opening, so that it ends later on its own,
        // without a close line from the engine.
        s.after_first = "sleep 0.3; " + c.last_lines + "; exit 0";
        use(s);
        auto r = inserts_api::open_instrument_editor(svc, 6, "");
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_TRUE(same(*r, {6, true, true, "", false})) << c.name;
        EXPECT_EQ(fake_helper::read_lines(file("args", "Plain")),
                  (std::vector<std::string>{"--plugin", "/modules/Plain.vst3", "--preset", "", "--title", "Plain"}))
            << c.name;
        // Polling stops at the first status with open false, and the check after it asks once
        // without waiting, so the saved flag must already be set by then.
        ASSERT_TRUE(fake_helper::eventually([&] { return !inserts_api::instrument_editor_status(*svc, 6).open; }))
            << c.name;
        // has_editor is false although an editor was open: the fixture gives track 6 no
        // instrument_status entry, unlike track 2.
        EXPECT_TRUE(same(inserts_api::instrument_editor_status(*svc, 6), {6, false, false, "", true})) << c.name;
    }
}

}  // namespace
