#pragma once
// The POST routes whose bodies are read as free JSON values, and the edit
// by song that the browser route "/api/session/edit" shares.

#include "application/plevik/core/edit.hpp"
#include "entrypoints/control/routes/dispatcher.hpp"

namespace routes {

// Runs the edit by song; a refusal is answered 200 inside the response. An
// "info" read of a named song starts the synchronisation step.
control::RouteAnswer apply_song_edit(const Services& services, const std::optional<std::filesystem::path>& studio_root,
                                     plevik::SongEditRequest request);

control::RouteAnswer create_song(const RouteRequest& r);       // POST /sessions
control::RouteAnswer edit_by_song(const RouteRequest& r);      // POST /session/edit_by_song
control::RouteAnswer line_apply(const RouteRequest& r);        // POST /session/line_apply
control::RouteAnswer hardware_click(const RouteRequest& r);    // POST /hardware/click
control::RouteAnswer hardware_device(const RouteRequest& r);   // POST /hardware/device
control::RouteAnswer hardware_listen(const RouteRequest& r);   // POST /hardware/listen
control::RouteAnswer hardware_input_device(const RouteRequest& r);  // POST /hardware/input-device

// The by-song routes: the studio root before the body, the body whole.
control::RouteAnswer prepare_by_song(const RouteRequest& r);     // POST /transport/prepare_by_song
control::RouteAnswer arm_by_song(const RouteRequest& r);         // POST /transport/arm_by_song
control::RouteAnswer pass_by_song(const RouteRequest& r);        // POST /transport/pass_by_song
control::RouteAnswer batch_by_song(const RouteRequest& r);       // POST /transport/batch_by_song
control::RouteAnswer voice_by_song(const RouteRequest& r);       // POST /transport/voice_by_song
control::RouteAnswer export_by_song(const RouteRequest& r);      // POST /transport/export_by_song
control::RouteAnswer track_live_by_song(const RouteRequest& r);  // POST /transport/track_live_by_song
control::RouteAnswer audition_by_song(const RouteRequest& r);    // POST /audition/play_by_song
control::RouteAnswer resume_audition_by_song(const RouteRequest& r);  // POST /audition/resume_by_song
control::RouteAnswer preview_by_name(const RouteRequest& r);     // GET /transport/preview_by_name

}  // namespace routes
