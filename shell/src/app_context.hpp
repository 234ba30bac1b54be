#pragma once
// The application's fixed description, assembled once per start on a thread
// of its own with an 8 MiB stack.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedded_files.hpp"

namespace corvane_lib {

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    // Plugin settings by plugin name, each a JSON text.
    std::map<std::string, std::string> plugins;
};

struct AppContext {
    AppConfig config;
    // The built web pages, compressed; decoded on request.
    std::span<const embedded_files::EmbeddedFile> assets;
    // Digests of the shell's injected scripts, and of pages' inline scripts
    // (none): sources for a content security policy, which is not set.
    std::vector<std::string> script_digests;
    std::vector<std::string> inline_script_digests;
};

inline constexpr std::size_t kContextStackBytes = 8388608;

AppContext generate_context();

// True when the plugin settings carry "updater".
bool updater_enabled(const AppConfig& config);

// Runs generate_context on the context thread and waits for it. A thread
// that cannot be made aborts with "unable to create thread with 8MiB stack";
// a builder that throws ends the process with status 101.
using ContextBuilder = AppContext (*)();
AppContext build_context_on_thread(ContextBuilder builder = generate_context);

}  // namespace corvane_lib
