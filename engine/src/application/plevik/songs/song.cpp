/*
 * Carries out the four song edits on disk: apply_song_edit picks create, duplicate, replace or
 * remove by the kind of edit. Create and duplicate first pass check_new_song, build a document
 * with new_session_document, and then go through store, which writes the registry entry, the
 * studio folder and session.json in that order. Replace records the old document in the history
 * journal before it overwrites it. Remove deletes only a folder that may_delete accepts, and drops
 * the registry entry last. A song counts as existing once its session.json can be found, so create
 * and duplicate write that file last.
 */
#include "application/plevik/songs/song.hpp"
#include "application/plevik/tracks/track_helpers.hpp"

#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "adapters/folder_tree.hpp"
#include "adapters/history_journal.hpp"
#include "application/plevik/core/context.hpp"
#include "application/plevik/songs/registry.hpp"
#include "application/plevik/tracks/track_rules.hpp"
#include "json/compare.hpp"

namespace plevik {

namespace fs = std::filesystem;
using session_store::IoError;

namespace {

constexpr std::string_view kLock = session_store::kLockFile;

// Metadata can be read (a link is followed).
bool has_metadata(const fs::path& p) {
    // A failed status call gives a file type that exists() answers with false, so the error code
    // is not looked at. A link whose target is gone counts as missing.
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// Declared ahead because it and remove_child_folder call each other, one level deeper each time.
std::expected<void, IoError> remove_entries(const folder_tree::Folder& folder, const fs::path& path);

// Removes sub-folder name of parent (whose path is parent_path) depth first.
std::expected<void, IoError> remove_child_folder(const folder_tree::Folder& parent, std::string_view name,
                                                 const fs::path& path) {
    auto child = parent.open_child(name);
    if (!child) return std::unexpected(std::move(child.error()));
    if (auto r = remove_entries(*child, path); !r) return r;
    if (auto r = parent.remove_folder_retry(name); !r) {
        // The folder could not be removed. If a lock file that refused to go is still in it, or in
        // its studio sub-folder, that is the expected reason and the removal counts as done. The
        // second test serves a parent that is only kept alive by its studio folder. Without either
        // lock the error is reported with the path.
        if (child->has(kLock) || child->has("studio/" + std::string(kLock))) return {};
        return std::unexpected(path_error(path, std::move(r.error())));
    }
    return {};
}

std::expected<void, IoError> remove_entries(const folder_tree::Folder& folder, const fs::path& path) {
    auto entries = folder.entries();
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const folder_tree::Entry& e : *entries) {
        const fs::path entry_path = path / e.name;
        // The lock file gets a single try and its result is dropped, since the runner holds the
        // studio lock during the edit and the file may refuse to go. For other files a failure
        // that outlasts the retries stops the whole walk; entries deleted before it stay deleted.
        if (e.is_folder) {
            if (auto r = remove_child_folder(folder, e.name, entry_path); !r) return r;
        } else if (e.name == kLock) {
            (void)folder.remove_file_once(e.name);
        } else if (auto r = folder.remove_file_retry(e.name); !r) {
            return std::unexpected(path_error(entry_path, std::move(r.error())));
        }
    }
    return {};
}

// One refusal for every test that fails in may_delete: a folder without a session gives the same
// key as a folder in the wrong place.
RefusalDto outside_root(std::string_view name) {
    json::Object params;
    params.push_unique("song", json::Value(name));
    return session_refusal("session.delete_outside_root", std::move(params));
}

}  // namespace

IoError path_error(const fs::path& path, IoError error) {
    error.message = session_store::path_text(path) + ": " + error.message;
    return error;
}

bool same_path(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    const fs::path ca = fs::canonical(a, ea);
    const fs::path cb = fs::canonical(b, eb);
    if (ea || eb) return false;
    return ca == cb;
}

std::expected<void, IoError> remove_song_folder(const fs::path& folder) {
    auto top = folder_tree::Folder::open(folder);
    if (!top) return std::unexpected(std::move(top.error()));
    if (auto r = remove_entries(*top, folder); !r) return r;
    // The top folder has no opened parent here, so it is removed by path instead of through a
    // parent handle. The lock exception is the same as in remove_child_folder.
    if (auto r = session_store::remove_dir_retry(folder); !r) {
        if (top->has(kLock) || top->has("studio/" + std::string(kLock))) return {};
        return std::unexpected(path_error(folder, std::move(r.error())));
    }
    return {};
}

}  // namespace plevik

