// Modules that only the tests use, one per VARIANT value:
// 1 no audio class, 2 an empty factory vendor, 3 an audio class without a
// Unicode name, 4 no classes at all, 5 no factory entry point.
#if VARIANT != 5
#include "test_plugin.hpp"

namespace test_plugin {
namespace {
constexpr ClassSpec kClasses[] = {
#if VARIANT == 1
    {{1}, "Component Controller Class", "Only Controller", "Instrument", u"Only Controller", u"Instrument"},
#elif VARIANT == 2
    {{2}, "Audio Module Class", "No Vendor", "Fx", u"No Vendor", u"Fx"},
#elif VARIANT == 3
    {{3}, "Audio Module Class", "Plain Name", "Instrument|Piano", nullptr, nullptr},
#else
    {{4}, "", "", "", nullptr, nullptr},
#endif
};
constexpr ModuleSpec kModule{VARIANT == 2 ? "" : "Corvane Tests", kClasses, VARIANT == 4 ? 0 : 1};
const ModuleSpec& module_spec() { return kModule; }
constexpr Behaviour kBehaviour{};
const Behaviour& behaviour() { return kBehaviour; }
}  // namespace
}  // namespace test_plugin

TEST_PLUGIN_ENTRY { return &test_plugin::factory; }
#endif
