#pragma once
// Where the engine finds its helper executables (ostrel, tarnel). An
// installed engine looks only beside its own executable; the search of a
// development tree's "target" folders is a build option, off by default.

#include <filesystem>
#include <optional>
#include <string_view>

namespace paths {

// The helper named `base_name` for the running executable.
std::optional<std::filesystem::path> locate_helper_binary(std::string_view base_name);

// The same for an executable at `executable`; `development_search` adds the
// newest copy under an ancestor's "target/<profile>" or
// "engine/target/<profile>" folders.
std::optional<std::filesystem::path> locate_helper_from(const std::filesystem::path& executable,
                                                        std::string_view base_name, bool development_search);

// Whether this build searches development trees.
bool development_search_enabled();

}  // namespace paths