namespace plevik::song {

namespace {

using Outcome = std::expected<SongOutcome, std::string>;

SongOutcome applied(bool changed) { return SongOutcome{changed, std::nullopt}; }
// A refusal is still a successful Outcome that carries the RefusalDto. The unexpected side is kept
// for file operations that failed and holds only their message.
SongOutcome refused(RefusalDto r) { return SongOutcome{false, std::move(r)}; }
std::unexpected<std::string> failed(const IoError& e) { return std::unexpected(e.message); }

bool session_exists(const fs::path& studio) { return has_metadata(studio / session_store::kSessionFile); }

// Whether the folder holds only what `keep` accepts (a missing folder holds
// nothing; one that cannot be listed holds something).
template <class Keep>
bool holds_only(const fs::path& folder, Keep keep) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link does not pass for a missing
    // folder: it goes on to the listing, which fails and makes the answer false.
    if (!fs::exists(fs::symlink_status(folder, ec))) return true;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (const auto& entry : it) {
        if (!keep(entry)) return false;
    }
    return true;
}

// The song folder holds nothing, or only a studio folder that holds nothing
// but its lock file: what an earlier create of this song left.
bool song_folder_free(const fs::path& studio) {
    // With studio = root/demo/studio the folder examined is root/demo. A missing demo is free, and
    // so is a demo holding only studio/.session.lock; a demo holding notes.txt is not. A bare
    // studio path without a parent is examined itself.
    if (!studio.has_parent_path()) return holds_only(studio, [](const auto& e) { return e.path().filename() == kLock; });
    const fs::path name = studio.filename();
    return holds_only(studio.parent_path(), [&](const fs::directory_entry& e) {
        std::error_code ec;
        // A link named like the studio folder does not count, even when it leads to an empty
        // folder, because the new session would then be written outside the song folder.
        return e.path().filename() == name && e.is_directory(ec) && !e.is_symlink(ec) &&
               holds_only(e.path(), [](const auto& inner) { return inner.path().filename() == kLock; });
    });
}

}  // namespace

// The tests run from the name to the files, and the first that fails gives the refusal. An
// existing session is tested before the folder's contents, because a folder with a session is also
// not empty and would otherwise be reported with the less exact key.
std::optional<RefusalDto> check_new_song(std::string_view name, const fs::path& studio) {
    if (auto ok = check_name(name, "song"); !ok) return ok.error();
    if (session_exists(studio)) {
        json::Object params;
        params.push_unique("song", json::Value(name));
        params.push_unique("folder", json::Value(session_store::path_text(studio)));
        return session_refusal("session.song_exists", std::move(params));
    }
    if (!song_folder_free(studio)) {
        json::Object params;
        params.push_unique("song", json::Value(name));
        params.push_unique("folder",
                           json::Value(session_store::path_text(studio.has_parent_path() ? studio.parent_path() : studio)));
        return session_refusal("session.folder_not_empty", std::move(params));
    }
    return std::nullopt;
}

std::optional<RefusalDto> check_new_song(const SongEdit& edit, const fs::path& studio) {
    if (const auto* c = std::get_if<SongEdit::Create>(&edit.value)) {
        if (auto refused = check_new_song(c->name, studio)) return refused;
        // The document is built only to learn whether its rate and tempo are accepted, then
        // dropped; create builds it again when it really writes.
        if (auto doc = new_song_document(*c); !doc) return doc.error();
        return std::nullopt;
    }
    if (const auto* d = std::get_if<SongEdit::Duplicate>(&edit.value)) return check_new_song(d->name, studio);
    return std::nullopt;
}

