/*
 * Gathers what a scan needs to know about one module. The binary is resolved and the information
 * file read before any module code runs, so an invalid file fails without a load. Each inspection
 * has its own block, which ends its Factory before the next load begins. The name falls back from
 * the main class to the first class, then to the file stem and at last to "Unknown".
 */
#include "adapters/vst3/module_description.hpp"

#include "adapters/vst3/texts.hpp"
#include "json/utf8.hpp"

namespace vst3 {

namespace fs = std::filesystem;

std::optional<std::string> file_stem_bytes(const fs::path& path) {
    // "/a/Synth.vst3/" loses its trailing slash, then its folder, then its extension, leaving
    // "Synth". A lone "/" is kept by the size test, and its empty last component gives none.
    std::string_view s = path.native();
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    const auto slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    const auto dot = last.rfind('.');
    if (dot != std::string_view::npos && dot > 0) last = last.substr(0, dot);
    return std::string(last);
}

std::expected<ModuleDescription, std::string> describe_module(const fs::path& module) {
    auto binary = resolve_binary(module);
    if (!binary) return std::unexpected(binary.error());
    ModuleDescription d;
    auto info = read_module_info(module);
    if (!info) return std::unexpected("Failed to load plugin: " + info.error());
    d.module_info = std::move(*info);

    // First inspection: factory, classes, the main class.
    {
        auto f = Factory::load(*binary);
        if (!f) return std::unexpected(f.error());
        auto fi = f->info();
        if (!fi) return std::unexpected(fi.error());
        d.vendor = fi->vendor;
        const std::int32_t n = f->count_classes();
        // Unreadable classes after the first are skipped, so positions can differ from factory
        // indexes: if index 2 fails, index 3 lands at position 2.
        for (std::int32_t i = 0; i < n; ++i)
            if (auto c = f->class_info(i)) d.classes.push_back(std::move(*c));
            else if (i == 0) d.classes.emplace_back();  // keeps index 0 in place; its name stays empty
        // Points into d.classes, which must not grow while this is in use.
        const ClassInfo* main = nullptr;
        for (std::int32_t i = 0; i < static_cast<std::int32_t>(d.classes.size()); ++i)
            if (d.classes[i].category.find(abi::kAudioModuleClass) != std::string::npos) {
                main = &d.classes[i];
                break;
            }
        if (main) {
            d.name = !main->unicode_name.empty() ? main->unicode_name : main->name;
            d.subcategories = !main->unicode_sub_categories.empty() ? main->unicode_sub_categories : main->sub_categories;
        }
        if (d.name.empty() && !d.classes.empty()) d.name = d.classes.front().name;
    }
    if (d.name.empty()) {
        auto stem = file_stem_bytes(module);
        // A file name is raw bytes and need not be UTF-8, so it is checked before it becomes the
        // name.
        d.name = stem && utf8::valid(*stem) ? *stem : "Unknown";
    }
    // Second inspection: the factory's vendor again.
    {
        auto f = Factory::load(*binary);
        if (!f) return std::unexpected(f.error());
        auto fi = f->info();
        if (!fi) return std::unexpected(fi.error());
        d.factory_vendor = fi->vendor;
    }
    return d;
}

}  // namespace vst3
