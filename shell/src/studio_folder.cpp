/*
 * Reports which studio folder is in use, records another one and relaunches the program. Choosing
 * runs in a fixed order: read the path argument, resolve the present root, make the folder, write
 * it to the settings, and only then relaunch. A failed step ends the command there with its reason
 * as the error text, before a relaunch is tried.
 */
#include "studio_folder.hpp"

#include "adapters/app_settings.hpp"

namespace studio {

namespace fs = std::filesystem;

namespace {

// Whatever ctx.relaunch returns is passed on as an error; no path here yields a success value.
commands::Outcome relaunch(commands::CommandContext& ctx) {
    if (!ctx.relaunch) return std::unexpected(std::string("relaunch is not available"));
    return std::unexpected(ctx.relaunch());
}

}  // namespace

json::Value folder_state(const config::StudioRoot& root) {
    json::Object o;
    o.push_unique("root", json::Value(app_settings::path_text(root.root)));
    o.push_unique("default", json::Value(app_settings::path_text(root.default_root)));
    o.push_unique("chosen", json::Value(root.chosen));
    o.push_unique("fixed", json::Value(root.fixed));
    return json::Value(std::move(o));
}

std::expected<void, std::string> record_studio_folder(const config::StudioRoot& root, std::string_view path,
                                                      const std::optional<fs::path>& settings) {
    if (root.fixed) return std::unexpected(std::string("studio_folder.fixed"));
    // The empty test must come first, since front() on an empty view is undefined. "music" is
    // refused here, "/music" goes on.
    if (path.empty() || path.front() != '/') return std::unexpected(std::string("studio_folder.not_absolute"));
    fs::path folder{std::string(path)};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    if (!fs::is_directory(folder, ec)) return std::unexpected(std::make_error_code(std::errc::not_a_directory).message());
    // By now the folder exists on disk, and it stays there when the settings path is absent or the
    // write fails.
    if (!settings) return std::unexpected(std::string("studio_folder.no_settings"));
    auto written = app_settings::write_studio_root(*settings, folder);
    if (!written) return std::unexpected(written.error().text());
    return {};
}

commands::Outcome studio_folder_state_command(const json::Value&, commands::CommandContext&) {
    return folder_state(config::resolve_studio_root());
}

commands::Outcome choose_studio_folder_command(const json::Value& args, commands::CommandContext& ctx) {
    auto path = commands::read_text(args, "path", ctx.command);
    if (!path) return std::unexpected(path.error());
    auto recorded = record_studio_folder(config::resolve_studio_root(), *path, app_settings::settings_path());
    if (!recorded) return std::unexpected(recorded.error());
    return relaunch(ctx);
}

commands::Outcome restart_app_command(const json::Value&, commands::CommandContext& ctx) { return relaunch(ctx); }

}  // namespace studio
