#pragma once
// Session changes made through the engine: an edit of the session editor,
// MIDI takes of the captured instrument notes, audio takes of a capture pass
// (optionally with notes), and a move in the track order.

#include "application/plevik/core/edit.hpp"
#include "application/service/engine_service.hpp"
#include "records/pass.hpp"
#include "records/recording.hpp"
#include "records/requests.hpp"

namespace service {

// The editor takes the song's lock; the service lock is not taken.
ServiceResult<plevik::EditResponse> run_edit_request(plevik::EditRequest request);
ServiceResult<control::MidiTakesResponse> write_midi_takes(EngineService& service,
                                                           const control::MidiTakesRequest& request);
ServiceResult<control::SessionTakesResponse> write_session_takes(EngineService& service,
                                                                 const control::SessionTakesRequest& request);
// Only computes: no lock, nothing written.
ServiceResult<control::TrackOrderResponseDto> reorder_tracks(const control::TrackOrderMoveRequestDto& request);

}  // namespace service
