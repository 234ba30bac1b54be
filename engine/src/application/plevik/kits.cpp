#include "application/plevik/kits.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "adapters/session_store.hpp"
#include "json/text_reader.hpp"

namespace sampler {

namespace {

bool wav_extension(std::string_view file) {
    std::string ext = std::filesystem::path(file).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".wav";
}

std::optional<std::uint8_t> note_number(std::string_view key) {
    if (key.empty() || key.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(v);
}

}  // namespace

std::expected<std::map<std::uint8_t, std::string>, std::string> parse_kit_manifest(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error().message);
    if (!doc->is_object()) return std::unexpected("invalid type: " + json::describe(*doc) + ", expected struct KitFile");
    const json::Value* notes = doc->get("notes");
    if (!notes) return std::unexpected(std::string("missing field `notes`"));
    if (!notes->is_object()) return std::unexpected("invalid type: " + json::describe(*notes) + ", expected a map");
    std::map<std::uint8_t, std::string> out;
    for (const auto& [key, file] : notes->as_object()) {
        auto note = note_number(key);
        if (!note) return std::unexpected("invalid value: string \"" + key + "\", expected u8");
        if (!file.is_string()) return std::unexpected("invalid type: " + json::describe(file) + ", expected a string");
        out[*note] = file.as_string();
    }
    if (out.empty()) return std::unexpected(std::string("no notes mapped"));
    for (const auto& [note, file] : out)
        if (!wav_extension(file))
            return std::unexpected("note " + std::to_string(note) + ": " + file + " is not a .wav file");
    return out;
}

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
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (auto kit = sampler::load_kit_entry(it->path())) kits.push_back(std::move(*kit));
    std::sort(kits.begin(), kits.end(), [](const sampler::KitEntry& a, const sampler::KitEntry& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.samples < b.samples;
    });
    json::Object answer;
    answer.push_unique("kits", json::Value(kit_entries_json(kits)));
    return json::Value(std::move(answer));
}

}  // namespace plevik::kits
