// The editor host client against the real ostrel under a private Xvfb, with
// the test plug-ins.
#include <gtest/gtest.h>

#include "application/service/engine_service.hpp"
#include "application/service/plugins/ostrel_client.hpp"
#include "bin/ostrel/tests/ostrel_harness.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel_client::EditorTarget;

// Runs three sessions in turn through the real helper and checks by pid that closing ends the
// process. The pid is taken from the session table before the close, since the table gives -1 for
// a target it does not list. A process counts as ended when its /proc stat file yields nothing or
// shows state Z; the state is read after the last ')', because the command name in parentheses may
// itself contain one. The preset captured from the insert editor is loaded by the instrument
// editor, so their order matters.
bool runs(pid_t pid) {
    const std::string stat = testing_support::read_all(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

pid_t session_pid(service::EngineService& svc, const EditorTarget& t) {
    auto g = ostrel_client::tables(svc).editors.lock();
    auto it = g->find(t);
    return it == g->end() ? -1 : it->second->pid();
}

TEST(EditorHostRealHelper, OpenCaptureSaveAndClose) {
    // Declared first and so destroyed last: the display outlasts svc, which is released before it.
    ostrel_test::Xvfb x;
    testing_support::TempDir dir("editor-real");
    testing_support::ScopedEnv env;
    env.set("CORVANE_OSTREL", OSTREL_BINARY);
    auto made = service::create_engine_service(service::engine_null_choice());
    ASSERT_TRUE(made.has_value());
    auto svc = *made;

    // A plug-in without an editor window.
    ostrel_client::OpenRequest synth;
    synth.target = EditorTarget::for_instrument(3);
    synth.plugin_path = ostrel_test::plugin("TestSynth");
    synth.title = "TestSynth";
    // Having no window is an answer, not a failure: an error result would not compare equal to
    // false.
    EXPECT_EQ(ostrel_client::open_editor(svc, synth), false);
    EXPECT_FALSE(ostrel_client::find_editor(*svc, synth.target));

    // An insert editor: seeded, captured, closed.
    ostrel_client::OpenRequest gain;
    gain.target = EditorTarget::for_insert(1, "g");
    gain.plugin_path = ostrel_test::plugin("TestGain");
    gain.title = "TestGain";
    gain.initial = {{"5", 0.25}};
    auto opened = ostrel_client::open_editor(svc, gain);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_message();
    EXPECT_TRUE(*opened);
    const pid_t pid = session_pid(*svc, gain.target);
    // Without this guard a pid of -1 would read as an ended process, and the check after the close
    // would pass for nothing.
    ASSERT_GT(pid, 0);
    const fs::path preset = dir.path() / "presets" / "gain.vstpreset";
    auto captured = ostrel_client::capture_preset(*svc, gain.target, preset);
    ASSERT_TRUE(captured.has_value()) << captured.error().to_message();
    EXPECT_TRUE(testing_support::read_all(preset).starts_with("VST3"));
    ostrel_client::close_editor(*svc, gain.target);
    EXPECT_FALSE(runs(pid));
    // No save_on_close path was given, so closing must not report a save.
    EXPECT_FALSE(ostrel_client::editor_saved(*svc, gain.target));

    // An instrument editor that saves its state when it is closed.
    ostrel_client::OpenRequest inst;
    inst.target = EditorTarget::for_instrument(2);
    inst.plugin_path = ostrel_test::plugin("TestGain");
    inst.preset_path = preset.string();
    inst.save_on_close = (dir.path() / "saved.vstpreset").string();
    inst.title = "Instrument";
    ASSERT_EQ(ostrel_client::open_editor(svc, inst), true);
    const pid_t inst_pid = session_pid(*svc, inst.target);
    ostrel_client::close_editor(*svc, inst.target);
    EXPECT_FALSE(runs(inst_pid));
    EXPECT_TRUE(ostrel_test::eventually([&] { return ostrel_client::editor_saved(*svc, inst.target); }));
    EXPECT_TRUE(testing_support::read_all(inst.save_on_close).starts_with("VST3"));
}

}  // namespace
