#pragma once
// The engine's configuration from the environment, the studio root and the
// backend authority.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace config {

inline constexpr std::uint16_t kDefaultPort = 47616;

struct EngineConfig {
    std::filesystem::path discovery_path;
    std::optional<std::filesystem::path> ui_dir;
    std::filesystem::path studio_root;
    std::optional<std::string> sidecar_authority;
    std::uint16_t port = kDefaultPort;
};

struct StudioRoot {
    std::filesystem::path root;
    std::filesystem::path default_root;  // "default"
    bool chosen = false;
    bool fixed = false;
};

// The port text: one optional "+", decimal digits, at most 65535; else
// "cannot parse integer from empty string", "invalid digit found in string"
// or "number too large to fit in target type".
std::expected<std::uint16_t, std::string> parse_port(std::string_view text);

std::expected<EngineConfig, std::string> load_engine_config();
StudioRoot resolve_studio_root();
std::filesystem::path studio_root();
std::filesystem::path default_studio_root();
std::optional<std::string> sidecar_authority(std::string_view url);

}  // namespace config
