#pragma once
// The .vstpreset file format (little-endian): a 48-byte header ("VST3",
// version 1, a 32-digit class id, the chunk-list offset), the payloads, and
// the chunk list ("List", a count, then id, offset and size per entry).
// Reading checks every offset and size without overflow; building writes the
// component state as "Comp" and a controller state, when there is one, as
// "Cont".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vst3 {

class Plugin;
struct PluginState;
struct Compatibility;

// Both parts together; each part alone stays below 4 GiB.
inline constexpr std::uint64_t kStateLimit = 67108864;
inline constexpr std::size_t kPresetHeaderSize = 48;

struct PresetContents {
    std::string class_id;  // as stored
    std::string component;
    std::optional<std::string> controller;
};

std::expected<void, std::string> check_state_sizes(std::uint64_t component, std::uint64_t controller);

std::expected<PresetContents, std::string> read_preset(std::string_view bytes);

// class_id is written in uppercase.
std::string build_preset(std::string_view class_id, const PluginState& state);

// Two ids name one class: 32 hex digits each, equal ignoring case, or equal
// once the first eight bytes of one are in GUID order.
bool same_class(std::string_view a, std::string_view b);

// The editor's rule: the plug-in's own class or an older class that one of
// its compatibility entries lists, all by same_class.
bool preset_accepted(std::string_view plugin_id, std::string_view preset_id,
                     const std::vector<Compatibility>& compatibility);

// The whole file; "read vstpreset: <os error>" when it cannot be read.
std::expected<std::string, std::string> read_preset_file(const std::filesystem::path& path);

// Path text handed to plug-ins: UTF-8, invalid sequences as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Which class ids a preset may carry for a plug-in, with the refusal text:
// editor: preset_accepted, "vstpreset is for a different plugin (...)";
// engine: the plug-in's id itself, or one listed as older in the entry for
// that id, ".vstpreset is for a different plugin (...)".
enum class ClassRule : std::uint8_t { editor, engine };

// Reads the file, checks its class and sizes, and hands its state to the
// plug-in with the path as text. The plug-in is not touched before that.
std::expected<void, std::string> apply_preset(Plugin& plugin, const std::filesystem::path& path, ClassRule rule);

// The engine's form for instruments that name a preset.
inline std::expected<void, std::string> apply_vstpreset(Plugin& plugin, const std::filesystem::path& path) {
    return apply_preset(plugin, path, ClassRule::engine);
}

}  // namespace vst3
