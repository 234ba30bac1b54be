#pragma once
// The studio folder commands: which folder is in use and whether it may be
// changed, choosing another one (recorded in settings.json, then the
// program relaunches), and the plain relaunch.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command_table.hpp"
#include "config/engine_config.hpp"

namespace studio {

// {root, default, chosen, fixed}, in that order.
json::Value folder_state(const config::StudioRoot& root);

// The steps of choose_studio_folder before the relaunch: the fixed check,
// the absolute check (a path beginning with "/"), the folder made, the
// settings path and the write of studio_root. The error is the command's
// text.
std::expected<void, std::string> record_studio_folder(const config::StudioRoot& root, std::string_view path,
                                                      const std::optional<std::filesystem::path>& settings);

commands::Outcome studio_folder_state_command(const json::Value& args, commands::CommandContext& ctx);
commands::Outcome choose_studio_folder_command(const json::Value& args, commands::CommandContext& ctx);
commands::Outcome restart_app_command(const json::Value& args, commands::CommandContext& ctx);

}  // namespace studio
