#pragma once
// The module information file of a bundle, moduleinfo.json: read without
// loading the module. Only the members the host uses are kept; the others are
// checked for well-formedness and skipped.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace vst3 {

inline constexpr std::uint64_t kModuleInfoLimit = 4194304;

struct ModuleInfoFactory {
    std::string vendor;
    std::string url;
    std::string email;
};

struct ModuleInfoClass {
    std::string cid;
    std::string category;
    std::string name;
    std::string vendor;
    std::vector<std::string> sub_categories;
};

// A class that accepts the states of older classes.
struct ModuleInfoCompatibility {
    std::string new_cid;
    std::vector<std::string> old_cids;
};

struct ModuleInfo {
    std::string name;
    std::string version;
    ModuleInfoFactory factory_info;
    std::vector<ModuleInfoClass> classes;
    std::vector<ModuleInfoCompatibility> compatibility;
};

// The bundle folder of a module path: the path when it is a folder, else the
// path or its nearest ancestor whose extension is "vst3"; none without one.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& module);

// Nothing when neither Contents/Resources/moduleinfo.json nor
// Contents/moduleinfo.json exists; an error text (with the file's name) when
// the first that exists is not a regular file, is too large, cannot be read
// or is not a module information document.
std::expected<std::optional<ModuleInfo>, std::string> read_module_info(const std::filesystem::path& module);

// First class whose category contains "Audio Module Class" (exact case).
const ModuleInfoClass* audio_module_class(const ModuleInfo& info);

// The sub-categories joined by "|".
std::string joined_sub_categories(const ModuleInfoClass& c);

}  // namespace vst3

template <>
struct json::Record<vst3::ModuleInfoFactory> {
    static constexpr std::string_view name = "struct FactoryInfo";
    static constexpr auto fields = std::tuple{
        json::field("Vendor", &vst3::ModuleInfoFactory::vendor, json::defaulted),
        json::field("URL", &vst3::ModuleInfoFactory::url, json::defaulted),
        json::field("E-Mail", &vst3::ModuleInfoFactory::email, json::defaulted),
    };
};

template <>
struct json::Record<vst3::ModuleInfoClass> {
    static constexpr std::string_view name = "struct ClassInfo";
    static constexpr auto fields = std::tuple{
        json::field("CID", &vst3::ModuleInfoClass::cid, json::defaulted),
        json::field("Category", &vst3::ModuleInfoClass::category, json::defaulted),
        json::field("Name", &vst3::ModuleInfoClass::name, json::defaulted),
        json::field("Vendor", &vst3::ModuleInfoClass::vendor, json::defaulted),
        json::field("Sub Categories", &vst3::ModuleInfoClass::sub_categories, json::defaulted),
    };
};

template <>
struct json::Record<vst3::ModuleInfoCompatibility> {
    static constexpr std::string_view name = "struct Compatibility";
    static constexpr auto fields = std::tuple{
        json::field("New", &vst3::ModuleInfoCompatibility::new_cid, json::defaulted),
        json::field("Old", &vst3::ModuleInfoCompatibility::old_cids, json::defaulted),
    };
};

template <>
struct json::Record<vst3::ModuleInfo> {
    static constexpr std::string_view name = "struct ModuleInfo";
    static constexpr auto fields = std::tuple{
        json::field("Name", &vst3::ModuleInfo::name, json::defaulted),
        json::field("Version", &vst3::ModuleInfo::version, json::defaulted),
        json::field("Factory Info", &vst3::ModuleInfo::factory_info, json::defaulted),
        json::field("Classes", &vst3::ModuleInfo::classes, json::defaulted),
        json::field("Compatibility", &vst3::ModuleInfo::compatibility, json::defaulted),
    };
};
