/*
 * Answers the read requests of a song. apply_read picks a handler by the type of the request, and
 * the handler builds one JSON value. A result takes one of three forms: an answer, a refusal with
 * a kind and parameters, both carried in a ReadOutcome, or a plain error text on the unexpected
 * side. Requests about the undo journal, the song lists and the kits run without the session
 * document; the others pass through open_session first, so their handlers start from a document
 * that has been read.
 */
#include "application/plevik/reads/read.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "adapters/history_journal.hpp"
#include "adapters/session_store.hpp"
#include "application/plevik/reads/described.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/reads/info.hpp"
#include "application/plevik/reads/kits.hpp"
#include "application/plevik/reads/levels.hpp"
#include "application/plevik/songs/registry.hpp"
#include "application/plevik/tracks/track_rules.hpp"
#include "application/plevik/warp/warp.hpp"

namespace fs = std::filesystem;

namespace capture {

// Looks one level deep only and returns folder names in the order the directory gives them;
// list_songs does the sorting. An empty or unreadable folder path gives an empty list, and an
// error midway keeps the names found so far.
std::vector<std::string> find_song_session(const fs::path& folder) {
    std::vector<std::string> names;
    if (folder.empty()) return names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code es;
        if (fs::exists(fs::status(it->path() / "studio" / session_store::kSessionFile, es)))
            names.push_back(session_store::path_text(it->path().filename()));
    }
    return names;
}

}  // namespace capture

