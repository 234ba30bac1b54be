/*
 * Reads sampler kits from a studio's "kits" folder and lists them as JSON. Each folder entry is
 * tried through its kit.json, whose text is parsed into a map from note to file name and checked
 * name by name. An entry that fails at any step is left out of the list without an error, while
 * the manifest parser itself returns a message saying what was wrong. The kits that pass are
 * sorted before they are written out.
 */
#include "application/plevik/kits.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "adapters/session_store.hpp"
#include "entrypoints/control/records/session_files.hpp"
#include "json/text_reader.hpp"

namespace sampler {

namespace {

// Lower-cased first, so ".WAV" passes too. The lambda takes unsigned char because tolower is
// undefined for negative values.
bool wav_extension(std::string_view file) {
    std::string ext = std::filesystem::path(file).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".wav";
}

// A relative name that stays inside the kit folder: not empty, no root, no
// drive, no NUL, and no ".." climbing above the folder ('/' and '\\' both
// separate).
bool inside_kit_folder(std::string_view file) {
    if (file.empty() || file.find('\0') != std::string_view::npos) return false;
    if (file.front() == '/' || file.front() == '\\') return false;
    if (file.size() >= 2 && file[1] == ':' && std::isalpha(static_cast<unsigned char>(file[0]))) return false;
    // Counts the folders entered so far: "a/../b.wav" goes 1, 0, 1 and passes, while
    // "a/../../b.wav" reaches -1 and is refused at once, whatever follows.
    long depth = 0;
    std::size_t start = 0;
    // When no separator is left, end is the size and start moves past it, which ends the loop.
    // Empty parts and "." leave the depth alone.
    while (start <= file.size()) {
        const std::size_t end = std::min(file.find_first_of("/\\", start), file.size());
        const std::string_view part = file.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

// Stops at the first bad entry, and the message names its note and file.
std::expected<std::map<std::uint8_t, std::string>, std::string> parse_kit_manifest(std::string_view text) {
    auto kit = json::from_text<control::KitFile>(text);
    if (!kit) return std::unexpected(kit.error().message);
    // A kit that loads therefore has at least one note.
    if (kit->notes.empty()) return std::unexpected(std::string("no notes mapped"));
    for (const auto& [note, file] : kit->notes) {
        if (!inside_kit_folder(file))
            return std::unexpected("note " + std::to_string(note) + ": " + file + " is not a file inside the kit folder");
        if (!wav_extension(file))
            return std::unexpected("note " + std::to_string(note) + ": " + file + " is not a .wav file");
    }
    return std::move(kit->notes);
}

std::optional<KitEntry> load_kit_entry(const std::filesystem::path& entry) {
    const std::string name = entry.filename().native();
    // The name ends up in JSON text, which has to be valid UTF-8.
    if (!json::valid_utf8(name)) return std::nullopt;
    auto text = session_store::read_file(entry / "kit.json");
    if (!text) return std::nullopt;
    auto manifest = parse_kit_manifest(*text);
    if (!manifest) return std::nullopt;
    // The count is of mapped notes, so a file used for two notes counts twice.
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
    // With the error code passed in, a missing folder gives an empty list instead of an exception,
    // and an error partway keeps the kits found so far.
    std::filesystem::directory_iterator it(studio / "kits", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (auto kit = sampler::load_kit_entry(it->path())) kits.push_back(std::move(*kit));
    // Directory order is unspecified; sorting keeps the answer stable between calls.
    std::sort(kits.begin(), kits.end(), [](const sampler::KitEntry& a, const sampler::KitEntry& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.samples < b.samples;
    });
    json::Object answer;
    answer.push_unique("kits", json::Value(kit_entries_json(kits)));
    return json::Value(std::move(answer));
}

}  // namespace plevik::kits
