/*
 * Moves a plugin's state between the live plugin and vstpreset files. A save takes and encodes the
 * whole state before the target is touched, so an error of the plugin leaves the file alone;
 * report_saved turns the outcome into one reply line.
 */
#include "bin/ostrel/presets.hpp"

#include <system_error>

#include "adapters/atomic_file.hpp"
#include "adapters/vst3/preset_codec.hpp"
#include "bin/ostrel/protocol.hpp"

namespace ostrel {

std::expected<void, std::string> load_preset(vst3::Plugin& plugin, const std::filesystem::path& path) {
    return vst3::apply_preset(plugin, path, vst3::ClassRule::editor);
}

std::expected<void, std::string> save_preset(vst3::Plugin& plugin, const std::filesystem::path& path) {
    auto state = plugin.take_state();
    if (!state) return std::unexpected(state.error());
    const std::string bytes = vst3::build_preset(plugin.class_id(), *state);
    if (auto written = atomic_file::replace(path, bytes); !written) {
        const auto& e = written.error().error;
        // Without a system code the text is the whole reason; with one it ends like "(os error
        // 2)".
        if (!e.code) return std::unexpected("write vstpreset: " + e.text());
        return std::unexpected("write vstpreset: " + e.code.message() + " (os error " +
                               std::to_string(e.code.value()) + ")");
    }
    return {};
}

void report_saved(vst3::Plugin& plugin, const std::string& path) {
    const std::filesystem::path p(path);
    if (p.has_parent_path()) {
        // A folder that cannot be made shows up as the save's own error.
        std::error_code ignored;
        std::filesystem::create_directories(p.parent_path(), ignored);
    }
    auto saved = save_preset(plugin, p);
    reply(saved ? std::string("saved ok") : "saved err " + path + ": " + saved.error());
}

}  // namespace ostrel
