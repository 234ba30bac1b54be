// The instrument of the tests: a controller class after its audio class, no
// editor view, and a controller that keeps no state of its own.
#include "test_plugin.hpp"

namespace test_plugin {
namespace {
constexpr ClassSpec kClasses[] = {
    {{0x54, 0x53, 0x79, 0x6e, 0x74, 0x68, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "Audio Module Class", "Test Synth",
     "Instrument|Synth", u"Test Synth", u"Instrument|Synth"},
    {{0x54, 0x53, 0x79, 0x6e, 0x74, 0x68, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "Component Controller Class",
     "Test Synth Controller", "", nullptr, nullptr},
};
constexpr ModuleSpec kModule{"Corvane Tests", kClasses, 2};
constexpr ParamSpec kParams[] = {
    {1, u"Volume", cv_param_can_automate, 0.8, 0.0},
};
constexpr Behaviour kBehaviour{kParams, 1, 0, true, cv_false, ViewKind::none, 0, 0, false, false};
const ModuleSpec& module_spec() { return kModule; }
const Behaviour& behaviour() { return kBehaviour; }
}  // namespace
}  // namespace test_plugin

TEST_PLUGIN_ENTRY { return &test_plugin::factory; }
