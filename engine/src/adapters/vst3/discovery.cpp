/*
 * Builds the lists of folders to search and walks them for entries that carry the module
 * extension. The walk goes depth first over an explicit stack, and it uses stat, so links are
 * followed. One set of canonical locations is shared by the walks from all the given folders,
 * which ends link loops. Matches are gathered in walk order, then sorted and stripped of repeats
 * at the end.
 */
#include "adapters/vst3/discovery.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

namespace vst3 {

namespace fs = std::filesystem;

std::vector<fs::path> default_folders() { return {"/usr/lib/vst3", "/usr/local/lib/vst3"}; }

std::optional<fs::path> user_folder() {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::nullopt;
    return fs::path(home) / ".vst3";
}

namespace {

// The match is case-sensitive, so "Synth.vst3" passes and "Synth.VST3" does not. A dot at position
// 0 does not count, so a folder named ".vst3" is walked rather than taken for a module.
bool is_module_name(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot != std::string::npos && dot > 0 && name.compare(dot + 1, std::string::npos, "vst3") == 0;
}

std::optional<std::string> real_location(const fs::path& folder) {
    // realpath allocates its result with malloc when given a null buffer, hence free as the
    // deleter.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

// Names of a folder's entries, sorted by bytes; empty when it cannot be listed.
std::vector<std::string> list(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::vector<fs::path> discover_modules(const std::vector<fs::path>& folders) {
    std::vector<fs::path> modules;
    std::set<std::string> walked;
    struct Open {
        fs::path folder;
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    auto enter = [&](const fs::path& folder, std::vector<Open>& stack) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        auto real = real_location(folder);
        // The location is marked before its entries are visited, so a link back to a parent finds
        // it already in the set.
        if (!real || !walked.insert(*real).second) return;
        stack.push_back({folder, list(folder)});
    };
    for (const auto& top : folders) {
        std::vector<Open> stack;
        enter(top, stack);
        while (!stack.empty()) {
            Open& o = stack.back();
            if (o.next == o.names.size()) {
                stack.pop_back();
                continue;
            }
            // next moves on before the entry is handled, so the walk resumes at the following name
            // once a subfolder is done.
            const std::string& name = o.names[o.next++];
            fs::path p = o.folder / name;
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0) continue;
            if (is_module_name(name)) {
                if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) modules.push_back(std::move(p));
            } else if (S_ISDIR(st.st_mode)) {
                enter(p, stack);  // may reallocate the stack: o is not used after this
            }
        }
    }
    // By components: the separator sorts before every other byte. Each folder
    // is walked once, so equal paths can only come from equal folder texts.
    auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    // "/a/b" comes before "/a-b" because '/' ranks 0 and '-' ranks 46; in plain byte order '-'
    // (45) would precede '/' (47).
    std::sort(modules.begin(), modules.end(), [&](const fs::path& a, const fs::path& b) {
        return std::lexicographical_compare(a.native().begin(), a.native().end(), b.native().begin(), b.native().end(),
                                            [&](char x, char y) { return rank(x) < rank(y); });
    });
    modules.erase(std::unique(modules.begin(), modules.end(),
                              [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); }),
                  modules.end());
    return modules;
}

}  // namespace vst3
