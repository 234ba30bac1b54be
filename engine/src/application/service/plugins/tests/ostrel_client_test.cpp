/*
 * Tests the editor client against a scripted shell helper: the arguments it is started with, its
 * first answer, the lines exchanged afterwards and the ways a session ends. A test installs a
 * script with use(), opens an editor through open_editor, and then compares the client's results
 * with the args, input and pid files the script leaves under the session's title. Parameter,
 * capture and saved lines arrive while the test goes on, so many checks poll or pause first. Some
 * tests depend on real time: the late capture answer takes about eleven seconds and the helper
 * that ignores close about one.
 */
#include "application/service/plugins/ostrel_client.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "application/service/engine_service.hpp"
#include "application/service/plugins/tests/fake_editor.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_helper::EditorScript;
using ostrel_client::EditorTarget;
using service::ServiceError;

// Throws instead of using ASSERT_TRUE, which works only in functions returning void; the fixture
// calls this from a member initializer.
std::shared_ptr<service::EngineService> make_service() {
    auto s = service::create_engine_service(service::engine_null_choice());
    if (!s) throw std::runtime_error("no service");
    return *s;
}

class EditorHost : public ::testing::Test {
protected:
    void use(const EditorScript& script) { env.set("CORVANE_OSTREL", fake_helper::write_editor(dir.path(), script).string()); }
    ostrel_client::OpenRequest request(EditorTarget target, std::string title = "T") {
        ostrel_client::OpenRequest r;
        r.target = std::move(target);
        r.plugin_path = "/plugins/Gain.vst3";
        r.title = std::move(title);
        return r;
    }
    fs::path file(const std::string& kind, const std::string& title = "T") const {
        return dir.path() / (kind + "-" + title);
    }
    testing_support::TempDir dir{"editor-host"};
    testing_support::ScopedEnv env;
    // Declared last and so destroyed first, while the script folder and the environment setting
    // still exist.
    std::shared_ptr<service::EngineService> svc = make_service();
};

TEST(EditorHostText, TargetRenderings) {
    const std::vector<std::pair<EditorTarget, std::string>> cases = {
        {EditorTarget::for_instrument(3), "Instrument(3)"},
        {EditorTarget::for_insert(0, "eq"), "Insert { track: 0, insert: \"eq\" }"},
        {EditorTarget::for_insert(12, "a\"b\\c\nd"), "Insert { track: 12, insert: \"a\\\"b\\\\c\\nd\" }"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(ostrel_client::debug_text(t), text);
}

TEST(EditorHostText, NumbersInShortestPlainForm) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.5, "0.5"}, {1.0, "1"}, {1e-7, "0.0000001"}, {0.1, "0.1"}, {-2.25, "-2.25"}, {0.0, "0"}};
    for (const auto& [v, text] : cases) EXPECT_EQ(ostrel_client::protocol_number(v), text) << v;
    // The limit is that of 32 bits: 4294967295 passes and 4294967296 does not. "7\nclose" must
    // fail because ids are written into one-line messages, where the line break would add a
    // "close" command.
    for (std::string_view id : {"0", "42", "4294967295"}) EXPECT_TRUE(ostrel_client::is_u32_id(id)) << id;
    for (std::string_view id : {"", "-1", "4294967296", "1 2", "7\nclose", "x"})
        EXPECT_FALSE(ostrel_client::is_u32_id(id)) << id;
}

TEST_F(EditorHost, FirstLines) {
    // result is true for an open window, false for a plug-in without one, and nullopt for a
    // failure, in which case error holds the expected text.
    struct Case {
        std::string first;
        std::optional<bool> result;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"echo 'ready 1'", true, ""},
        {"echo '  ready 1  '", true, ""},
        {"printf 'ready 1\\r\\n'", true, ""},
        {"echo 'ready 0'; exit 0", false, ""},
        {"echo 'error cannot load the module'; exit 1", std::nullopt, "error cannot load the module"},
        {"exit 0", std::nullopt, std::string(ostrel_client::kNoAnswerText)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string title = "case" + std::to_string(n);
        const auto target = EditorTarget::for_insert(1, title);
        {
        EditorScript s;
        s.first = c.first;
        use(s);
    }
        const auto t0 = std::chrono::steady_clock::now();
        auto r = ostrel_client::open_editor(svc, request(target, title));
        // The silent "exit 0" case has to fail promptly too, rather than wait on for a line that
        // cannot come.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        if (c.result) {
            ASSERT_TRUE(r.has_value()) << r.error().to_message();
            EXPECT_EQ(*r, *c.result);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), ServiceError::internal(c.error));
        }
        EXPECT_EQ(ostrel_client::find_editor(*svc, target), c.result.value_or(false));
        if (!c.result.value_or(false)) {
            EXPECT_FALSE(fake_helper::alive(file("pid", title)));
        }
        // In the last three cases no session is listed, so this close has nothing to act on and
        // must do no harm.
        ostrel_client::close_editor(*svc, target);
        EXPECT_FALSE(fake_helper::alive(file("pid", title)));
        ++n;
    }
}

