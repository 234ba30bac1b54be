/*
 * Finds song folders by name through a JSON registry under the studio root, and turns an edit
 * addressed by song into one addressed by folder. run_edit_by_song fills in the paths a request
 * leaves open, picks the studio folder, makes the early refusals and hands the rest to run_edit.
 * Lookups read the registry without a lock and take a damaged file as empty, while changes lock
 * it, read it again strictly and write only when needed. A song that is not registered is expected
 * in a folder of its own name under the root.
 */
#include "application/plevik/songs/registry.hpp"

#include <utility>

#include "adapters/file_lock.hpp"
#include "application/plevik/core/context.hpp"
#include "application/plevik/core/runner.hpp"
#include "application/plevik/songs/song.hpp"
#include "application/plevik/tracks/track_rules.hpp"
#include "json/utf8.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik {

namespace fs = std::filesystem;
using session_store::IoError;
using session_store::IoKind;

namespace {

IoError data_error(const fs::path& path, std::string what) {
    return IoError{IoKind::invalid_data, {}, session_store::path_text(path) + ": " + std::move(what)};
}

// The registry for changing: missing is empty; anything else that is not a
// JSON object is an error, so that a damaged file is never overwritten.
std::expected<json::Object, IoError> read_registry_for_change(const fs::path& registry) {
    auto text = session_store::read_file(registry);
    if (!text) {
        // Only a file that is not there may count as an empty registry. If another read error did,
        // the next write would replace all existing entries with a single one.
        if (text.error().kind == IoKind::not_found) return json::Object{};
        IoError e = std::move(text.error());
        e.message = session_store::path_text(registry) + ": " + e.message;
        return std::unexpected(std::move(e));
    }
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return std::unexpected(data_error(registry, "the project registry is not a JSON object"));
    return std::move(value->as_object());
}

std::expected<void, IoError> write_registry(const fs::path& registry, const json::Object& entries) {
    return session_store::write_json_atomic(registry, json::to_pretty(json::Value(entries)));
}

// Runs change on the registry read under its lock, and writes what change
// answers true for.
template <class Change>
std::expected<void, IoError> change_registry(const fs::path& registry, Change change) {
    // The name is checked first, so a wrong path fails before a lock is taken beside it.
    if (auto ok = check_registry_path(registry); !ok) return ok;
    auto lock = file_lock::lock_exclusive(registry.parent_path() / kRegistryLockFile);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // Read only once the lock is held: with an earlier read, an entry added by another process in
    // between would be lost in the write. The lock is a local and so lasts until the write is
    // done.
    auto entries = read_registry_for_change(registry);
    if (!entries) return std::unexpected(std::move(entries.error()));
    // A change that answers false leaves the file unwritten and still counts as success.
    if (!change(*entries)) return {};
    return write_registry(registry, *entries);
}

// Covers both Unicode control ranges; DEL opens the second one.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

RefusalDto song_name_refusal(std::string_view name) {
    json::Object params;
    params.push_unique("what", json::Value("song"));
    params.push_unique("name", json::Value(name));
    return session_refusal("session.invalid_name", std::move(params));
}

std::string text_of(const fs::path& p) { return session_store::path_text(p); }

// The song-dependent fields of an edit, completed in place.
std::optional<RefusalDto> complete_edit(SongEditRequest& request, const fs::path& root, const fs::path& registry,
                                        std::optional<fs::path>& created_folder) {
    // Works on the request's own edit by reference. Paths the caller has set are kept, and only
    // absent or empty ones are filled in.
    Edit& edit = request.edit;
    if (auto* song = std::get_if<SongEdit>(&edit.value)) {
        if (auto* c = std::get_if<SongEdit::Create>(&song->value)) {
            if (c->name.size() > kLongestFolderName) return song_name_refusal(c->name);
            fs::path folder;
            if (c->location && !c->location->empty()) {
                const fs::path location(*c->location);
                // A relative location is taken from the root, not from the process's working
                // folder: root /music, location "live" and name "Demo" give /music/live/Demo.
                folder = (location.is_absolute() ? location : root / location) / c->name;
                // Handed back because, until the song is registered, a lookup by name would lead
                // to the folder directly under the root instead.
                created_folder = folder;
            } else {
                folder = root / c->name;
            }
            // The registry holds the song's folder, not its studio folder; resolve_song_studio
            // adds "studio" on lookup.
            if (!c->register_) c->register_ = Registration{text_of(registry), text_of(folder)};
            if (!request.song) request.song = c->name;
        } else if (auto* d = std::get_if<SongEdit::Delete>(&song->value)) {
            if (d->index.empty()) d->index = text_of(registry);
            if (d->root.empty()) d->root = text_of(root);
            if (!request.song) request.song = d->name;
        } else if (auto* dup = std::get_if<SongEdit::Duplicate>(&song->value)) {
            // Here request.song names the song to copy from, while the edit's own name is that of
            // the copy. This is why run_edit_by_song resolves the studio from the edit's name for
            // a duplicate.
            if (dup->source.empty() && request.song) {
                auto source = resolve_song_studio(root, registry, *request.song);
                if (!source) return source.error();
                dup->source = text_of(*source);
            }
        }
    } else if (auto* read = std::get_if<SongRead>(&edit.value)) {
        auto fill = [&](std::string& r, std::string* index) {
            if (r.empty()) r = text_of(root);
            if (index && index->empty()) *index = text_of(registry);
        };
        if (auto* s = std::get_if<SongRead::Songs>(&read->value)) fill(s->root, &s->index);
        if (auto* s = std::get_if<SongRead::Summaries>(&read->value)) fill(s->root, &s->index);
        // This request gets only a root, so there is no index to fill.
        if (auto* x = std::get_if<SongRead::ExportCheck>(&read->value)) fill(x->root, nullptr);
    }
    return std::nullopt;
}

// Refusals known before the lock, so a refused request leaves no folder or lock behind.
std::optional<RefusalDto> check_before_lock(const SongEditRequest& request, const fs::path& studio) {
    const auto* song_edit = std::get_if<SongEdit>(&request.edit.value);
    const auto* read = std::get_if<SongRead>(&request.edit.value);
    if (song_edit) {
        if (const auto* c = std::get_if<SongEdit::Create>(&song_edit->value)) {
            // The document is built only to learn whether it would be refused, and is then
            // dropped.
            if (auto doc = song::new_song_document(*c); !doc) return doc.error();
            return std::nullopt;
        }
        if (const auto* d = std::get_if<SongEdit::Duplicate>(&song_edit->value)) {
            if (auto ok = check_name(d->name, "song"); !ok) return ok.error();
            // The refusal has to name the source song, so it is given only when request.song tells
            // which one that is.
            if (!d->source.empty() && !has_session(fs::path(d->source)) && request.song)
                return unknown_song_refusal(*request.song);
            return std::nullopt;
        }
        if (const auto* del = std::get_if<SongEdit::Delete>(&song_edit->value)) {
            // Either a session or a registry entry is enough, so an entry whose folder is gone can
            // still get past this check and be deleted.
            if (!has_session(studio) && !registry_get(fs::path(del->index), del->name))
                return unknown_song_refusal(del->name);
            return std::nullopt;
        }
        if (std::holds_alternative<SongEdit::Replace>(song_edit->value)) return std::nullopt;
    }
    // Listings work on the root, which is not a song and need not hold a session.
    if (read && (std::holds_alternative<SongRead::Songs>(read->value) ||
                 std::holds_alternative<SongRead::Summaries>(read->value)))
        return std::nullopt;
    if (request.song && !has_session(studio)) return unknown_song_refusal(*request.song);
    return std::nullopt;
}

}  // namespace