namespace {

std::expected<void, IoError> create_studio(const fs::path& studio) {
    std::error_code ec;
    fs::create_directories(studio, ec);
    if (ec) return std::unexpected(path_error(studio, session_store::os_error(ec.value())));
    return {};
}

// Runs the writes in a fixed order and stops at the first failure, without undoing earlier steps.
// session.json comes last because its presence makes check_new_song refuse the name. If creating
// the folder succeeded but nothing was written into it, the empty studio folder still passes
// song_folder_free, so the same create can be run again.
Outcome store(std::string_view name, const std::optional<Registration>& registration, const fs::path& studio,
              const json::Value& document) {
    if (registration) {
        if (auto r = registry_set(registration->index, name, registration->project_dir); !r) return failed(r.error());
    }
    if (auto r = create_studio(studio); !r) return failed(r.error());
    if (auto r = session_store::write_session_json(studio, document); !r) return failed(r.error());
    return applied(true);
}

Outcome create(const SongEdit::Create& c, const fs::path& studio) {
    if (auto r = check_new_song(c.name, studio)) return refused(std::move(*r));
    auto doc = new_song_document(c);
    if (!doc) return refused(std::move(doc.error()));
    if (c.register_) {
        if (auto ok = check_registry_path(c.register_->index); !ok) return failed(ok.error());
    }
    return store(c.name, c.register_, studio, *doc);
}

// Builds a fresh document and copies selected parts of the source into it, so whatever is not
// named here starts at its default: the master gain is 0 dB and the master insert chain is empty.
// The source is only read.
Outcome duplicate(const SongEdit::Duplicate& d, const fs::path& studio) {
    if (auto r = check_new_song(d.name, studio)) return refused(std::move(*r));
    auto source = session_store::read_session_json(d.source);
    if (!source) return failed(source.error());
    const json::Value& src = *source;

    const json::Value* bpm = src.get("bpm");
    const json::Value* sr = src.get("sr");
    const json::Value* ts = src.get("time_signature");
    const json::Value* key = src.get("key");
    // Signed and unsigned integers are separate number kinds, so both are tried. An unsigned value
    // above the int64 maximum is not cast, and a missing or non-integer rate leaves 48000.
    std::int64_t rate = 48000;
    if (sr && sr->is_i64()) rate = sr->number().i;
    if (sr && sr->is_u64() && sr->number().u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        rate = static_cast<std::int64_t>(sr->number().u);
    // Missing or wrongly typed settings fall back to 120 BPM, 4/4 and an empty key. A numeric
    // tempo is taken as it is, so a source at 500 BPM makes the duplicate refused, not clamped.
    auto doc = new_session_document(d.name, bpm && bpm->is_number() ? bpm->number().as_double() : 120.0, rate,
                                    ts && ts->is_string() ? std::string_view(ts->as_string()) : "4/4",
                                    key && key->is_string() ? std::string_view(key->as_string()) : "");
    if (!doc) return refused(std::move(doc.error()));

    json::Object& out = doc->as_object();
    // A key the source lacks is not added: markers then stays the empty array of the new document,
    // and the three others stay absent.
    for (std::string_view k : {"markers", "bpm_ramp", "tempo_changes", "signature_changes"})
        if (const json::Value* v = src.get(k)) out.set(std::string(k), *v);
    json::Array tracks;
    if (const json::Value* t = src.get("tracks"); t && t->is_array()) strip_takes_and_clips(t->as_array(), tracks);
    out.set("tracks", json::Value(std::move(tracks)));

    if (d.register_) {
        if (auto ok = check_registry_path(d.register_->index); !ok) return failed(ok.error());
    }
    return store(d.name, d.register_, studio, *doc);
}

Outcome replace(const SongEdit::Replace& r, const fs::path& studio) {
    if (!r.session.is_object()) {
        json::Object params;
        params.push_unique("reason", json::Value("a session document must be a JSON object"));
        return refused(session_refusal("session.invalid", std::move(params)));
    }
    // Without a session there is no earlier document to record, so the first write skips the
    // journal.
    if (!session_exists(studio)) {
        if (auto c = create_studio(studio); !c) return failed(c.error());
        if (auto w = session_store::write_session_json(studio, r.session); !w) return failed(w.error());
        return applied(true);
    }
    auto current = session_store::read_session_json(studio);
    if (!current) return failed(current.error());
    // An equal document ends here with changed = false, before either the journal or session.json
    // is touched.
    if (json::deep_equal(*current, r.session)) return applied(false);
    // The journal records the replaced document first; a failed write takes it back.
    std::string text = history_journal::entry_text(*current);
    // The entry text is moved into record_push below, so reconcile has to use it first.
    if (auto c = history_journal::reconcile(studio, *current, text); !c) return failed(c.error());
    auto mark = history_journal::record_push(studio, std::move(text));
    if (!mark) return failed(mark.error());
    if (auto w = session_store::write_session_json(studio, r.session); !w) {
        // The result is dropped because the caller needs the write error, which is what made the
        // edit fail.
        [[maybe_unused]] auto back = history_journal::take_back(studio, *mark);
        return failed(w.error());
    }
    // The new document is already on disk at this point, so the result of settling does not alter
    // the outcome.
    [[maybe_unused]] auto settled = history_journal::settle(studio);
    return applied(true);
}

// The folder may go only when it is a real folder holding a song, and is the
// registry's folder for the name or <root>/<name> with root canonicalised.
bool may_delete(const SongEdit::Delete& d, const fs::path& song_folder, const std::optional<std::string>& entry) {
    // filename() yields a single path component, so a name such as "a/b" can never match and is
    // refused before the disk is read.
    if (song_folder.filename() != fs::path(d.name)) return false;
    if (!folder_tree::is_real_folder(song_folder)) return false;
    if (!has_metadata(song_folder / "studio" / session_store::kSessionFile)) return false;
    // A registry entry decides alone: when it leads to another folder the delete is refused, even
    // if the folder also lies under the root.
    if (entry) return same_path(*entry, song_folder);
    if (!song_folder.has_parent_path()) return false;
    std::error_code e1, e2;
    const fs::path canonical_root = fs::canonical(d.root, e1);
    const fs::path canonical_folder = fs::canonical(song_folder, e2);
    if (e1 || e2) return false;
    // The name is joined to the canonical root without being resolved itself, so the folder must
    // be a direct child of the root. With root /s and name demo only /s/demo passes.
    return canonical_folder == canonical_root / fs::path(d.name);
}

// What belongs to the song goes: its studio folder, then the song folder
// when nothing else is left in it. Anything else stays where it is.
std::expected<void, IoError> remove_song_files(const fs::path& song_folder, const fs::path& studio) {
    if (studio == song_folder) return remove_song_folder(song_folder);
    if (auto r = remove_song_folder(studio); !r) return r;
    auto top = folder_tree::Folder::open(song_folder);
    if (!top) return std::unexpected(std::move(top.error()));
    auto entries = top->entries();
    if (!entries) return std::unexpected(std::move(entries.error()));
    // Anything left keeps the song folder: files that are not the song's, or a studio folder that
    // stayed because of its lock file. Both count as success.
    if (!entries->empty()) return {};
    if (auto r = session_store::remove_dir_retry(song_folder); !r) return std::unexpected(path_error(song_folder, std::move(r.error())));
    return {};
}

Outcome remove(const SongEdit::Delete& d, const fs::path& studio) {
    // Checked before anything is deleted, since a wrong index found only at registry_remove would
    // come after the files were gone.
    if (auto ok = check_registry_path(d.index); !ok) return failed(ok.error());
    const std::optional<std::string> entry = registry_get(d.index, d.name);
    const fs::path song_folder = studio.has_parent_path() ? studio.parent_path() : studio;
    if (!may_delete(d, song_folder, entry)) return refused(outside_root(d.name));
    // The files go before the registry entry, so a removal that fails part way leaves the song
    // registered.
    if (auto r = remove_song_files(song_folder, studio); !r) return failed(r.error());
    history_journal::forget(studio);
    if (auto r = registry_remove(d.index, d.name); !r) return failed(r.error());
    return applied(true);
}

}  // namespace

std::expected<json::Value, RefusalDto> new_session_document(std::string_view name, double bpm,
                                                            std::int64_t sample_rate,
                                                            std::string_view time_signature, std::string_view key) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. 20 and
    // 400 themselves are accepted.
    if (!(bpm >= 20.0 && bpm <= 400.0)) {
        json::Object params;
        params.push_unique("bpm", json::Value(bpm));
        return std::unexpected(session_refusal("session.bpm_out_of_range", std::move(params)));
    }
    json::Object doc;
    doc.push_unique("version", json::Value(2));
    doc.push_unique("name", json::Value(name));
    doc.push_unique("bpm", json::Value(bpm));
    doc.push_unique("sr", json::Value(json::Number::from_i64(sample_rate)));
    doc.push_unique("markers", json::Value(json::Array{}));
    doc.push_unique("tracks", json::Value(json::Array{}));
    doc.push_unique("time_signature", json::Value(time_signature));
    doc.push_unique("key", json::Value(key));
    doc.push_unique("master_gain_db", json::Value(0.0));
    doc.push_unique("master_inserts", json::Value(json::Array{}));
    doc.push_unique("auto_fade_in_ms", json::Value(10.0));
    doc.push_unique("auto_fade_out_ms", json::Value(10.0));
    return json::Value(std::move(doc));
}

