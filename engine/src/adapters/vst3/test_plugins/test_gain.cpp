// The gain effect of the tests: a separate controller with four parameters
// and a fixed 400x300 editor view.
#include "test_plugin.hpp"

namespace test_plugin {
namespace {
constexpr ClassSpec kClasses[] = {
    {{0x54, 0x47, 0x61, 0x69, 0x6e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "Audio Module Class", "Test Gain",
     "Fx|Dynamics", u"Test Gain", u"Fx|Dynamics"},
    {{0x54, 0x47, 0x61, 0x69, 0x6e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "Component Controller Class",
     "Test Gain Controller", "", nullptr, nullptr},
};
constexpr ModuleSpec kModule{"Corvane Tests", kClasses, 2};
constexpr ParamSpec kParams[] = {
    {5, u"Gain", cv_param_can_automate, 0.5, 0.0},
    {7, u"Output Level", cv_param_read_only, 0.0, 0.0},
    {9, u"MIDI CC 1", cv_param_can_automate, 0.0, 0.0},
    {10, u"MIDI CC", cv_param_can_automate, 0.0, 0.0},
};
constexpr Behaviour kBehaviour{kParams, 4, 0, true, cv_ok, ViewKind::fixed, 400, 300, false, false, 1};
const ModuleSpec& module_spec() { return kModule; }
const Behaviour& behaviour() { return kBehaviour; }
}  // namespace
}  // namespace test_plugin

TEST_PLUGIN_ENTRY { return &test_plugin::factory; }