// The name becomes a single folder under the root, so separators of either kind and the two dot
// names are refused; "../x" would otherwise lead out of the root.
bool is_addressable_song_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    // Tested on code points because the controls from U+0080 on take two bytes in UTF-8 and would
    // not show up byte by byte.
    for (char32_t c : utf8::decode(name))
        if (is_control(c)) return false;
    return true;
}

std::expected<void, RefusalDto> check_song_address(std::string_view name) {
    if (is_addressable_song_name(name)) return {};
    return std::unexpected(song_name_refusal(name));
}

// A missing, unreadable or damaged file gives an empty object, so the result is for lookups only.
// Writing it back could wipe a damaged file, which is why changes use read_registry_for_change.
json::Object read_json_object_file(const fs::path& file) {
    auto text = session_store::read_file(file);
    if (!text) return {};
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return {};
    return std::move(value->as_object());
}

// An entry that is not a string counts as not registered, and resolve_song_studio then falls back
// to the folder under the root.
std::optional<std::string> registry_get(const fs::path& registry, std::string_view song) {
    const json::Object entries = read_json_object_file(registry);
    const json::Value* v = entries.find(song);
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
}

// Another file holding a JSON object would parse just as well, so the name is what keeps a change
// from landing in it.
std::expected<void, IoError> check_registry_path(const fs::path& registry) {
    if (registry.filename() == fs::path(kRegistryFile)) return {};
    return std::unexpected(data_error(registry, "a project registry must be named projects.json"));
}

