/*
 * Gathers the engine's settings from environment variables, falling back to the user's known
 * folders and the saved app settings. Loading stops at the first setting that can't be used and
 * returns its error text. The studio root is worked out separately, so it can be asked for without
 * loading the rest.
 */
#include "config/engine_config.hpp"

#include <cstdlib>

#include "adapters/app_settings.hpp"
#include "adapters/known_folders.hpp"

namespace config {

namespace {

// Returns a copy, since getenv's buffer may change with later changes to the environment. A
// variable set to nothing still counts as set.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_non_empty(const char* name) {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return std::unexpected("invalid digit found in string");
    }
    std::uint32_t value = 0;
    bool too_large = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        // Once past 65535 the sum stops growing, so it can't overflow, but the loop still checks
        // the remaining characters: "99999x" reports an invalid digit, not a number too large.
        if (!too_large) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) too_large = true;
        }
    }
    if (too_large) return std::unexpected("number too large to fit in target type");
    return static_cast<std::uint16_t>(value);
}

std::expected<EngineConfig, std::string> load_engine_config() {
    EngineConfig c;
    // Plain env, so a port variable set to an empty string is an error rather than the default
    // port.
    if (auto port = env("CORVANE_ENGINE_PORT")) {
        auto parsed = parse_port(*port);
        if (!parsed) return std::unexpected("CORVANE_ENGINE_PORT: " + parsed.error());
        c.port = *parsed;
    }
    if (auto discovery = env_non_empty("CORVANE_ENGINE_DISCOVERY")) {
        c.discovery_path = *discovery;
    } else if (auto data = known_folders::local_app_data_folder()) {
        c.discovery_path = *data / "Corvane" / "engine.json";
    } else {
        return std::unexpected("no runtime or data directory");
    }
    if (auto ui = env_non_empty("CORVANE_ENGINE_UI_DIR")) c.ui_dir = *ui;
    c.studio_root = resolve_studio_root().root;
    if (auto url = env("CORVANE_SIDECAR_URL")) c.sidecar_authority = sidecar_authority(*url);
    return c;
}

std::filesystem::path default_studio_root() {
    const std::filesystem::path tail = std::filesystem::path("Music") / "Corvane";
    if (auto profile = known_folders::profile_folder()) return *profile / tail;
    return tail;
}

StudioRoot resolve_studio_root() {
    StudioRoot r;
    r.default_root = default_studio_root();
    // The first non-empty variable wins and marks the root as fixed; a root from the settings is
    // only marked chosen.
    for (const char* name : {"CORVANE_ENGINE_ROOT", "CORVANE_ROOT"}) {
        if (auto v = env_non_empty(name)) {
            r.root = *v;
            r.chosen = r.fixed = true;
            return r;
        }
    }
    if (auto settings = app_settings::settings_path()) {
        if (auto root = app_settings::read_studio_root(*settings); root && !root->empty()) {
            r.root = *root;
            r.chosen = true;
            return r;
        }
    }
    r.root = r.default_root;
    return r;
}

std::filesystem::path studio_root() { return resolve_studio_root().root; }

std::optional<std::string> sidecar_authority(std::string_view url) {
    if (url.starts_with("http://")) {
        url.remove_prefix(7);
    } else if (url.starts_with("https://")) {
        url.remove_prefix(8);
    }
    url = url.substr(0, url.find('/'));
    if (url.empty()) return std::nullopt;
    return std::string(url);
}

}  // namespace config
