// Editor variants that only the tests use, one per VARIANT value:
// 1 AspectGain (a resizable view that keeps 4:3), 2 RequestGain (the view
// asks its frame for new sizes), 3 ScaleGain (content scale support),
// 4 DriftGain (parameters that move at every listing), 5 ManyParams (1000
// parameters, no view).
#include "test_plugin.hpp"

namespace test_plugin {
namespace {
constexpr ClassSpec kClasses[] = {
    {{0x54, 0x56, 0x61, 0x72, VARIANT, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "Audio Module Class", "Test Variant",
     "Fx", u"Test Variant", u"Fx"},
    {{0x54, 0x56, 0x61, 0x72, VARIANT, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "Component Controller Class",
     "Test Variant Controller", "", nullptr, nullptr},
};
constexpr ModuleSpec kModule{"Corvane Tests", kClasses, 2};
#if VARIANT == 4
constexpr ParamSpec kParams[] = {
    {1, u"Slow", cv_param_can_automate, 0.1, 0.00005},
    {2, u"Fast", cv_param_can_automate, 0.1, 0.001},
    {3, u"midi cc 3", cv_param_can_automate, 0.1, 0.001},
    {4, u"MIDI CC", cv_param_can_automate, 0.1, 0.001},
    {5, u"MIDI CC 7", cv_param_can_automate, 0.1, 0.001},
    {6, u"Meter", cv_param_read_only, 0.1, 0.001},
};
constexpr Behaviour kBehaviour{kParams, 6, 0, true, cv_ok, ViewKind::fixed, 400, 300, false, false};
#else
constexpr ParamSpec kParams[] = {{5, u"Gain", cv_param_can_automate, 0.5, 0.0}};
constexpr Behaviour kBehaviour{kParams, VARIANT == 5 ? 0 : 1, VARIANT == 5 ? 1000 : 0, true, cv_ok,
                               VARIANT == 5 ? ViewKind::none : VARIANT == 1 ? ViewKind::aspect : ViewKind::fixed,
                               400, 300, VARIANT == 3, VARIANT == 2};
#endif
const ModuleSpec& module_spec() { return kModule; }
const Behaviour& behaviour() { return kBehaviour; }
}  // namespace
}  // namespace test_plugin

TEST_PLUGIN_ENTRY { return &test_plugin::factory; }
