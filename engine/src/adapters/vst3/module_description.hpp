#pragma once
// The detailed description of one module, as a scan probe needs it: the
// module information is checked first, then the module is inspected twice
// (each time loaded, its factory read and released, and unloaded). Nothing
// of the module stays loaded afterwards and nothing is printed.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/vst3/module.hpp"
#include "adapters/vst3/module_info.hpp"

namespace vst3 {

struct ModuleDescription {
    std::string name;            // main class's display name, with the fallbacks
    std::string vendor;          // factory vendor, first inspection
    std::string subcategories;   // main class's, joined by "|"
    std::string factory_vendor;  // factory vendor, second inspection
    std::vector<ClassInfo> classes;
    std::optional<ModuleInfo> module_info;
};

std::expected<ModuleDescription, std::string> describe_module(const std::filesystem::path& module);

// The last component without its last extension ("Synth.vst3" gives
// "Synth"; ".hidden" stays whole); none for a root, "." or "..".
std::optional<std::string> file_stem_bytes(const std::filesystem::path& path);

}  // namespace vst3
