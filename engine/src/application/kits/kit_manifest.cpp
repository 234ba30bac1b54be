/*
 * Turns the text of a kit.json into a map from note to file name, refusing the whole manifest at
 * its first bad entry. The checks look at the names alone and open no file, so links are left to
 * the kit loader.
 */
#include "application/kits/kit_manifest.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "records/session_files.hpp"
#include "json/text_reader.hpp"

namespace sampler {

namespace {

// A name that is only ".wav" has no extension for std::filesystem, so it is refused.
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
    // Counts the folders below the kit folder: "sub/../kick.wav" goes 1, 0, 1 and passes, while
    // "sub/../../kick.wav" goes 1, 0, -1 and is refused at once, whatever follows.
    long depth = 0;
    std::size_t start = 0;
    while (start <= file.size()) {
        // Without a further separator the part runs to the end of the name, and start then moves
        // past the size, which ends the loop.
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

std::expected<std::map<std::uint8_t, std::string>, std::string> parse_kit_manifest(std::string_view text) {
    auto kit = json::from_text<control::KitFile>(text);
    if (!kit) return std::unexpected(kit.error().message);
    if (kit->notes.empty()) return std::unexpected(std::string("no notes mapped"));
    for (const auto& [note, file] : kit->notes) {
        // The place is checked before the extension, so "../a.mp3" is reported as outside the
        // folder. Entries come in note order, so the lowest bad note is the one reported.
        if (!inside_kit_folder(file))
            return std::unexpected("note " + std::to_string(note) + ": " + file + " is not a file inside the kit folder");
        if (!wav_extension(file))
            return std::unexpected("note " + std::to_string(note) + ": " + file + " is not a .wav file");
    }
    // notes is a member and not a local variable, so without the move it would be copied.
    return std::move(kit->notes);
}

}  // namespace sampler
