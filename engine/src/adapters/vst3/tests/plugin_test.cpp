/*
 * Drives one hosted plug-in through its life: validated setup, loading and activation, parameters,
 * state, editor calls and release. The test plug-ins append the host calls they receive to a log
 * file named by an environment variable, and the tests compare that log line by line. The order of
 * calls is thus tested as well as the results. TestGain has an editor, TestSynth has none.
 */
#include "adapters/vst3/plugin.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "adapters/vst3/tests/vst3_test_support.hpp"

namespace vst3 {
namespace {

namespace fs = std::filesystem;

class HostedPlugin : public ::testing::Test {
protected:
    // The variable is set before a test body runs, so it is in place when the plug-in is loaded.
    void SetUp() override { env_.set("CORVANE_TEST_PLUGIN_LOG", log_.string()); }
    // Gives null after a recorded failure, so a test has to check the pointer before using it.
    std::unique_ptr<Plugin> load(const fs::path& bundle) {
        auto setup = validate(HostSetup{});
        EXPECT_TRUE(setup);
        auto p = Plugin::load(*setup, bundle);
        EXPECT_TRUE(p) << (p ? "" : p.error());
        return p ? std::move(*p) : nullptr;
    }
    // Reads the file afresh on each call, so the log can still be read after the plug-in has been
    // destroyed.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::string text = testing_support::read_all(log_);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t lf = text.find('\n', at);
            out.push_back(text.substr(at, lf - at));
            at = lf + 1;
        }
        return out;
    }
    // Order matters here: log_ is built from dir_, and env_, declared last, is destroyed before
    // the folder is removed.
    testing_support::TempDir dir_;
    fs::path log_ = dir_.path() / "calls.log";
    testing_support::ScopedEnv env_;
};

TEST_F(HostedPlugin, SetUpIsValidatedBeforeLoading) {
    HostSetup bad;
    bad.sample_rate = std::nan("");
    EXPECT_EQ(validate(bad).error(), "invalid sample rate");
    bad = HostSetup{};
    bad.time_sig_denominator = 0;
    EXPECT_EQ(validate(bad).error(), "invalid time signature");
    auto setup = validate(HostSetup{});
    ASSERT_TRUE(setup);
    // The empty path is put into the message as it is, so nothing follows the colon.
    EXPECT_EQ(Plugin::load(*setup, "").error(), "Plugin not found: Could not find VST3 binary in bundle: ");
}

TEST_F(HostedPlugin, LoadingPreparesAndActivatesTheComponent) {
    auto p = load(vst3_test::plugin("TestGain"));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->active());
    EXPECT_TRUE(p->processing());
    // The id is printed in GUID order, which reverses the bytes of the leading fields: 54 47 61 69
    // becomes 69614754 and 6E 00 becomes 006E.
    EXPECT_EQ(p->class_id(), "69614754006E00000000000000000001");
    EXPECT_TRUE(p->has_editor());
    // Processing must be set up before the component is activated, and activated before processing
    // is switched on.
    EXPECT_EQ(calls(), (std::vector<std::string>{"setComponentState type=Project", "setupProcessing 48000 512 2 2",
                                                 "setActive 1", "setProcessing 1"}));
    p.reset();
    // Destroying the object deactivates the component, and that is the last call the log sees.
    EXPECT_EQ(calls().back(), "setActive 0");
}

TEST_F(HostedPlugin, ParametersComeInIndexOrderAndKeepSetValues) {
    auto p = load(vst3_test::plugin("TestGain"));
    ASSERT_TRUE(p);
    // The sum is 0.30000000000000004 in double precision. The list below compares it exactly, so a
    // detour through float would be noticed.
    ASSERT_TRUE(p->set_parameter(5, 0.1 + 0.2));
    // Values out of range are refused, not clamped, and the earlier value stays, as the list below
    // shows.
    for (const double bad : {1.5, -0.1, std::nan("")}) EXPECT_FALSE(p->set_parameter(5, bad)) << bad;
    EXPECT_FALSE(p->set_parameter(99, 0.5));
    auto list = p->parameters();
    ASSERT_TRUE(list);
    std::vector<std::tuple<std::uint32_t, std::string, double, bool>> got;
    for (const auto& q : *list) got.emplace_back(q.id, q.title, q.value, q.read_only);
    EXPECT_EQ(got, (std::vector<std::tuple<std::uint32_t, std::string, double, bool>>{
                       {5, "Gain", 0.1 + 0.2, false},
                       {7, "Output Level", 0.0, true},
                       {9, "MIDI CC 1", 0.0, false},
                       {10, "MIDI CC", 0.0, false}}));
}