TEST_F(EditorHost, MissingHelper) {
    env.set("CORVANE_OSTREL", (dir.path() / "nowhere" / "ostrel").string());
    auto r = ostrel_client::open_editor(svc, request(EditorTarget::for_instrument(2)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ServiceError::internal(std::string(ostrel_client::kNoHelperText)));
}

TEST_F(EditorHost, ArgumentsAndInitialParameters) {
    use(EditorScript());
    auto r = request(EditorTarget::for_instrument(2), "Some Synth");
    r.plugin_path = "/p/Some Synth.vst3";
    r.preset_path = "";
    r.save_on_close = "/s/new preset.vstpreset";
    // The order 9, 5, 7 is kept rather than sorted. The third id is no number and is skipped
    // whole; written out, its second line would close the helper.
    r.initial = {{"9", 1e-7}, {"5", 0.5}, {"x\nclose", 2.0}, {"7", 1.0}};
    ASSERT_EQ(ostrel_client::open_editor(svc, r), true);
    EXPECT_EQ(fake_helper::read_lines(file("args", "Some Synth")),
              (std::vector<std::string>{"--plugin", "/p/Some Synth.vst3", "--preset", "", "--title", "Some Synth",
                                        "--save-on-close", "/s/new preset.vstpreset"}));
    ASSERT_TRUE(fake_helper::eventually([&] { return fake_helper::read_lines(file("input", "Some Synth")).size() >= 3; }));
    ostrel_client::close_editor(*svc, r.target);
    EXPECT_EQ(fake_helper::read_lines(file("input", "Some Synth")),
              (std::vector<std::string>{"param 9 0.0000001", "param 5 0.5", "param 7 1", "close"}));
}

TEST_F(EditorHost, ParameterLinesFromTheHelper) {
    std::mutex m;
    std::vector<std::tuple<EditorTarget, std::string, double>> seen;
    auto sink = [&](service::EngineService&, const EditorTarget& t, const std::string& id, double v) {
        std::lock_guard g(m);
        seen.emplace_back(t, id, v);
    };
    ostrel_client::set_param_sinks(*svc, sink, sink);
    {
        EditorScript s;
        // Four of the eight lines reach the sink. "param 6" lacks a value, "abc" is no number,
        // "param9" lacks the blank, and "done" is another word. Extra text after 0.75 is ignored,
        // repeated blanks and a plus sign are accepted, and "inf" is passed on as infinity.
        s.after_first = "echo 'param 5 0.25'; echo 'param 6'; echo 'param 7 abc'; echo 'param 8 0.75 extra';"
                        " echo 'param9 1'; echo 'param  11   +0.5'; echo 'param 12 inf'; echo 'done 1'";
        use(s);
    }
    const auto target = EditorTarget::for_insert(4, "v");
    ASSERT_EQ(ostrel_client::open_editor(svc, request(target)), true);
    ASSERT_TRUE(fake_helper::eventually([&] {
        std::lock_guard g(m);
        return seen.size() >= 4;
    }));
    std::this_thread::sleep_for(100ms);
    std::lock_guard g(m);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], std::make_tuple(target, std::string("5"), 0.25));
    EXPECT_EQ(seen[1], std::make_tuple(target, std::string("8"), 0.75));
    EXPECT_EQ(seen[2], std::make_tuple(target, std::string("11"), 0.5));
    EXPECT_EQ(std::get<1>(seen[3]), "12");
    EXPECT_TRUE(std::isinf(std::get<2>(seen[3])));
}

