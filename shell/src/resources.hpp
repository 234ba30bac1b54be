#pragma once
// Where the shell finds what ships beside it.

#include <filesystem>
#include <optional>
#include <string_view>

namespace shell {

// The running executable's path; none when /proc/self/exe cannot be read.
std::optional<std::filesystem::path> executable_path();

// CORVANE_RESOURCE_DIR when it is an absolute path, else
// "<exe dir>/../share/corvane" (normalised); none without either.
std::optional<std::filesystem::path> resource_dir(std::optional<std::string_view> variable,
                                                  const std::optional<std::filesystem::path>& exe);

// The rule above on this process's environment and executable.
std::optional<std::filesystem::path> resource_dir();

}  // namespace shell
