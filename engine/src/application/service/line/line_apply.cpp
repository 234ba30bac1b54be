/*
 * Turns a transcription request into new tracks of an existing song. The request and the source
 * clip are checked first, then the clip's place in seconds is converted to bars, and one batch is
 * built with a MIDI track, an audio track or both. Nothing is handed to the edit runner until
 * those checks have passed. Afterwards the session is loaded again, so the answer describes the
 * song as edited. Refusals travel back as message keys in the error value.
 */
#include "application/service/line/line_apply.hpp"

#include <clocale>
#include <cwctype>
#include <ctime>
#include <locale.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "application/plevik/core/document.hpp"
#include "application/plevik/core/edit.hpp"
#include "application/plevik/reads/info.hpp"
#include "application/plevik/core/runner.hpp"
#include "application/service/transport/song_addressing.hpp"
#include "domain/tempo.hpp"
#include "json/utf8.hpp"

namespace fs = std::filesystem;

namespace by_song_transport {

namespace {

using service::ServiceError;
using service::ServiceResult;

ServiceError refused(std::string key) { return ServiceError::invalid_request(std::move(key)); }

// Unicode letters and digits by the C.UTF-8 classification.
bool letter_or_digit(char32_t c) {
    // ASCII is settled without a locale, so plain names give the same result even where C.UTF-8 is
    // not available.
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Created once on first use and kept for the life of the process; the program's global locale
    // is left alone. If creation fails, every non-ASCII character counts as neither letter nor
    // digit and ends up as "_" in file stems.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) return false;
    return ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// The result is a view into the caller's characters, so those must outlive it.
std::u32string_view trim32(std::u32string_view s, auto is_trimmed) {
    while (!s.empty() && is_trimmed(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_trimmed(s.back())) s.remove_suffix(1);
    return s;
}

std::string trim_text(const std::string& s) {
    // Kept in a named local because trim32 only returns a view into it.
    const std::u32string chars = utf8::decode(s);
    return utf8::encode(trim32(chars, utf8::is_space));
}

std::string cut_chars(const std::string& s, std::size_t n) {
    // Counting decoded characters rather than bytes keeps the cut from splitting a multi-byte
    // UTF-8 sequence.
    std::u32string chars = utf8::decode(s);
    if (chars.size() <= n) return s;
    chars.resize(n);
    return utf8::encode(chars);
}

double number_or(const json::Value& object, std::string_view key, double fallback) {
    const auto* v = object.get(key);
    // A value of the wrong type is treated like a missing one, so the text "3" also gives the
    // fallback.
    return v != nullptr && v->is_number() ? v->number().as_double() : fallback;
}

json::Value integer_or(const json::Value& object, std::string_view key, std::int64_t fallback) {
    const auto* v = object.get(key);
    // The stored value is handed on as it is, without passing through a double or a narrower
    // integer.
    if (v != nullptr && v->is_integer()) return *v;
    return json::Value(static_cast<long long>(fallback));
}

// A non-negative integer as it is, a negative one too, anything else 0.
std::int64_t clip_index(const json::Value* v) {
    if (v == nullptr) return 0;
    // Values above the signed range saturate instead of wrapping to a negative number, so a huge
    // clip number still fails the later range check as too large.
    if (v->is_u64())
        return v->number().u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(v->number().u);
    if (v->is_i64()) return v->number().i;
    return 0;
}

// Rebuilds the note with exactly these five keys; other keys in the request are dropped. Pitch,
// velocity and channel are not range-checked here.
json::Value normalised_note(const json::Value& note) {
    json::Object o;
    o.set("start_beat", json::Value(number_or(note, "start_beat", 0)));
    o.set("duration_beats", json::Value(number_or(note, "duration_beats", 0)));
    o.set("pitch", integer_or(note, "pitch", 60));
    o.set("velocity", integer_or(note, "velocity", 100));
    o.set("channel", integer_or(note, "channel", 0));
    return json::Value(std::move(o));
}

// Tracks without a text name are skipped, so the list can be shorter than the track array and its
// indexes are not track numbers.
std::vector<std::string> track_names(const json::Value& session) {
    std::vector<std::string> names;
    if (const auto* tracks = session.get("tracks"); tracks != nullptr && tracks->is_array())
        for (const auto& t : tracks->as_array())
            if (const auto* n = t.get("name"); n != nullptr && n->is_string()) names.push_back(n->as_string());
    return names;
}

}  // namespace

// The cut to 40 comes before the replacement, and underscores are trimmed last. " Gtr. solo! "
// becomes "Gtr. solo!", then "Gtr__solo_", then "Gtr__solo". A name made only of symbols gives an
// empty stem, which the caller has to handle.
std::string file_stem_for(std::string_view name) {
    const std::u32string chars = utf8::decode(name);
    std::u32string_view trimmed = trim32(chars, utf8::is_space);
    if (trimmed.size() > 40) trimmed = trimmed.substr(0, 40);
    std::u32string kept;
    for (char32_t c : trimmed) kept.push_back(letter_or_digit(c) || c == U'-' ? c : U'_');
    return utf8::encode(trim32(kept, [](char32_t c) { return c == U'_'; }));
}

// With "Bass" and "Bass 2" taken, "Bass" gives "Bass 3". The comparison is exact, so case matters.
// The loop ends because the list of taken names is finite.
std::string unique_track_name(const std::string& wanted, const std::vector<std::string>& taken) {
    auto free = [&](const std::string& n) { return std::find(taken.begin(), taken.end(), n) == taken.end(); };
    if (free(wanted)) return wanted;
    for (std::uint64_t k = 2;; ++k)
        if (std::string c = wanted + " " + std::to_string(k); free(c)) return c;
}

ServiceResult<json::Value> line_apply(const fs::path& root, const json::Value& request) {
    const auto song = json_str_field(request, "song");
    if (!song) return std::unexpected(refused("session.invalid_name"));
    const auto source = json_str_field(request, "track");
    if (!source) return std::unexpected(refused("session.track_unknown"));
    // A missing or non-integer clip becomes 0, which the range check below refuses, since clips
    // are counted from 1.
    const std::int64_t clip = clip_index(request.get("clip"));

    auto studio = existing_song_studio(root, *song);
    if (!studio) return std::unexpected(studio.error());
    auto session = load_session_json(*studio);
    if (!session) return std::unexpected(session.error());
    auto found = find_track_json(*session, *source);
    if (!found) return std::unexpected(found.error());
    const json::Value& track = **found;
    // Only an explicit "instrument" is refused; a track without a kind passes as audio.
    if (json_str_field(track, "kind") == "instrument") return std::unexpected(refused("line.source_not_audio"));

    // Static, so that the references to an empty list here and for the notes below stay valid
    // without copying.
    static const json::Array no_items;
    const auto* clips_v = track.get("clips");
    const json::Array& clips = clips_v != nullptr && clips_v->is_array() ? clips_v->as_array() : no_items;
    // Checked before the subtraction below, so the index stays inside the array. The signed test
    // comes first, which keeps a negative number from turning into a large unsigned one.
    if (clip < 1 || static_cast<std::uint64_t>(clip) > clips.size())
        return std::unexpected(refused("session.clip_unknown clip=" + std::to_string(clip) +
                                       " count=" + std::to_string(clips.size()) + " track=" + *source));
    const json::Value& c = clips[static_cast<std::size_t>(clip - 1)];
    const double start_s = number_or(c, "start_s", 0);
    const double position_s = number_or(c, "position_s", 0);
    double length = 0;
    // A stored duration wins over the file, even when it is zero or negative; such a clip is
    // refused below.
    if (const auto* d = c.get("duration_s"); d != nullptr && d->is_number()) {
        length = d->number().as_double();
    } else {
        // Without a stored duration the clip runs from start_s to the end of its take: a 10 s file
        // with start_s 2.5 gives 7.5 s. A missing take index means the first take. A file whose
        // length can't be read counts as 0 s.
        double file_s = 0;
        const auto* take_v = c.get("take");
        // Take indexes count from 0, unlike the clip number in the request.
        const std::int64_t take = take_v != nullptr ? clip_index(take_v) : 0;
        const auto* takes = track.get("takes");
        if (takes != nullptr && takes->is_array() && take >= 0 &&
            static_cast<std::uint64_t>(take) < takes->as_array().size())
            if (auto file = json_str_field(takes->as_array()[static_cast<std::size_t>(take)], "file"))
                file_s = plevik::info::wav_duration_seconds(*studio / *file).value_or(0);
        length = std::max(file_s - start_s, 0.0);
    }
    // Written as a negation so that NaN is refused as well.
    if (!(length > 0)) return std::unexpected(refused("line.empty_clip"));

    auto map = plevik::session_tempo_map(*session);
    if (!map) return std::unexpected(ServiceError::invalid_request(map.error()));
    const double p = std::max(position_s, 0.0);
    const double b1 = tempo::seconds_to_bar(*map, p);
    // Both ends are converted separately, so a tempo change inside the clip is reflected in its
    // length in bars.
    const double b2 = tempo::seconds_to_bar(*map, p + length);
    // The default turns the bar number into an offset from the start of the song: b1 = 5 and b2 =
    // 9 give position 4 and length 4. Values from the request replace these, but are held at or
    // above 0 for the position and 0.01 for the length.
    const auto* pb = request.get("position_bar");
    const double position_bar = pb != nullptr && pb->is_number() ? std::max(pb->number().as_double(), 0.0)
                                                                 : std::max(b1 - 1, 0.0);
    const auto* lb = request.get("length_bars");
    const double length_bars = lb != nullptr && lb->is_number() ? std::max(lb->number().as_double(), 0.01)
                                                                : std::max(b2 - b1, 0.01);

    const auto* notes_v = request.get("notes");
    const json::Array& notes = notes_v != nullptr && notes_v->is_array() ? notes_v->as_array() : no_items;
    const auto* audio_v = request.get("add_audio");
    const bool add_audio = audio_v != nullptr && audio_v->is_bool() && audio_v->as_bool();
    // At least one track has to result; a `notes` value that is not an array counts as empty.
    if (notes.empty() && !add_audio) return std::unexpected(refused("line.no_notes"));

    // The isolated file is looked up by source track and clip: track "Bass" and clip 2 give the
    // folder "Bass_c2". Whatever prepares the file has to build the same name.
    const std::string stem = file_stem_for(*source);
    const fs::path folder = *studio / "Analyse_mcp" / "lignes" /
                            ((stem.empty() ? std::string("piste") : stem) + "_c" + std::to_string(clip));
    const fs::path isolated = folder / "isolated.wav";
    std::error_code ec;
    // The error code overload does not throw on file system errors, so a path that can't be
    // checked is refused as not prepared.
    if (add_audio && !fs::exists(isolated, ec)) return std::unexpected(refused("line.not_prepared"));

    std::vector<std::string> taken = track_names(*session);
    std::optional<std::string> wanted_name;
    if (auto n = json_str_field(request, "track_name")) {
        // A name of spaces only counts as not given, so the default names apply.
        std::string t = trim_text(*n);
        if (!t.empty()) wanted_name = std::move(t);
    }

    plevik::Edit::Batch batch;
    std::optional<std::string> instrument_track;
    std::optional<std::string> audio_track;
    if (!notes.empty()) {
        // The requested name goes to the instrument track whenever there are notes.
        instrument_track = unique_track_name(wanted_name.value_or(*source + " MIDI"), taken);
        // The audio track below must not take the same name.
        taken.push_back(*instrument_track);
        json::Array normalised;
        for (const auto& n : notes) normalised.push_back(normalised_note(n));
        json::Object midi;
        midi.set("position_bar", json::Value(position_bar));
        midi.set("length_bars", json::Value(length_bars));
        midi.set("name", json::Value(cut_chars(*source + " ligne", 60)));
        midi.set("notes", json::Value(std::move(normalised)));
        midi.set("controllers", json::Value(json::Array{}));
        midi.set("played", json::Value(json::Array{}));
        plevik::MidiEdit::Lay lay;
        lay.track = *instrument_track;
        lay.create = true;
        lay.clips.push_back(json::Value(std::move(midi)));
        plevik::Edit e;
        e.value = plevik::MidiEdit{lay};
        batch.edits.push_back(std::move(e));
    }
    if (add_audio) {
        // The audio track gets the requested name only when it is added alone. For source "Bass"
        // with notes, audio and no name, the tracks become "Bass MIDI" and "Bass ligne".
        const std::string wanted = !notes.empty() || !wanted_name ? *source + " ligne" : *wanted_name;
        audio_track = unique_track_name(wanted, taken);
        const fs::path rel = isolated.lexically_relative(*studio);
        // The take is stored relative to the song folder, so a path that leaves it is refused. The
        // comparison works on the path text alone and does not follow symbolic links.
        if (rel.empty() || rel.is_absolute() || *rel.begin() == "..")
            return std::unexpected(refused("line.outside_song"));
        std::string rel_text;
        // Joined by hand so that the stored path uses "/" on every platform.
        for (const auto& part : rel) {
            if (!rel_text.empty()) rel_text += "/";
            rel_text += part.string();
        }
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        plevik::ImportedTake take;
        take.file = rel_text;
        take.date = plevik::info::format_datetime(std::max<std::int64_t>(now, 0));
        take.analysis.set("imported_from", json::Value(isolated.string()));
        take.analysis.set("line_isolation", json::Value(true));
        take.duration_s = plevik::info::wav_duration_seconds(isolated).value_or(0);
        // The audio lands at the source clip's own time in seconds; position_bar from the request
        // moves only the MIDI clip.
        take.position_s = p;
        plevik::TrackAdd add;
        add.name = *audio_track;
        add.kind = "audio";
        add.channels = 1;
        add.input = std::nullopt;
        add.take = std::move(take);
        plevik::Edit e;
        e.value = plevik::TrackEdit{add};
        batch.edits.push_back(std::move(e));
    }

    plevik::EditRequest edit;
    edit.studio = studio->string();
    // No lock is taken in this function, so the runner must not assume one.
    edit.caller_holds_lock = false;
    // Both tracks travel in a single batch, hence in one call to the runner.
    edit.edit.value = std::move(batch);
    auto done = plevik::run_edit(std::move(edit));
    // Two outcomes are told apart: an edit that failed to run, and one that ran but was refused
    // with a reason.
    if (!done) return std::unexpected(ServiceError::invalid_request(done.error()));
    if (done->refused) return std::unexpected(ServiceError::invalid_request(refusal_message(*done->refused)));

    // The session read earlier predates the edit. From here on an error no longer means that the
    // song is unchanged, so a caller should not simply repeat the request.
    auto after = load_session_json(*studio);
    if (!after) return std::unexpected(after.error());
    auto info = plevik::info::song_info(*studio, *after);
    if (!info) return std::unexpected(ServiceError::invalid_request(info.error()));

    json::Object out;
    out.set("session", std::move(*info));
    out.set("instrument_track", instrument_track ? json::Value(*instrument_track) : json::Value(nullptr));
    out.set("audio_track", audio_track ? json::Value(*audio_track) : json::Value(nullptr));
    // The batch lays one clip on the new track, counted from 1 like the clip in the request.
    out.set("midi_clip", json::Value(1));
    return json::Value(std::move(out));
}

}  // namespace by_song_transport