namespace plevik::read {

namespace {

using Answer = std::expected<ReadOutcome, std::string>;

ReadOutcome answered(json::Value v) { return ReadOutcome{std::move(v), std::nullopt}; }
// A refusal leaves the value as JSON null, so an outcome never carries both an answer and a
// refusal.
ReadOutcome refused(RefusalDto r) { return ReadOutcome{json::Value(), std::move(r)}; }

// Tells whether the path exists, without throwing. Links are followed, so a link whose target is
// gone counts as absent.
bool has_metadata(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// The document behind the gate: refused without session.json, an error text
// when it does not read.
std::expected<json::Value, Answer> open_session(const fs::path& studio) {
    // The error side holds a complete Answer, which apply_read returns as it stands. The outer
    // unexpected only says that there is no document to go on with.
    if (!has_metadata(studio / session_store::kSessionFile))
        return std::unexpected(Answer(refused(session_missing_refusal(studio))));
    auto doc = session_store::read_session_json(studio);
    // Two layers are needed here: the inner unexpected makes the Answer an error text, the outer
    // one makes it the failure of open_session.
    if (!doc) return std::unexpected(Answer(std::unexpected(doc.error().message)));
    return std::move(*doc);
}

// array_of returns a reference, so its empty case needs an array that outlives the call.
const json::Array kNone;

const json::Array& array_of(const json::Value& v, std::string_view key) {
    const json::Value* a = v.get(key);
    return a && a->is_array() ? a->as_array() : kNone;
}

// The first track of that name wins. The pointer leads into doc and holds only while doc lives
// unchanged.
const json::Value* find_track(const json::Value& doc, std::string_view name) {
    for (const json::Value& t : array_of(doc, "tracks")) {
        const json::Value* n = t.get("name");
        if (n && n->is_string() && n->as_string() == name) return &t;
    }
    return nullptr;
}

RefusalDto track_unknown(std::string_view track) {
    json::Object params;
    params.push_unique("track", json::Value(track));
    return session_refusal("session.track_unknown", std::move(params));
}

// The MIDI clip `clip` (from 1) of the track, or R5 / R6.
std::expected<const json::Value*, RefusalDto> find_midi_clip(const json::Value& doc, std::string_view track,
                                                             std::uint64_t clip) {
    const json::Value* t = find_track(doc, track);
    if (!t) return std::unexpected(track_unknown(track));
    const json::Array& clips = array_of(*t, "midi_clips");
    // Clip numbers count from 1, and 0 must be refused before clip - 1 wraps round. With 3 clips,
    // 1 to 3 pass and 3 reads index 2; the refusal carries both the number asked for and the
    // count.
    if (clip == 0 || clip > clips.size()) {
        json::Object params;
        params.push_unique("index", json::Value(json::Number::from_u64(clip)));
        params.push_unique("count", json::Value(json::Number::from_u64(clips.size())));
        return std::unexpected(RefusalDto{"clip", "clip.unknown", json::Value(std::move(params))});
    }
    return &clips[clip - 1];
}

json::Value copy_or_null(const json::Value& o, std::string_view key) {
    const json::Value* v = o.get(key);
    return v ? *v : json::Value();
}

double number_or(const json::Value* v, double fallback) {
    return v && v->is_number() ? v->number().as_double() : fallback;
}

// Reports the warp markers of an audio clip and the marks added or ignored by hand, leaving out
// whatever no longer belongs to the clip's present source. An unknown track and a clip number out
// of range get the same refusal, which names both.
Answer clip_warp(const json::Value& doc, const SongRead::ClipWarp& r) {
    auto unknown = [&] {
        json::Object params;
        params.push_unique("clip", json::Value(json::Number::from_u64(r.clip)));
        params.push_unique("track", json::Value(r.track));
        return refused(session_refusal("session.clip_unknown", std::move(params)));
    };
    const json::Value* t = find_track(doc, r.track);
    if (!t) return unknown();
    const json::Value* clips = t->get("clips");
    if (!clips || !clips->is_array() || r.clip == 0 || r.clip > clips->as_array().size()) return unknown();
    auto clip = json::from_value<Clip>(clips->as_array()[r.clip - 1]);
    if (!clip) return refused(broken_session_refusal(clip.error().message));
    const auto [take, start, duration] = warp::warp_source(*clip);

    // A stored warp counts only while the clip plays a take other than its warp source. When the
    // two are the same, markers comes out empty even if the clip still has a warp member.
    const json::Value* warp = take != clip->take ? clip->other.find("warp") : nullptr;
    const json::Value* marks = clip->other.find("warp_marks");
    // Marks belong to one stretch of one take, so they are dropped unless take, start and length
    // all agree with the source found above.
    if (marks) {
        const json::Value* mt = marks->get("take");
        const bool same_take = mt && mt->is_u64() && mt->number().u == take;
        // A missing number reads as -1, which matches no start or length from 0 up. The tolerance
        // absorbs rounding: a stored 2.0000004 still matches 2.0, while 2.00001 does not.
        const bool same_start = std::fabs(number_or(marks->get("start_s"), -1.0) - start) <= 1e-6;
        const bool same_length = std::fabs(number_or(marks->get("duration_s"), -1.0) - duration) <= 1e-6;
        if (!same_take || !same_start || !same_length) marks = nullptr;
    }
    json::Object out;
    // No usable warp or marks gives empty lists, whereas an object that is there but lacks the
    // member gives null.
    out.push_unique("markers", warp ? copy_or_null(*warp, "markers") : json::Value(json::Array{}));
    out.push_unique("added", marks ? copy_or_null(*marks, "added") : json::Value(json::Array{}));
    out.push_unique("ignored", marks ? copy_or_null(*marks, "ignored") : json::Value(json::Array{}));
    return answered(json::Value(std::move(out)));
}

Answer midi_controllers(const json::Value& doc, const SongRead::MidiControllers& r) {
    auto clip = find_midi_clip(doc, r.track, r.clip);
    if (!clip) return refused(std::move(clip.error()));
    const json::Value* c = (*clip)->get("controllers");
    // Absent or mistyped controllers answer as an empty list, so only an unknown track or clip is
    // refused.
    return answered(c && c->is_array() ? *c : json::Value(json::Array{}));
}

Answer drum_grid(const json::Value& doc, const SongRead::DrumGrid& r) {
    auto clip = find_midi_clip(doc, r.track, r.clip);
    if (!clip) return refused(std::move(clip.error()));
    const std::vector<NoteRecord> notes = clip_notes(array_of(**clip, "notes"));
    // Counts 4 beats to a bar: a length of 2 bars is 8 beats, which at 4 steps per beat makes 32
    // steps. A missing length gives 0 steps.
    const double beats = number_or((*clip)->get("length_bars"), 0.0) * 4.0;
    json::Array sounds;
    // Lists the whole sound table, whether or not the clip has a note for each, so the rows of the
    // grid do not depend on the notes.
    for (const DrumSound& s : kDrumSounds) sounds.push_back(json::Value(s.sound));
    json::Array cells;
    for (const DrumCell& c : drum_grid_cells(notes, r.steps_per_beat)) {
        json::Object o;
        o.push_unique("sound", json::Value(c.sound));
        o.push_unique("step", json::Value(json::Number::from_i64(c.step)));
        o.push_unique("velocity", json::Value(json::Number::from_i64(c.velocity)));
        cells.push_back(json::Value(std::move(o)));
    }
    json::Object out;
    out.push_unique("sounds", json::Value(std::move(sounds)));
    out.push_unique("steps", json::Value(json::Number::from_i64(
                                 round_half_even_i64(beats * static_cast<double>(r.steps_per_beat)))));
    out.push_unique("steps_per_beat", json::Value(json::Number::from_i64(r.steps_per_beat)));
    out.push_unique("cells", json::Value(std::move(cells)));
    return answered(json::Value(std::move(out)));
}

// A stem file name keeps to the export folder, as the export itself does.
std::string file_safe(std::string name) {
    // Turns a track called "a/b" into "a_b", which would otherwise name a file inside a
    // sub-folder.
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\\', '_');
    return name;
}

// No separator, no "..", no C0 or C1 control character.
bool plain_extension(std::string_view ext) {
    if (ext.find("..") != std::string_view::npos) return false;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the test for c
        // < 0x20, refusing ordinary non-ASCII letters.
        const auto c = static_cast<unsigned char>(ext[i]);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < ext.size() && static_cast<unsigned char>(ext[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(ext[i + 1]) <= 0x9F)
            return false;
    }
    return true;
}

// Lists the files already on disk that an export with these settings would write to. It works out
// the names the export would use and tests each one, creating nothing.
Answer export_check(const fs::path& studio, const json::Value& doc, const SongRead::ExportCheck& r) {
    // An empty name counts as none given and skips the name check.
    const bool named = r.name && !r.name->empty();
    if (named) {
        if (auto ok = check_name(*r.name, "export"); !ok) return refused(std::move(ok.error()));
    }
    // The format is the file's extension as given; only what would make the
    // name a path (or hold a control character) is refused.
    if (r.mix_format && !plain_extension(*r.mix_format)) {
        json::Object params;
        params.push_unique("what", json::Value("mix_format"));
        params.push_unique("name", json::Value(*r.mix_format));
        return refused(session_refusal("session.invalid_name", std::move(params)));
    }
    // Without a destination this is a dated folder that does not exist yet, so nothing can be
    // found in it and the list comes out empty.
    const fs::path folder = info::resolve_export_path(studio, r.root, r.destination);
    std::string base;
    if (named) {
        base = *r.name;
    } else {
        const json::Value* n = doc.get("name");
        base = (n && n->is_string() ? n->as_string() : std::string()) + "_mix";
    }
    // A song named Demo, with neither name nor format given, is looked for as Demo_mix.wav, and
    // the stem of its track Bass as Demo_mix_Bass.wav. Stems keep the wav ending whatever the mix
    // format is.
    std::vector<fs::path> candidates{folder / (base + "." + r.mix_format.value_or("wav"))};
    if (r.stems) {
        for (const json::Value& t : array_of(doc, "tracks")) {
            // A track with neither audio nor MIDI clips adds no stem to the candidates.
            if (array_of(t, "clips").empty() && array_of(t, "midi_clips").empty()) continue;
            const json::Value* n = t.get("name");
            const std::string track = n && n->is_string() ? n->as_string() : std::string();
            candidates.push_back(folder / (base + "_" + file_safe(track) + ".wav"));
        }
    }
    json::Array existing;
    for (const fs::path& c : candidates)
        if (has_metadata(c)) existing.push_back(json::Value(session_store::path_text(c)));
    json::Object out;
    out.push_unique("existing", json::Value(std::move(existing)));
    return answered(json::Value(std::move(out)));
}

// R2: a worker's error text.
ReadOutcome session_invalid(std::string reason) {
    json::Object params;
    params.push_unique("reason", json::Value(std::move(reason)));
    return refused(session_refusal("session.invalid", std::move(params)));
}

Answer project(const fs::path& studio, json::Value doc) {
    auto described = described::describe_session(studio, std::move(doc));
    if (!described) return session_invalid(std::move(described.error()));
    return answered(std::move(*described));
}

// Planning and turning the plan into JSON can each fail; both texts end up as the reason of the
// same refusal.
Answer sync(const fs::path& studio, const json::Value& doc, const SongRead::Sync& r) {
    auto plan = sync_plan::plan_sync(studio, doc, r.held);
    if (!plan) return session_invalid(std::move(plan.error()));
    auto value = sync_plan_json(*plan);
    if (!value) return session_invalid(std::move(value.error()));
    return answered(std::move(*value));
}

Answer counts(const fs::path& studio) {
    auto c = history_journal::counts(studio);
    // A journal that cannot be read is an error text here, not a refusal as in project and sync.
    if (!c) return std::unexpected(c.error().message);
    json::Object out;
    out.push_unique("undo", json::Value(json::Number::from_u64(c->undo)));
    out.push_unique("redo", json::Value(json::Number::from_u64(c->redo)));
    return answered(json::Value(std::move(out)));
}

Answer history(const fs::path& studio) {
    auto e = history_journal::entries(studio);
    if (!e) return std::unexpected(e.error().message);
    json::Object out;
    out.push_unique("undo", json::Value(json::Array(std::move(e->undo))));
    out.push_unique("redo", json::Value(json::Array(std::move(e->redo))));
    return answered(json::Value(std::move(out)));
}

}  // namespace

RefusalDto session_missing_refusal(const fs::path& studio) {
    json::Object params;
    params.push_unique("path", json::Value(session_store::path_text(studio / session_store::kSessionFile)));
    return RefusalDto{"missing", "error.input_not_found", json::Value(std::move(params))};
}

std::expected<json::Value, std::string> sync_plan_json(const sync_plan::SyncPlan& plan) {
    return sync_plan::sync_plan_value(plan);
}

std::vector<NoteRecord> clip_notes(const json::Array& notes) { return drum_grid::notes_from_json(notes); }

std::int64_t round_half_even_i64(double x) {
    // NaN fails both range tests below and would reach the cast, which is undefined for it.
    if (std::isnan(x)) return 0;
    const double r = std::nearbyint(x);  // the default rounding mode: halves to even
    // The limit is 2^63, the first double too large for the type, hence >=. The lower limit -2^63
    // does fit, hence the strict < on the next line. Between them 2.5 gives 2 and 3.5 gives 4.
    if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Notes for which cell_for_note gives no cell are left out; collect_cells then makes the final
// list from the rest.
std::vector<DrumCell> drum_grid_cells(const std::vector<NoteRecord>& notes, std::int64_t steps_per_beat) {
    std::vector<DrumCell> cells;
    for (const NoteRecord& n : notes)
        if (auto cell = drum_grid::cell_for_note(n, steps_per_beat)) cells.push_back(*cell);
    return drum_grid::collect_cells(std::move(cells));
}

// Gathers song names from two places, the sub-folders of root and the registry file, and returns
// them beside the registry itself. An empty index path means an empty registry.
json::Value list_songs(std::string_view root, std::string_view index) {
    json::Object registry = index.empty() ? json::Object{} : read_json_object_file(fs::path(index));
    std::vector<std::string> found = capture::find_song_session(fs::path(root));
    for (const auto& [name, folder] : registry) {
        if (!folder.is_string()) continue;
        // Only registered songs whose session file is there are added to found. The registry is
        // still returned whole, so a caller can see entries whose folder has gone.
        if (has_metadata(fs::path(folder.as_string()) / "studio" / session_store::kSessionFile)) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    // unique removes only neighbours that are equal, so the sort has to come first. A name that is
    // both under root and in the registry then appears once.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    json::Array names;
    for (std::string& n : found) names.push_back(json::Value(std::move(n)));
    json::Object out;
    // The registry can be moved away only now, after the loop above has read it.
    out.push_unique("index", json::Value(std::move(registry)));
    out.push_unique("found", json::Value(std::move(names)));
    return json::Value(std::move(out));
}

std::expected<ReadOutcome, std::string> apply_read(const SongRead& read, const fs::path& studio) {
    using R = SongRead;
    // The lambda states its return type because the branches return different ones, ReadOutcome
    // and Answer, while visit needs a single type.
    return std::visit(
        [&](const auto& r) -> Answer {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, R::Counts>) {
                return counts(studio);
            } else if constexpr (std::is_same_v<T, R::History>) {
                return history(studio);
            } else if constexpr (std::is_same_v<T, R::Songs>) {
                return answered(list_songs(r.root, r.index));
            } else if constexpr (std::is_same_v<T, R::Summaries>) {
                auto summaries = info::song_summaries(r.root, r.index);
                // song_summaries reports failure as text; it becomes a session.invalid refusal, so
                // the caller gets an outcome and not an error.
                return summaries ? answered(std::move(*summaries)) : session_invalid(std::move(summaries.error()));
            } else if constexpr (std::is_same_v<T, R::Kits>) {
                return answered(kits::list_kits(studio));
            } else {
                // From here on a session document is required. A new request that must work
                // without one belongs above this branch, and each new type needs a branch of its
                // own, since the last else hands whatever is left to export_check.
                auto doc = open_session(studio);
                if (!doc) return std::move(doc.error());
                // Session and Project move the document out, as nothing uses it afterwards; the
                // other handlers only borrow it.
                if constexpr (std::is_same_v<T, R::Session>) return answered(std::move(*doc));
                else if constexpr (std::is_same_v<T, R::Project>) return project(studio, std::move(*doc));
                else if constexpr (std::is_same_v<T, R::Info>) {
                    auto view = info::song_info(studio, *doc);
                    return view ? answered(std::move(*view)) : session_invalid(std::move(view.error()));
                }
                else if constexpr (std::is_same_v<T, R::Sync>) return sync(studio, *doc, r);
                else if constexpr (std::is_same_v<T, R::ClipLevels>) {
                    auto measured = levels::normalize_levels(studio, *doc, r.track);
                    // normalize_levels already returns a refusal with its own code, so it is
                    // passed on unchanged instead of being wrapped by session_invalid.
                    return measured ? answered(std::move(*measured)) : refused(std::move(measured.error()));
                }
                else if constexpr (std::is_same_v<T, R::ClipWarp>) return clip_warp(*doc, r);
                else if constexpr (std::is_same_v<T, R::MidiControllers>) return midi_controllers(*doc, r);
                else if constexpr (std::is_same_v<T, R::DrumGrid>) return drum_grid(*doc, r);
                else return export_check(studio, *doc, r);
            }
        },
        read.value);
}

}  // namespace plevik::read