TEST_F(EditorHost, CaptureAnswers) {
    // The first capture is refused by the helper, the second succeeds.
    {
        EditorScript s;
        // The marker file makes the script answer differently by turn: the first capture creates
        // it and is refused, later ones find it and succeed.
        s.on_capture = "if [ -e \"$dir/refused\" ]; then echo 'capture ok'; else touch \"$dir/refused\";"
                       " echo 'capture err err disk full'; fi";
        // Printed before any capture is asked for; if it were kept, the first capture below would
        // take it as its answer and succeed instead of being refused.
        s.after_first = "echo 'capture ok'";
        use(s);
    }
    const auto target = EditorTarget::for_instrument(3);
    const fs::path preset = dir.path() / "presets" / "deep" / "p.vstpreset";
    EXPECT_EQ(ostrel_client::capture_preset(*svc, target, preset).error(),
              ServiceError::invalid_request("no editor is open for Instrument(3)"));
    ASSERT_EQ(ostrel_client::open_editor(svc, request(target)), true);
    std::this_thread::sleep_for(100ms);  // the unasked "capture ok" is dropped
    EXPECT_EQ(ostrel_client::capture_preset(*svc, target, preset).error(), ServiceError::internal("disk full"));
    // Checked after the refused capture: the missing folders are made before the helper's answer
    // is known, and stay.
    EXPECT_TRUE(fs::is_directory(preset.parent_path()));
    EXPECT_TRUE(ostrel_client::capture_preset(*svc, target, preset).has_value());
    // The path goes into a one-line command, so a line break in it would send "close" as a second
    // one. The input read below shows no third capture line.
    EXPECT_EQ(ostrel_client::capture_preset(*svc, target, dir.path() / "a\nclose").error(),
              ServiceError::invalid_request("the preset path holds a control character"));
    ostrel_client::close_editor(*svc, target);
    EXPECT_EQ(fake_helper::read_lines(file("input")),
              (std::vector<std::string>{"capture " + preset.string(), "capture " + preset.string(), "close"}));
}

TEST_F(EditorHost, CaptureOnAHelperThatIsGone) {
    {
        EditorScript s;
        s.after_first = "exit 0";
        use(s);
    }
    const auto target = EditorTarget::for_instrument(3);
    ASSERT_EQ(ostrel_client::open_editor(svc, request(target)), true);
    ASSERT_TRUE(fake_helper::eventually([&] { return !fake_helper::alive(file("pid")); }));
    std::this_thread::sleep_for(50ms);
    auto r = ostrel_client::capture_preset(*svc, target, dir.path() / "p.vstpreset");
    ASSERT_FALSE(r.has_value());
    // Only the start of the message is compared. That the test gets here at all shows that a write
    // to the ended helper comes back as an error and does not end the test process.
    EXPECT_TRUE(r.error().to_message().starts_with("the editor pipe: ")) << r.error().to_message();
    // The dead session is still listed until a query finds it gone.
    EXPECT_FALSE(ostrel_client::find_editor(*svc, target));
    EXPECT_TRUE(ostrel_client::tables(*svc).editors.lock()->empty());
}

TEST_F(EditorHost, LateCaptureAnswerGoesToNoOtherCapture) {
    // The first capture is answered after the engine stopped waiting; the
    // second gets its own answer, not the late one.
    {
        EditorScript s;
        // The wait for an answer ends after about 10 s, and the second capture is sent then. The
        // script wakes at 11 s, prints the late refusal, and only then reads the second request
        // and answers "capture ok". The second call therefore sees two answers and has to pass
        // over the first.
        s.on_capture = "if [ -e \"$dir/late\" ]; then echo 'capture ok'; else touch \"$dir/late\"; sleep 11;"
                       " echo 'capture err late answer'; fi";
        use(s);
    }
    const auto target = EditorTarget::for_instrument(1);
    ASSERT_EQ(ostrel_client::open_editor(svc, request(target)), true);
    const fs::path preset = dir.path() / "p.vstpreset";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ostrel_client::capture_preset(*svc, target, preset).error(),
              ServiceError::internal(std::string(ostrel_client::kCaptureTimeoutText)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 9900ms);
    auto second = ostrel_client::capture_preset(*svc, target, preset);
    EXPECT_TRUE(second.has_value()) << second.error().to_message();
}

TEST_F(EditorHost, HelperIgnoringCloseIsEndedAfterAboutASecond) {
    {
        EditorScript s;
        // The shell stays in wait and never gets to its read loop, so "close" goes unread. The
        // background sleep has a pid file of its own, which shows whether it is ended along with
        // the shell.
        s.after_first = "sleep 60 & echo $! > \"$dir/pid-child\"; wait";
        use(s);
    }
    const auto target = EditorTarget::for_insert(2, "x");
    ASSERT_EQ(ostrel_client::open_editor(svc, request(target)), true);
    ASSERT_TRUE(fake_helper::alive(file("pid")));
    ASSERT_TRUE(fake_helper::eventually([&] { return fake_helper::alive(file("pid", "child")); }));
    const auto t0 = std::chrono::steady_clock::now();
    ostrel_client::close_editor(*svc, target);
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the helper is given time to end by itself before it is killed.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(fake_helper::alive(file("pid")));
    // The sleep is a child of the shell, not of the engine, so its end is polled for briefly
    // instead of being expected at once.
    EXPECT_TRUE(fake_helper::eventually([&] { return !fake_helper::alive(file("pid", "child")); }, 500ms));
    EXPECT_FALSE(ostrel_client::find_editor(*svc, target));
}

