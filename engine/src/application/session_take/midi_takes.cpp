/*
 * Turns captured note events into MIDI clips, grouped by take, and adds such clips to the tracks
 * of the song document. The conversion needs the beats per bar, read from the song file or taken
 * from an open take session that already holds them. Adding a clip changes only the session's
 * document in memory; nothing reaches the disk until that session is committed. The stand-alone
 * writer therefore builds all takes first, then opens, fills and commits one session per take.
 */
#include "application/session_take/midi_takes.hpp"

#include "application/plevik/reads/info.hpp"

namespace midi_take {

namespace {

// step_beats is read for the grid kind only; a kind other than bar or grid maps to the none grid.
plevik::info::NoteGrid grid_of(const take_cut::Snapping& s) {
    switch (s.kind) {
        case take_cut::Snapping::Kind::bar: return plevik::info::NoteGrid::bar();
        case take_cut::Snapping::Kind::grid: return plevik::info::NoteGrid::step(s.step_beats);
        default: return plevik::info::NoteGrid::none();
    }
}

std::vector<TakeNote> from_recorded(const std::vector<plevik::info::RecordedNote>& notes) {
    std::vector<TakeNote> out;
    out.reserve(notes.size());
    for (const auto& n : notes) out.push_back({n.start_beat, n.duration_beats, n.pitch, n.velocity});
    return out;
}

}  // namespace

std::vector<Take> split_recorded_notes(const session_take::MidiPart& part, const tempo::TempoMap& map,
                                       std::uint32_t rate, double beats_per_bar) {
    Part p;
    p.start = part.request.start;
    p.end = part.request.end;
    p.stop = part.request.stop;
    p.takes = part.request.takes;
    for (const auto& t : part.request.tracks) p.tracks.push_back({t.id, t.name});
    for (const auto& e : part.events) p.events.push_back({e.track, e.frame, e.pitch, e.velocity, e.on});
    // Computed once for the whole part, so the clips of all its takes share one position and one
    // length.
    const Placement place = clip_placement(p, map, rate);
    std::vector<Take> out;
    for (auto& placed : place_recorded_notes(p, map, rate, beats_per_bar)) {
        Take take;
        for (auto& [name, notes] : placed.tracks) {
            std::vector<plevik::info::RecordedNote> recorded;
            for (const auto& n : notes) recorded.push_back({n.start_beat, n.duration_beats, n.pitch, n.velocity});
            // Snapping runs separately for each track of each take, against the shared placement.
            // Both note lists of the clip come from this result, not from the notes passed in.
            auto snapped = plevik::info::snap_to_grid(place.position_bar, place.length_bars, recorded,
                                                      grid_of(part.snapping), beats_per_bar);
            MidiTakeClip clip;
            clip.notes = from_recorded(snapped.notes);
            clip.played = from_recorded(snapped.recorded);
            clip.position_bar = place.position_bar;
            clip.length_bars = place.length_bars;
            take.emplace_back(name, std::move(clip));
        }
        out.push_back(std::move(take));
    }
    return out;
}

}  // namespace midi_take

namespace session_take {

std::expected<std::vector<midi_take::Take>, Error> build_midi_take_clips(const std::filesystem::path& studio,
                                                                         std::uint32_t rate, const MidiPart& part,
                                                                         const tempo::TempoMap& map) {
    // Only the beats per bar are needed, so no take session is opened for this read.
    auto doc = session_store::read_session_json(studio);
    if (!doc) return std::unexpected(doc.error().message);
    return midi_take::split_recorded_notes(part, map, rate, beats_per_bar(*doc));
}

std::vector<midi_take::Take> build_midi_take_clips(const TakeSession& session, std::uint32_t rate,
                                                   const MidiPart& part, const tempo::TempoMap& map) {
    return midi_take::split_recorded_notes(part, map, rate, session.beats_per_bar);
}

std::expected<std::uint64_t, Error> add_midi_clip(TakeSession& session, std::string_view track,
                                                  const midi_take::MidiTakeClip& clip) {
    // An unknown track returns before the document is touched. Success also proves that tracks is
    // an array holding this index, which the direct access below relies on.
    auto index = find_track_index(session.document, track);
    if (!index) return std::unexpected(index.error());
    json::Value& t = session.document.as_object()["tracks"].as_array()[*index];
    json::Value& clips = t.as_object()["midi_clips"];
    // A missing or non-array value becomes an empty list, so a track's first clip returns length
    // 1.
    if (!clips.is_array()) clips = json::Array{};
    clips.as_array().push_back(midi_take::clip_to_json(clip));
    // commit_take_session checks this counter; without it a session holding nothing but MIDI clips
    // would count as unchanged and would not be written.
    ++session.midi_clips_added;
    return clips.as_array().size();
}

std::expected<std::vector<std::vector<control::WrittenClipResponse>>, Error> write_midi_takes(
    const std::filesystem::path& studio, std::uint32_t rate, const MidiPart& part, const tempo::TempoMap& map) {
    auto takes = build_midi_take_clips(studio, rate, part, map);
    if (!takes) return std::unexpected(takes.error());
    std::vector<std::vector<control::WrittenClipResponse>> out;
    for (const auto& take : *takes) {
        // Commit consumes the session, so each take opens a new one, which reads the document with
        // the earlier takes already in it. An error here leaves those earlier takes committed.
        auto session = open_take_session(studio, rate, false);
        if (!session) return std::unexpected(session.error());
        std::vector<control::WrittenClipResponse> written;
        for (const auto& [track, clip] : take) {
            auto n = add_midi_clip(*session, track, clip);
            if (!n) return std::unexpected(n.error());
            written.push_back({track, *n});
        }
        if (auto c = commit_take_session(std::move(*session), {}); !c) return std::unexpected(c.error());
        out.push_back(std::move(written));
    }
    return out;
}

}  // namespace session_take
