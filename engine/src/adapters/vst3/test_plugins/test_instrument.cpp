// The multi-bus instrument of the tests: output buses of 1, 2 and 4
// channels (the first active) and a fourth that refuses activation.
#include "test_plugin.hpp"

namespace test_plugin {
namespace {
constexpr ClassSpec kClasses[] = {
    {{0x54, 0x49, 0x6e, 0x73, 0x74, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "Audio Module Class", "Test Instrument",
     "Instrument", u"Test Instrument", u"Instrument"},
    {{0x54, 0x49, 0x6e, 0x73, 0x74, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "Component Controller Class",
     "Test Instrument Controller", "", nullptr, nullptr},
};
constexpr ModuleSpec kModule{"Corvane Tests", kClasses, 2};
constexpr ParamSpec kParams[] = {
    {3, u"Tone", cv_param_can_automate, 0.5, 0.0},
};
constexpr std::int32_t kBuses[] = {1, 2, 4, 2};
constexpr Behaviour kBehaviour{kParams, 1, 0, true, cv_false, ViewKind::none, 0, 0, false, false, 2, kBuses, 4, 3};
const ModuleSpec& module_spec() { return kModule; }
const Behaviour& behaviour() { return kBehaviour; }
}  // namespace
}  // namespace test_plugin

TEST_PLUGIN_ENTRY { return &test_plugin::factory; }
