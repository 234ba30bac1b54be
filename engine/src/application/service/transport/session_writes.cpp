/*
 * Turns requests into calls of the session editor, the take writer and the track-order rules, and
 * hands their errors back as invalid requests. The two take-writing calls copy the tempo map and
 * sample rate under the service lock, then stop the MIDI capture where notes are wanted, since
 * stopping is what yields the events, and write from that copy. The plain edit and the reorder
 * work from their request alone and don't touch the service state.
 */
#include "application/service/transport/session_writes.hpp"

#include "application/plevik/reads/describe.hpp"
#include "application/plevik/core/runner.hpp"
#include "application/service/transport/armed_pass.hpp"
#include "application/service/transport/operations.hpp"
#include "application/service/transport/song_pass.hpp"
#include "application/session_take/midi_takes.hpp"
#include "application/session_take/session_take.hpp"
#include "domain/track_order.hpp"

namespace service {

namespace {

// Tempo map and rate are copied under one lock, so both belong to the same moment and a later
// change of the state doesn't reach a write that is already running.
struct Snapshot {
    tempo::TempoMap map;
    std::uint32_t rate = 0;
};

Snapshot snapshot(EngineService& service) {
    auto st = lock_service(service);
    // The copy is built before `st` goes out of scope, so the reads happen under the lock and the
    // caller goes on without it.
    return {st->tempo_map, st->sample_rate};
}

// Joins the note settings with the captured events; a snapping text that doesn't parse is refused
// before a part is made.
ServiceResult<session_take::MidiPart> midi_part(const control::MidiPartRequest& request,
                                                std::vector<control::CapturedNoteDto> events) {
    auto snap = snapping::parse_snapping(request.snapping);
    if (!snap) return std::unexpected(ServiceError::invalid_request(snap.error()));
    return session_take::MidiPart{request, *snap, std::move(events)};
}

}  // namespace

ServiceResult<plevik::EditResponse> run_edit_request(plevik::EditRequest request) {
    // The label has to be built here, because the next line moves the request away.
    const transport::ElapsedTimer timer{"session edit " + plevik::describe_edit(request.edit)};
    auto done = plevik::run_edit(std::move(request));
    timer.write();
    // Only a failed run becomes an error. An edit that the editor refuses still comes back as a
    // response, with `refused` set.
    if (!done) return std::unexpected(ServiceError::invalid_request(done.error()));
    return std::move(*done);
}

ServiceResult<control::MidiTakesResponse> write_midi_takes(EngineService& service,
                                                           const control::MidiTakesRequest& request) {
    const Snapshot snap = snapshot(service);
    const transport::ElapsedTimer timer{"notes written into the session"};
    // The lambda runs at once; its early returns leave only the lambda, so the timer is written on
    // failure too.
    auto answer = [&]() -> ServiceResult<control::MidiTakesResponse> {
        auto captured = stop_midi_capture_events(service);
        if (!captured) return std::unexpected(captured.error());
        auto part = midi_part(request.midi, std::move(captured->events));
        if (!part) return std::unexpected(part.error());
        auto groups = session_take::write_midi_takes(request.studio, snap.rate, *part, snap.map);
        if (!groups) return std::unexpected(ServiceError::invalid_request(groups.error()));
        return control::MidiTakesResponse{std::move(*groups), captured->dropped};
    }();
    timer.write();
    return answer;
}

ServiceResult<control::SessionTakesResponse> write_session_takes(EngineService& service,
                                                                 const control::SessionTakesRequest& request) {
    // Checked before the capture is stopped, so a refused session leaves the capture and its notes
    // alone.
    auto spec = operations::pass_session_spec(request.session);
    if (!spec) return std::unexpected(spec.error());
    const Snapshot snap = snapshot(service);
    const std::string n = std::to_string(request.files.size());
    const transport::ElapsedTimer timer{request.midi ? n + " take(s) and notes written into the session"
                                                     : n + " take(s) written into the session"};
    auto answer = [&]() -> ServiceResult<control::SessionTakesResponse> {
        // Stays empty when the request has no notes, and goes to the take writer in that form.
        std::optional<session_take::MidiPart> midi;
        std::uint64_t dropped = 0;
        if (request.midi) {
            auto captured = stop_midi_capture_events(service);
            if (!captured) return std::unexpected(captured.error());
            dropped = captured->dropped;
            auto part = midi_part(*request.midi, std::move(captured->events));
            if (!part) return std::unexpected(part.error());
            midi = std::move(*part);
        }
        const session_take::Pass pass{spec->request, spec->snapping};
        control::SessionTakesResponse out;
        out.dropped = dropped;
        // With laps given, the takes are cut from the files by those laps and `clips` stays empty;
        // without them the files are written over the passage.
        if (request.laps) {
            auto takes = session_take::import_take_file(pass, request.files, *request.laps, snap.map);
            if (!takes) return std::unexpected(ServiceError::invalid_request(takes.error()));
            out.takes = armed_pass::written_take_responses(*takes, spec->request);
            return out;
        }
        const auto& passage = spec->request.passage;
        // Length in frames, never negative: a passage of 48000 to 144000 gives 96000, while one
        // whose end is at or before its start gives 0.
        const std::int64_t length = passage[1] - passage[0] > 0 ? passage[1] - passage[0] : 0;
        auto written = session_take::write_session_takes(pass, request.files, passage[0], length, snap.map, midi,
                                                         snap.rate);
        if (!written) return std::unexpected(ServiceError::invalid_request(written.error()));
        out.takes = armed_pass::written_take_responses(written->takes, spec->request);
        out.clips = std::move(written->clips);
        return out;
    }();
    timer.write();
    return answer;
}

ServiceResult<control::TrackOrderResponseDto> reorder_tracks(const control::TrackOrderMoveRequestDto& request) {
    std::vector<track_order::OrderEntry> entries;
    entries.reserve(request.tracks.size());
    // The move needs only the id and folder of each track, in the request's order.
    for (const auto& t : request.tracks) entries.push_back({t.id, t.folder});
    const track_order::MoveRequest move{request.member_ids, request.before_id, request.after_id};
    auto moved = track_order::move_block(entries, move);
    if (!moved) return std::unexpected(ServiceError::invalid_request(std::string(track_order::error_text(moved.error()))));
    return control::TrackOrderResponseDto{std::move(moved->order), moved->changed};
}

}  // namespace service