// Name, rate and tempo are tested in this order, and the first that fails is the one reported.
std::expected<json::Value, RefusalDto> new_song_document(const SongEdit::Create& c) {
    if (auto ok = check_name(c.name, "song"); !ok) return std::unexpected(ok.error());
    const std::int64_t sr = c.sample_rate;
    if (sr != 22050 && sr != 44100 && sr != 48000 && sr != 96000) {
        json::Object params;
        params.push_unique("sample_rate", json::Value(json::Number::from_i64(sr)));
        return std::unexpected(session_refusal("session.sample_rate_unsupported", std::move(params)));
    }
    return new_session_document(c.name, c.bpm, sr, "4/4", "");
}

std::string describe_song_edit(const SongEdit& edit) {
    return std::visit(
        [](const auto& op) -> std::string {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, SongEdit::Create>) return "create (" + op.name + ")";
            else if constexpr (std::is_same_v<T, SongEdit::Duplicate>) return "duplicate as " + op.name;
            else if constexpr (std::is_same_v<T, SongEdit::Replace>) return "replace";
            else return "delete (" + op.name + ")";
        },
        edit.value);
}

// The branch is chosen at compile time from the type of the edit. A new kind of edit needs its own
// branch before the last else, which hands the value to remove and so fits only Delete.
std::expected<SongOutcome, std::string> apply_song_edit(const SongEdit& edit, const fs::path& studio) {
    return std::visit(
        [&](const auto& op) -> Outcome {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, SongEdit::Create>) return create(op, studio);
            else if constexpr (std::is_same_v<T, SongEdit::Duplicate>) return duplicate(op, studio);
            else if constexpr (std::is_same_v<T, SongEdit::Replace>) return replace(op, studio);
            else return remove(op, studio);
        },
        edit.value);
}

}  // namespace plevik::song