TEST_F(EditorHost, SavedNotices) {
    {
        EditorScript s;
        // One script serves both sessions: the title passed on the command line decides which
        // answer it prints.
        s.on_close = "case \"$title\" in good) echo 'saved ok';; *) echo 'saved err no space';; esac";
        use(s);
    }
    const auto good = EditorTarget::for_instrument(4);
    ASSERT_EQ(ostrel_client::open_editor(svc, request(good, "good")), true);
    EXPECT_FALSE(ostrel_client::editor_saved(*svc, good));
    ostrel_client::close_editor(*svc, good);
    EXPECT_TRUE(fake_helper::eventually([&] { return ostrel_client::editor_saved(*svc, good); }));
    ASSERT_EQ(ostrel_client::open_editor(svc, request(good, "good")), true);
    EXPECT_FALSE(ostrel_client::editor_saved(*svc, good));

    const auto bad = EditorTarget::for_instrument(5);
    ASSERT_EQ(ostrel_client::open_editor(svc, request(bad, "bad")), true);
    ::testing::internal::CaptureStderr();
    // The capture of stderr has to start before the close and last through the pause, because the
    // message is written when the "saved err" line is handled. Reading the captured text ends the
    // capture, so it cannot be polled.
    ostrel_client::close_editor(*svc, bad);
    std::this_thread::sleep_for(300ms);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[engine] Instrument(5): patch not saved on close: err no space\n"), std::string::npos) << err;
    EXPECT_FALSE(ostrel_client::editor_saved(*svc, bad));
}

TEST_F(EditorHost, GroupClosesAndTheServiceRelease) {
    use(EditorScript());
    // Insert "a" exists on tracks 5 and 6, and track 5 also has an instrument, so matching by
    // track alone or by insert id alone would close too much.
    const std::vector<std::pair<EditorTarget, std::string>> open = {
        {EditorTarget::for_insert(5, "a"), "5a"},
        {EditorTarget::for_insert(5, "b"), "5b"},
        {EditorTarget::for_insert(5, "c"), "5c"},
        {EditorTarget::for_insert(6, "a"), "6a"},
        {EditorTarget::for_instrument(5), "i5"},
    };
    for (const auto& [t, title] : open) ASSERT_EQ(ostrel_client::open_editor(svc, request(t, title)), true);
    auto still = [&](const std::string& title) { return fake_helper::alive(file("pid", title)); };

    // The list names the inserts to keep: with "a" and "c" given only "b" is closed, and the empty
    // list further down closes the rest of track 5. Its instrument editor is untouched by both
    // calls.
    ostrel_client::close_track_editors(*svc, 5, {"a", "c"});
    EXPECT_FALSE(still("5b"));
    EXPECT_TRUE(still("5a") && still("5c") && still("6a") && still("i5"));
    ostrel_client::close_track_editors(*svc, 5, {});
    EXPECT_FALSE(still("5a") || still("5c"));
    EXPECT_TRUE(still("6a") && still("i5"));
    ostrel_client::close_insert_editors(*svc);
    EXPECT_FALSE(still("6a"));
    EXPECT_TRUE(still("i5"));
    EXPECT_TRUE(ostrel_client::find_editor(*svc, EditorTarget::for_instrument(5)));

    // A replaced session is closed.
    ASSERT_EQ(ostrel_client::open_editor(svc, request(EditorTarget::for_instrument(7), "r1")), true);
    // The target is the same but the title differs, so each helper has its own pid file and the
    // replaced one can still be checked.
    ASSERT_EQ(ostrel_client::open_editor(svc, request(EditorTarget::for_instrument(7), "r2")), true);
    EXPECT_FALSE(still("r1"));
    EXPECT_TRUE(still("r2"));

    // No helper outlives the service.
    svc.reset();
    // Checked once without polling, so the helpers must already be gone when the release returns.
    EXPECT_FALSE(still("i5") || still("r2"));
}

}  // namespace
