#pragma once
// The sampler kits of a song: the sub-folders of its studio's "kits" folder
// whose kit.json manifest reads, listed for the "kits" read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/kits/kit_manifest.hpp"
#include "json/value.hpp"

namespace sampler {

// A kit as the listing shows it.
struct KitEntry {
    std::string name;          // the kit folder's name
    std::uint64_t samples = 0; // notes mapped by its manifest
    friend bool operator==(const KitEntry&, const KitEntry&) = default;
};

// Nothing for an entry whose name is not UTF-8, that holds no readable
// kit.json, or whose manifest does not read.
std::optional<KitEntry> load_kit_entry(const std::filesystem::path& entry);

}  // namespace sampler

namespace plevik::kits {

// {"name", "path": "sampler:kits/<name>", "samples"} per kit, in order.
json::Array kit_entries_json(const std::vector<sampler::KitEntry>& kits);

// {"kits": [...]}, sorted by name (bytes), then sample count. Never fails.
json::Value list_kits(const std::filesystem::path& studio);

}  // namespace plevik::kits
