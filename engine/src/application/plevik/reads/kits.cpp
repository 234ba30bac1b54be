/*
 * Lists the sampler kits found in a studio folder. list_kits walks the folder and passes each
 * entry to load_kit_entry, which drops an entry it cannot read instead of failing, and the sorted
 * rest goes through kit_entries_json.
 */
#include "application/plevik/reads/kits.hpp"

#include <algorithm>
#include <system_error>

#include "adapters/session_store.hpp"
#include "json/text_reader.hpp"

namespace sampler {

std::optional<KitEntry> load_kit_entry(const std::filesystem::path& entry) {
    const std::string name = entry.filename().native();
    if (!json::valid_utf8(name)) return std::nullopt;
    auto text = session_store::read_file(entry / "kit.json");
    if (!text) return std::nullopt;
    auto manifest = parse_kit_manifest(*text);
    if (!manifest) return std::nullopt;
    return KitEntry{name, manifest->size()};
}

}  // namespace sampler

namespace plevik::kits {

json::Array kit_entries_json(const std::vector<sampler::KitEntry>& kits) {
    json::Array out;
    out.reserve(kits.size());
    for (const sampler::KitEntry& k : kits) {
        json::Object o;
        o.push_unique("name", json::Value(k.name));
        o.push_unique("path", json::Value("sampler:kits/" + k.name));
        o.push_unique("samples", json::Value(json::Number::from_u64(k.samples)));
        out.push_back(json::Value(std::move(o)));
    }
    return out;
}

json::Value list_kits(const std::filesystem::path& studio) {
    std::vector<sampler::KitEntry> kits;
    std::error_code ec;
    std::filesystem::directory_iterator it(studio / "kits", ec);
    // An error, such as a missing folder, ends the walk through ec instead of an exception, so the
    // answer then holds the kits gathered so far, possibly none.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (auto kit = sampler::load_kit_entry(it->path())) kits.push_back(std::move(*kit));
    // The directory gives its entries in no set order; sorting makes the same folder give the same
    // answer.
    std::sort(kits.begin(), kits.end(), [](const sampler::KitEntry& a, const sampler::KitEntry& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.samples < b.samples;
    });
    json::Object answer;
    answer.push_unique("kits", json::Value(kit_entries_json(kits)));
    return json::Value(std::move(answer));
}

}  // namespace plevik::kits
