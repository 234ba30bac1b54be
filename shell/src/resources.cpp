/*
 * Finds the running executable and, from it or from an environment variable, the folder of shipped
 * resources.
 */
#include "resources.hpp"

#include <cstdlib>

namespace shell {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> resource_dir(std::optional<std::string_view> variable,
                                                  const std::optional<std::filesystem::path>& exe) {
    if (variable && !variable->empty()) {
        std::filesystem::path p(*variable);
        // A relative value is passed over, and the executable's place decides.
        if (p.is_absolute()) return p;
    }
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    // "/opt/x/bin/corvane" gives "/opt/x/share/corvane". The ".." is folded in the text alone,
    // without looking at the disk.
    return (exe->parent_path() / ".." / "share" / "corvane").lexically_normal();
}

std::optional<std::filesystem::path> resource_dir() {
    const char* v = std::getenv("CORVANE_RESOURCE_DIR");
    return resource_dir(v ? std::optional<std::string_view>(v) : std::nullopt, executable_path());
}

}  // namespace shell
