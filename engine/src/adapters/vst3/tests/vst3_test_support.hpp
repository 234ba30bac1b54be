#pragma once
// Paths of the built test plug-ins and small bundle makers for the tests.

#include <filesystem>
#include <string>
#include <string_view>

#include "testing/support.hpp"

namespace vst3_test {

namespace fs = std::filesystem;

inline const fs::path kPlugins = CORVANE_TEST_PLUGINS;
inline const fs::path kVariants = CORVANE_TEST_PLUGIN_VARIANTS;

inline fs::path plugin(std::string_view name) { return kPlugins / (std::string(name) + ".vst3"); }
inline fs::path variant(std::string_view name) { return kVariants / (std::string(name) + ".vst3"); }

// A bundle folder with a moduleinfo.json at rel (e.g. "Contents/Resources").
inline fs::path bundle_with_info(const fs::path& dir, std::string_view name, std::string_view rel,
                                 std::string_view text) {
    const fs::path b = dir / (std::string(name) + ".vst3");
    fs::create_directories(b / rel);
    testing_support::write_text(b / rel / "moduleinfo.json", text);
    return b;
}

// Module information with one class.
inline std::string one_class_info(std::string_view category, std::string_view name, std::string_view vendor,
                                  std::string_view subs, std::string_view factory_vendor,
                                  std::string_view module_name = "Module") {
    return "{\"Name\":\"" + std::string(module_name) + "\",\"Factory Info\":{\"Vendor\":\"" +
           std::string(factory_vendor) + "\"},\"Classes\":[{\"CID\":\"00\",\"Category\":\"" + std::string(category) +
           "\",\"Name\":\"" + std::string(name) + "\",\"Vendor\":\"" + std::string(vendor) +
           "\",\"Sub Categories\":[" + std::string(subs) + "]}]}";
}

}  // namespace vst3_test