std::expected<void, IoError> registry_set(const fs::path& registry, std::string_view song, const fs::path& song_folder) {
    return change_registry(registry, [&](json::Object& entries) {
        // Answers true in every case, so the registry is written even if the entry already had
        // this value.
        entries.set(std::string(song), json::Value(text_of(song_folder)));
        return true;
    });
}

std::expected<void, IoError> registry_remove(const fs::path& registry, std::string_view song) {
    if (auto ok = check_registry_path(registry); !ok) return ok;
    // Nothing to remove: no lock, no write.
    if (!read_json_object_file(registry).contains(song)) return {};
    // The song is looked up once more under the lock, since another process may have removed it
    // after the read above.
    return change_registry(registry, [&](json::Object& entries) { return entries.remove(song); });
}

bool has_session(const fs::path& studio) {
    std::error_code ec;
    // The error code overload keeps a failed lookup from throwing.
    return fs::exists(fs::status(studio / session_store::kSessionFile, ec));
}

RefusalDto unknown_song_refusal(std::string_view song) {
    json::Object params;
    params.push_unique("song", json::Value(song));
    return RefusalDto{"missing", std::string(kUnknownSongKey), json::Value(std::move(params))};
}

// The registry comes before the folder under the root, so a song created elsewhere is found. With
// "Demo" registered as /music/live/Demo the result is /music/live/Demo/studio; without an entry
// and with root /music it is /music/Demo/studio.
std::expected<fs::path, RefusalDto> resolve_song_studio(const fs::path& root, const fs::path& registry,
                                                        std::string_view song) {
    if (auto ok = check_song_address(song); !ok) return std::unexpected(ok.error());
    if (auto folder = registry_get(registry, song)) return fs::path(*folder) / "studio";
    // The limit applies only where the name itself becomes a folder; a registered name is just a
    // key and may be longer.
    if (song.size() > kLongestFolderName) return std::unexpected(song_name_refusal(song));
    return root / fs::path(std::string(song)) / "studio";
}

std::expected<EditResponse, std::string> run_edit_by_song(const std::optional<fs::path>& studio_root,
                                                          SongEditRequest request) {
    if (!studio_root) return std::unexpected(std::string(kNoEngineRoot));
    const fs::path& root = *studio_root;
    const fs::path registry = root / kRegistryFile;

    std::optional<fs::path> created_folder;  // a create with a location
    if (auto refused = complete_edit(request, root, registry, created_folder)) return refusal_response(*refused);

    // Starts out as a refusal, which stands if no branch below applies, as for an edit that needs
    // a song but names none.
    std::expected<fs::path, RefusalDto> studio = std::unexpected(song_name_refusal(""));
    const auto* song_edit = std::get_if<SongEdit>(&request.edit.value);
    const auto* read = std::get_if<SongRead>(&request.edit.value);
    // Must be tested before request.song, which complete_edit has also set for a create and which
    // would resolve by name.
    if (created_folder) {
        studio = *created_folder / "studio";
    } else if (song_edit && std::holds_alternative<SongEdit::Duplicate>(song_edit->value)) {
        studio = resolve_song_studio(root, registry, std::get<SongEdit::Duplicate>(song_edit->value).name);
    } else if (request.song) {
        studio = resolve_song_studio(root, registry, *request.song);
    } else if (read && (std::holds_alternative<SongRead::Songs>(read->value) ||
                        std::holds_alternative<SongRead::Summaries>(read->value))) {
        studio = root;
    }
    if (!studio) return refusal_response(studio.error());
    // Has to run before the edit is moved out of the request below, as it still reads the
    // completed fields.
    if (auto refused = check_before_lock(request, *studio)) return refusal_response(*refused);

    EditRequest edit_request;
    edit_request.studio = text_of(*studio);
    edit_request.caller_holds_lock = request.caller_holds_lock;
    // song_edit and read point into this edit, so neither may be used after the move.
    edit_request.edit = std::move(request.edit);
    return run_edit(std::move(edit_request));
}

}  // namespace plevik
