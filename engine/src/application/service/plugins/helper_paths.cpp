/*
 * Finds a helper executable relative to the engine's own. locate_helper_binary resolves the
 * running executable and passes it to locate_helper_from, which looks beside it and, in a
 * development build that runs from a "target" folder, picks the newest copy among the ancestors'
 * build folders. No result means that there is no helper; nothing here reports why.
 */
#include "application/service/plugins/helper_paths.hpp"

#include <array>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace paths {

namespace {

// The error code overload makes a missing or unreadable path count as no file instead of throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

bool development_search_enabled() {
#ifdef CORVANE_HELPER_DEV_SEARCH
    return true;
#else
    return false;
#endif
}

std::optional<fs::path> locate_helper_from(const fs::path& executable, std::string_view base_name,
                                           bool development_search) {
    if (base_name.empty() || executable.empty() || !executable.has_parent_path()) return std::nullopt;
    const fs::path folder = executable.parent_path();
    const std::string file(base_name);
    const fs::path beside = folder / file;
    if (!development_search) {
        if (is_file(beside)) return beside;
        return std::nullopt;
    }

    bool in_tree = false;
    // Climbs from the executable's folder to the root, where parent_path returns the path itself
    // and the loop ends. The folder itself may be the "target" one.
    for (fs::path d = folder;; d = d.parent_path()) {
        if (d.filename() == "target") {
            in_tree = true;
            break;
        }
        if (d == d.parent_path() || d.empty()) break;
    }
    if (!in_tree) {
        if (is_file(beside)) return beside;
        return std::nullopt;
    }

    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    auto consider = [&](const fs::path& p) {
        if (!is_file(p)) return;
        std::error_code ec;
        const auto t = fs::last_write_time(p, ec);
        if (ec) return;
        // On equal times the later candidate wins.
        if (!best || t >= best_time) {
            best = p;
            best_time = t;
        }
    };
    // The order matters on equal times: a copy beside the executable loses to one in a build
    // folder, debug loses to release, and a nearer ancestor loses to a higher one.
    consider(beside);
    constexpr std::array<std::string_view, 2> profiles{"debug", "release"};
    for (fs::path d = folder;; d = d.parent_path()) {
        for (std::string_view profile : profiles) {
            consider(d / "target" / std::string(profile) / file);
            consider(d / "engine" / "target" / std::string(profile) / file);
        }
        if (d == d.parent_path() || d.empty()) break;
    }
    return best;
}

std::optional<fs::path> locate_helper_binary(std::string_view base_name) {
    std::error_code ec;
    // On Linux this link names the running executable, whatever the working directory or argv[0]
    // say.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return locate_helper_from(exe, base_name, development_search_enabled());
}

}  // namespace paths
