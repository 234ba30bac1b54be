/*
 * Builds the status answer by copying the engine's state field by field while the service lock is
 * held. Plain fields come from the locked state, while transport values come from atomics that the
 * lock does not freeze. Two pure helpers then turn the collected flags into a transport mode and a
 * punch side, and frame positions are converted to bars through the tempo map.
 */
#include "application/service/engine_status.hpp"

#include <cstdlib>

#include "domain/tempo.hpp"

namespace status {

control::TransportMode derive_mode(bool playing, bool armed, bool take_running, bool midi_capture, bool listening) {
    using M = control::TransportMode;
    // Arming and MIDI capture only count while playing: armed but stopped still falls through to
    // listening or stopped. A running take reports recording in both branches, except that armed
    // hides it during playback.
    if (playing) {
        if (armed) return M::armed;
        if (take_running || midi_capture) return M::recording;
        return M::playing;
    }
    if (take_running) return M::recording;
    if (listening) return M::listening;
    return M::stopped;
}

std::optional<control::PunchSide> derive_punch(bool armed, bool playing, std::size_t marks) {
    // No value means punching does not apply. With zero marks an armed, playing engine already
    // answers out; one mark gives in, two give out again.
    if (!armed || !playing) return std::nullopt;
    return marks % 2 == 1 ? control::PunchSide::in : control::PunchSide::out;
}

control::StatusResponse engine_status(service::EngineService& service) {
    // The guard lives until the function returns, so the fields read through it belong together.
    auto st = service::lock_service(service);
    if (!st->runtime) std::abort();  // the engine always has a runtime
    const auto& rt = *st->runtime;
    const auto& cells = *rt.renderer.transport;
    // A zero rate would make the divisions below infinite or NaN, so 1.0 stands in for it.
    const double rate = st->sample_rate == 0 ? 1.0 : static_cast<double>(st->sample_rate);
    control::StatusResponse s;
    s.host = rt.host;
    s.device = rt.output_device;
    s.input_device = rt.input_device;
    s.device_id = rt.output_id;
    s.input_device_id = rt.input_id;
    s.sample_rate = st->sample_rate;
    s.buffer_frames = rt.block_frames;
    s.latency_frames = st->latency_compensation;
    s.playing = cells.playing.load(std::memory_order_relaxed);
    s.position = static_cast<std::int64_t>(cells.position.load(std::memory_order_relaxed));
    s.recording = st->take_running;
    // Without a capture the input fields keep the defaults of the response.
    if (rt.capture) {
        s.input_level_dbfs = capture::input_level_dbfs(*rt.capture);
        s.input_channels = capture::read_counter(*rt.capture);
        s.input_levels_dbfs = capture::status_snapshot(*rt.capture);
    }
    s.dropped_frames = rt.recorder.dropped_frames ? rt.recorder.dropped_frames->load(std::memory_order_relaxed) : 0;
    s.opening = st->opening;
    s.device_open_ms = st->device_open_ms;
    s.fallback_reason = st->fallback_reason;
    s.device_lost = st->device_lost;
    s.lost_device = st->lost_device;
    s.device_back = st->device_back;
    if (st->remembered) {
        s.remembered = control::RememberedDevice{st->remembered->host, st->remembered->output, st->remembered->input,
                                                 st->remembered->label};
    }
    if (st->awaited) s.waiting_for = st->awaited->label;
    s.waiting_listed = st->waiting_listed;
    s.project_loading = st->loading;
    s.project_load_id = st->load_id;
    s.project_progress = st->load_progress;
    s.project_error = st->load_error;
    s.audition_playing = cells.audition_playing.load(std::memory_order_relaxed);
    s.audition_position = static_cast<std::int64_t>(cells.audition_position.load(std::memory_order_relaxed));
    s.audition_frames = st->audition_marker ? static_cast<std::int64_t>(*st->audition_marker) : 0;
    s.mode = derive_mode(s.playing, st->armed, st->take_running, st->midi_capture, st->listening);
    s.punch = derive_punch(st->armed, s.playing, st->punch_marks.size());
    s.punch_marks = st->punch_marks;
    const auto again = static_cast<double>(static_cast<std::int64_t>(cells.position.load(std::memory_order_relaxed)));
    // Frames become seconds first: 96000 frames at 48000 are 2.0 seconds, which the tempo map
    // turns into a bar.
    s.position_bar = tempo::seconds_to_bar(st->tempo_map, again / rate);
    for (auto mark : st->punch_marks) s.punch_mark_bars.push_back(tempo::seconds_to_bar(st->tempo_map, static_cast<double>(mark) / rate));
    s.take_start = st->take_start;
    // While a pass is armed its own id is answered, otherwise the counter. In the next field 0
    // means that no pass has finished.
    s.pass_id = st->armed_pass ? st->armed_pass->pass_id : st->pass_counter;
    s.finished_pass_id = st->finished_pass ? st->finished_pass->pass_id : 0;
    return s;
}

}  // namespace status
