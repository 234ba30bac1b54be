/*
 * Gives the track edits their read-only lookups, filters over tracks and sends, and a check on
 * file paths. Missing or mistyped text fields read as "", so callers needn't test the JSON type
 * first. The two search functions share no state: the caller owns the cursor, starts it at 0 and
 * calls again until nothing comes back.
 */
#include "application/plevik/tracks/track_helpers.hpp"

#include <string>
#include <utility>

#include "application/plevik/core/document.hpp"

namespace plevik::tracks {

namespace {
// The view points into v, so a caller that goes on to change or move the track must copy it first,
// as move_track does with the folder.
std::string_view string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m && m->is_string() ? std::string_view(m->as_string()) : std::string_view();
}
}  // namespace

RefusalDto push_display_text(std::string_view error) { return broken_session_refusal(std::string(error)); }

std::string_view folder_of(const json::Value& track) { return string_member(track, "folder"); }
std::string_view name_of(const json::Value& track) { return string_member(track, "name"); }

// Takes the array by value so that a caller can move it in, and then moves each track on without
// copying. A track lacking "folder" lands in others even when folder is "".
FolderSplit split_folder_members(json::Array tracks, std::string_view folder) {
    FolderSplit split;
    for (json::Value& t : tracks) {
        const json::Value* f = t.get("folder");
        const bool member = f && f->is_string() && f->as_string() == folder;
        (member ? split.members : split.others).push_back(std::move(t));
    }
    return split;
}

std::optional<json::Value> find_folder_member(std::span<const json::Value> tracks, std::size_t& cursor,
                                              std::string_view folder) {
    while (cursor < tracks.size()) {
        const json::Value& t = tracks[cursor++];
        const json::Value* f = t.get("folder");
        if (f && f->is_string() && f->as_string() == folder) return t;
    }
    return std::nullopt;
}

std::optional<json::Value> next_send_not_targeting(const json::Array& sends, std::size_t& cursor,
                                                   std::string_view track) {
    while (cursor < sends.size()) {
        const json::Value& send = sends[cursor++];
        if (string_member(send, "target") != track) return send;
    }
    return std::nullopt;
}

// Judges the text alone and doesn't consult the disk. An empty file name passes.
std::expected<void, RefusalDto> check_file_inside_song(std::string_view track, std::string_view file) {
    auto refuse = [&] {
        json::Object params;
        params.push_unique("track", json::Value(track));
        params.push_unique("file", json::Value(file));
        return std::unexpected(session_refusal("track.file_outside_song", std::move(params)));
    };
    // Both separators count, and a drive prefix is a root, wherever the song is opened.
    if (!file.empty() && (file.front() == '/' || file.front() == '\\')) return refuse();
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (file.size() >= 2 && letter(file[0]) && file[1] == ':') return refuse();
    // Counts how deep the path is below the folder and refuses as soon as it climbs above it.
    // "takes/../a.wav" goes 1, 0, 1 and passes; "takes/../../a.wav" reaches -1 and is refused,
    // whatever might follow.
    long depth = 0;
    std::size_t start = 0;
    while (start <= file.size()) {
        std::size_t end = file.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = file.size();
        const std::string_view part = file.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0) return refuse();
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace plevik::tracks

namespace plevik {

void strip_takes_and_clips(std::span<const json::Value> tracks, json::Array& out) {
    for (const json::Value& t : tracks) {
        json::Value copy = t;
        // Entries that aren't objects are copied unchanged, so out gains exactly one entry per
        // input track.
        if (copy.is_object()) {
            copy.as_object().set("takes", json::Value(json::Array{}));
            copy.as_object().set("clips", json::Value(json::Array{}));
        }
        out.push_back(std::move(copy));
    }
}

}  // namespace plevik