TEST_F(HostedPlugin, StateIsTakenAsComponentAndControllerParts) {
    auto gain = load(vst3_test::plugin("TestGain"));
    ASSERT_TRUE(gain);
    auto s = gain->take_state();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->component.size(), 48u);
    EXPECT_EQ(s->controller, std::string());  // ok with no bytes: an empty part, not none
    gain.reset();
    auto synth = load(vst3_test::plugin("TestSynth"));
    ASSERT_TRUE(synth);
    auto t = synth->take_state();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->controller, std::nullopt);  // kResultFalse: no controller part
    EXPECT_FALSE(synth->has_editor());
    ASSERT_EQ(synth->compatibility().size(), 1u);
    // The old ids that a class replaces come from the plug-in and are kept for matching presets of
    // its predecessors.
    EXPECT_EQ(synth->compatibility()[0].old_cids, std::vector<std::string>{"0123456789ABCDEF0123456789ABCDEF"});
}

TEST_F(HostedPlugin, ApplyingStateStopsAndRestoresTheLifecycle) {
    auto p = load(vst3_test::plugin("TestGain"));
    ASSERT_TRUE(p);
    // Clears the calls made during loading, so the log holds just those of apply_state.
    std::filesystem::remove(log_);
    const std::string path = "/presets/My Patch.v1.vstpreset";
    ASSERT_TRUE(p->apply_state(PluginState{"any bytes", std::string("ctrl")}, path));
    // The name is the file name without its last extension, so the dot in "My Patch.v1" stays.
    const std::string attrs = " type=TrackPreset path=" + path + " name=My Patch.v1";
    // State is set while the component is stopped. The component gets its part first, then the
    // controller sees that same component state, and then the controller gets its own part.
    // Activation and processing come back in the order used at loading.
    EXPECT_EQ(calls(), (std::vector<std::string>{"setProcessing 0", "setActive 0", "setState" + attrs,
                                                 "setComponentState" + attrs, "controller.setState" + attrs,
                                                 "setActive 1", "setProcessing 1"}));
    EXPECT_TRUE(p->active());
    EXPECT_TRUE(p->processing());
    std::filesystem::remove(log_);
    // Without a controller part, the controller's own setState must be left out, not called with
    // empty data.
    ASSERT_TRUE(p->apply_state(PluginState{"x", std::nullopt}, path));
    for (const auto& c : calls()) EXPECT_FALSE(c.starts_with("controller.setState")) << c;
}

TEST_F(HostedPlugin, ViewOperationsWithoutAViewDoNothing) {
    auto p = load(vst3_test::plugin("TestGain"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->view_size(), std::nullopt);
    EXPECT_FALSE(p->view_can_resize());
    EXPECT_EQ(p->resize_view(100, 100), std::nullopt);
    EXPECT_EQ(p->attach_editor(0).error(), "attaching the editor: editor parent window handle is null");
    // A scale must be a positive number. The value 1.25 is accepted even though no view is open.
    EXPECT_FALSE(p->set_view_scale(0.0));
    EXPECT_FALSE(p->set_view_scale(std::nan("")));
    EXPECT_TRUE(p->set_view_scale(1.25));
    p->close_editor_view();
    auto synth = load(vst3_test::plugin("TestSynth"));
    // TestSynth offers no view, so the error is about creating one and not about the window
    // handle, which is not zero.
    EXPECT_EQ(synth->attach_editor(1).error(), "attaching the editor: Failed to create editor view");
}

}  // namespace
}  // namespace vst3
