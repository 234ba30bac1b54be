/*
 * Runs one scan from the old cache to the new one. scan_modules loads the previous entries and
 * indexes them by path and time, then goes through the discovered modules, copying a matching
 * entry or having build_entry make a new one. The result is sorted, written back and returned. It
 * is built from discovered modules alone, so entries of modules that are gone drop out.
 */
#include "bin/tarnel/scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "adapters/vst3/discovery.hpp"
#include "adapters/vst3/texts.hpp"
#include "bin/tarnel/cache_file.hpp"

namespace tarnel {

namespace fs = std::filesystem;

std::vector<fs::path> scan_folders(const ScanOptions& options) {
    std::vector<fs::path> folders;
    if (!options.no_default) {
        folders = vst3::default_folders();
        if (auto user = vst3::user_folder()) folders.push_back(*user);
    }
    folders.insert(folders.end(), options.folders.begin(), options.folders.end());
    return folders;
}

std::uint64_t modification_ms(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (st.st_mtim.tv_sec < 0) return 0;
    // 12 s and 345678901 ns give 12000 + 345 = 12345; the rest of the nanoseconds is cut off, not
    // rounded.
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

namespace {

// Holds a view of the path, not a copy. Keys in the index point into the previous cache's entries,
// which must stay alive and unmoved as long as the index is used.
struct Key {
    std::string_view path;
    std::uint64_t mtime;
    bool operator==(const Key&) const = default;
};

struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
        return std::hash<std::string_view>{}(k.path) ^ (std::hash<std::uint64_t>{}(k.mtime) * 0x9E3779B97F4A7C15ull);
    }
};

}  // namespace

vst3::ScanCache scan_modules(const ScanOptions& options, ScanStats* stats) {
    const vst3::ScanCache previous = options.cache ? load_cache(*options.cache) : vst3::ScanCache{0, {}};
    const std::vector<fs::path> modules = vst3::discover_modules(scan_folders(options));

    // The first previous entry of each path and time, as a search from the start finds it.
    std::unordered_map<Key, std::size_t, KeyHash> index;
    // With force the index stays empty and every module gets a new entry, yet the cache is still
    // written at the end.
    if (!options.force) {
        index.reserve(previous.entries.size());
        for (std::size_t i = 0; i < previous.entries.size(); ++i)
            index.try_emplace(Key{previous.entries[i].path, previous.entries[i].mtime}, i);
    }

    vst3::ScanCache fresh;
    fresh.version = vst3::kCacheVersion;
    fresh.entries.reserve(modules.size());
    for (const fs::path& module : modules) {
        const std::uint64_t mtime = modification_ms(module);
        // The lossy text, not the raw path, is what entries store, so the lookup must use the same
        // form to match.
        std::string path_text = vst3::lossy_utf8(module.native());
        const vst3::ScanEntry* reuse = nullptr;
        if (!options.force) {
            // Path and time must both be equal; a changed time in either direction leads to a new
            // entry. The status is not looked at, so a crashed or timed-out entry is reused as
            // well.
            if (auto it = index.find(Key{path_text, mtime}); it != index.end()) reuse = &previous.entries[it->second];
        }
        if (reuse) {
            fresh.entries.push_back(*reuse);
            if (stats) ++stats->reused;
        } else {
            fresh.entries.push_back(build_entry(module, path_text, mtime, options.probe_exe, options.timeout, stats));
        }
    }
    // Paths compare byte by byte, and entries with equal paths keep their discovery order.
    std::stable_sort(fresh.entries.begin(), fresh.entries.end(),
                     [](const vst3::ScanEntry& a, const vst3::ScanEntry& b) { return a.path < b.path; });
    if (options.cache) write_cache(*options.cache, fresh);
    return fresh;
}

}  // namespace tarnel
