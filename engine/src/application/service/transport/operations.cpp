/*
 * Carries out the transport, recording, latency, click and mixer requests on the shared service
 * state. Most operations take the service lock, send a command to the renderer's queue and keep
 * the state in step with it; waits for the audio thread and the round-trip measurement run without
 * the lock. A recorded pass goes from `play`, which starts playback, registers the armed pass and
 * starts the capture, to `stop_transport`, which halts the renderer and lets `finish_armed_pass`
 * collect the take. That order matters, because starting playback discards any armed pass, and
 * starting the capture stores its folder in the one registered.
 */
#include "application/service/transport/operations.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "adapters/engine_files.hpp"
#include "application/latency/latency.hpp"
#include "application/service/live/capture_api.hpp"
#include "application/service/engine_threads.hpp"
#include "application/service/transport/armed_pass.hpp"
#include "application/service/transport/song_pass.hpp"
#include "application/service/transport/transport_state.hpp"
#include "domain/renderer/automation.hpp"
#include "domain/tempo.hpp"

namespace transport {

namespace rc = renderer::commands;
using service::ServiceError;
using service::ServiceResult;

// Works on a state the caller has already locked. A lost device is reported ahead of a running
// calibration, since it needs a restart while a calibration ends by itself.
ServiceResult<void> check_device_usable(const service::ServiceState& state) {
    if (state.device_lost) return std::unexpected(ServiceError::device(*state.device_lost + ": restart the app"));
    if (state.calibrating) return std::unexpected(ServiceError::device(std::string(service::kCalibratingText)));
    return {};
}

// Takes the lock for the check alone, so a caller that goes on to use the state locks again.
ServiceResult<void> check_device_usable(service::EngineService& service) {
    auto st = service::lock_service(service);
    return check_device_usable(*st);
}

ServiceError send_refused(const renderer::RendererQueueError& e) { return ServiceError::device(e.message()); }

// With a runtime the audio side's position counts; without one, the answer is the frame last
// stored by a play or locate.
std::int64_t live_position(const service::ServiceState& state) {
    if (!state.runtime) return state.stored_position;
    return static_cast<std::int64_t>(state.runtime->renderer.transport->position.load(std::memory_order_acquire));
}

// Without a runtime nothing plays, which lets `finish_armed_pass` close a pass even after the
// runtime is gone.
bool runtime_playing(const service::ServiceState& state) {
    return state.runtime && state.runtime->renderer.transport->playing.load(std::memory_order_acquire);
}

namespace {

// The caller holds the service lock. A missing runtime gives an internal error, a refused command
// a device error, so the two can be told apart.
ServiceResult<void> send(service::ServiceState& state, renderer::RenderCommand c) {
    if (!state.runtime) return std::unexpected(ServiceError::internal("no runtime"));
    if (auto sent = rc::push_command_blocking(state.runtime->renderer, c); !sent) {
        return std::unexpected(send_refused(sent.error()));
    }
    return {};
}

}  // namespace

}  // namespace transport

namespace service {

ServiceResult<CapturedEvents> stop_midi_capture_events(EngineService& service) {
    auto stopped = capture_api::stop_midi_capture(service);
    if (!stopped) return std::unexpected(stopped.error());
    return CapturedEvents{std::move(stopped->events), stopped->dropped};
}

}  // namespace service

namespace operations {

using service::ServiceError;
using transport::send;

namespace {

// The pointer leads into the project's track list, so it may be used only while the lock is held
// and the list is unchanged. Null stands for both no project and no such id.
control::TrackRequest* find_track(service::ServiceState& st, std::uint32_t id) {
    if (!st.project) return nullptr;
    for (auto& t : st.project->tracks) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

ServiceError unknown_track(std::uint32_t id) {
    return ServiceError::invalid_request("unknown track " + std::to_string(id));
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// Sets up the renderer for a run from `from`, then waits a limited time until the transport is
// seen playing there. A timeout is not an error: the commands were accepted, so the call still
// succeeds.
ServiceResult<void> start_playback(EngineService& service, const control::PlayRequest& request) {
    // A loop needs at least one frame: 480 to 480 is refused just like 960 to 480.
    if (request.loop && (*request.loop)[0] >= (*request.loop)[1]) {
        return std::unexpected(ServiceError::invalid_request("empty loop region"));
    }
    if (auto usable = transport::check_device_usable(service); !usable) return usable;
    std::optional<std::pair<std::int64_t, std::int64_t>> loop;
    if (request.loop) loop = std::pair{(*request.loop)[0], (*request.loop)[1]};
    const transport::ElapsedTimer timer{"play from " + std::to_string(request.from) + " to " +
                                        debug_text::optional_frame(request.to) + " loop " +
                                        debug_text::optional_pair(loop) + " silent until " +
                                        debug_text::optional_frame(request.silent_until)};
    std::shared_ptr<renderer::TransportCells> cells;
    std::uint32_t block = 0;
    {
        auto st = service::lock_service(service);
        // The state follows each command the renderer takes.
        if (auto sent = send(*st, loop ? renderer::command::loop_region(true, loop->first, loop->second)
                                       : renderer::command::loop_region(false, 0, 0));
            !sent)
            return sent;
        st->loop_region = loop;
        if (auto sent = send(*st, renderer::command::stop_at(request.to)); !sent) return sent;
        st->stop_at = request.to;
        if (auto sent = send(*st, renderer::command::locate(request.from)); !sent) return sent;
        st->stored_position = request.from;
        if (auto sent = send(*st, renderer::command::silent_until(request.silent_until)); !sent) return sent;
        if (auto sent = send(*st, renderer::command::play()); !sent) return sent;
        // An earlier armed pass is dropped here, so `play` has to register its own after this
        // function returns.
        st->armed_pass.reset();
        st->playing = true;
        st->armed = request.armed;
        st->listening = false;
        st->punch_marks.clear();
        // Starting armed and already punched in counts as the first punch, placed at the start
        // frame.
        if (request.armed && request.punched_in) st->punch_marks.push_back(request.from);
        // The shared pointer keeps the cells alive, so the polling below can run without the lock.
        // The runtime exists here, because the sends above would have failed without it.
        cells = st->runtime->renderer.transport;
        block = st->runtime->block_frames;
    }
    // With a stop point at or before the start, for example both at 48000, playback may end before
    // a poll could see it, so there is no wait.
    if (!(request.to && *request.to <= request.from)) {
        // The start counts as reached within two blocks, with 256 frames as the smallest block: a
        // block of 128 allows 512 frames past `from`, one of 1024 allows 2048.
        const std::int64_t span = 2 * static_cast<std::int64_t>(std::max<std::uint32_t>(block, 256));
        const auto deadline = std::chrono::steady_clock::now() + transport::kTransportWait;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto pos = static_cast<std::int64_t>(cells->position.load(std::memory_order_acquire));
            // The playing flag alone is not enough: it may still be set from an earlier run, at a
            // position outside this window.
            if (cells->playing.load(std::memory_order_acquire) && pos >= request.from && pos <= request.from + span) {
                break;
            }
            std::this_thread::sleep_for(transport::kTransportPoll);
        }
    }
    timer.write();
    return {};
}

// The channels, the snapping and a running take are checked before playback starts, so a refused
// capture request leaves the transport as it was. The result is the id of the new pass, which its
// finished pass carries too.
ServiceResult<std::uint64_t> play(EngineService& service, const control::PlayRequest& request) {
    std::optional<capture::InputChannels> channels;
    std::optional<transport::PassSessionSpec> spec;
    if (request.capture) {
        auto parsed = routes::parse_input_channels(request.capture->channels);
        if (!parsed) return std::unexpected(ServiceError::invalid_request(parsed.error()));
        channels = *parsed;
        if (request.capture->session) {
            auto made = pass_session_spec(*request.capture->session);
            if (!made) return std::unexpected(made.error());
            spec = std::move(*made);
        }
        // The temporary lock ends with the condition, so `start_playback` can take it again.
        if (service::lock_service(service)->take_running) {
            return std::unexpected(ServiceError::already_recording());
        }
    }
    control::PlayRequest core = request;
    core.capture.reset();
    if (auto started = start_playback(service, core); !started) return std::unexpected(started.error());
    std::uint64_t id = 0;
    {
        auto st = service::lock_service(service);
        id = ++st->pass_counter;
        // Registered after `start_playback`, which clears the armed pass, and before
        // `start_capture`, which fills in the folder.
        st->armed_pass = transport::ArmedPass{std::move(spec), std::nullopt, false, id};
    }
    if (channels) {
        auto started = start_capture(service, *channels, request.from, request.capture->folder);
        if (!started) {
            // The pass is removed first, so the stop that follows finds nothing to finish and
            // leaves no finished pass for a capture that never began.
            service::lock_service(service)->armed_pass.reset();
            stop_transport(service);
            return std::unexpected(started.error());
        }
    }
    return id;
}

// Sends the stop, waits for the audio thread to halt and then finishes the pass. The result of the
// stop command is ignored, so without a runtime the state is still reset and an armed pass still
// finished.
void stop_transport(EngineService& service) {
    std::optional<transport::ElapsedTimer> timer;
    std::shared_ptr<renderer::TransportCells> cells;
    {
        auto st = service::lock_service(service);
        // Read before the stop is sent, so the log shows where the stop was asked for.
        const std::int64_t position = transport::live_position(*st);
        timer = transport::ElapsedTimer{"stop at " + std::to_string(position) + " (recording " +
                                        bool_text(st->take_running) + ")"};
        st->playing = false;
        st->armed = false;
        st->listening = false;
        // The renderer's stop clears its own band solos.
        for (auto& [track, handles] : st->insert_registry) {
            // Band handles may be null and are skipped.
            for (auto& band : handles.solo_bands) {
                if (band) band->store(-1, std::memory_order_relaxed);
            }
        }
        (void)send(*st, renderer::command::stop());
        if (st->runtime) cells = st->runtime->renderer.transport;
    }
    if (cells) {
        // The wait comes before finishing because `finish_armed_pass` does nothing while the
        // transport plays. If the time runs out with the flag still set, the pass stays armed.
        const auto deadline = std::chrono::steady_clock::now() + transport::kTransportWait;
        while (cells->playing.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(transport::kTransportPoll);
        }
    }
    armed_pass::finish_armed_pass(service);
    timer->write();
}

// The stored position and the pass view change only after the renderer has accepted the command,
// so a refused locate leaves both at the old place.
ServiceResult<void> locate(EngineService& service, std::int64_t frame) {
    engine_files::append_trace_log("locate " + std::to_string(frame));
    auto st = service::lock_service(service);
    if (auto sent = send(*st, renderer::command::locate(frame)); !sent) return sent;
    st->stored_position = frame;
    // The rate is raised to at least 1 to avoid a division by zero. At 48000 Hz, frame 96000 gives
    // 2.0 seconds, which the tempo map then turns into a bar.
    const double seconds = static_cast<double>(frame) / static_cast<double>(std::max<std::uint32_t>(st->sample_rate, 1));
    st->pass_view.position_seconds = seconds;
    st->pass_view.position_bar = tempo::seconds_to_bar(st->tempo_map, seconds);
    return {};
}

// Switches arming during a pass and, when a capture is given, starts or ends the take with it. The
// armed state is set first and stays set if a later step fails.
ServiceResult<void> arm(EngineService& service, bool armed, const std::optional<control::PassCaptureRequest>& capture) {
    if (auto set = transport_state::set_armed(service, armed); !set) return set;
    if (armed) {
        if (!capture) return {};
        // Arming during a running take succeeds and leaves that take alone.
        if (service::lock_service(service)->take_running) return {};
        auto channels = routes::parse_input_channels(capture->channels);
        if (!channels) return std::unexpected(ServiceError::invalid_request(channels.error()));
        std::optional<transport::PassSessionSpec> spec;
        if (capture->session) {
            auto made = pass_session_spec(*capture->session);
            if (!made) return std::unexpected(made.error());
            spec = std::move(*made);
        }
        {
            auto st = service::lock_service(service);
            // The new session settings replace those of the pass, and a capture without a session
            // clears them.
            if (st->armed_pass) st->armed_pass->session = std::move(spec);
        }
        // No start frame is given, so the capture does not wait for a target and begins from where
        // the transport is now.
        auto started = start_capture(service, *channels, std::nullopt, capture->folder);
        if (!started) return std::unexpected(started.error());
        return {};
    }
    std::optional<std::string> folder;
    {
        auto st = service::lock_service(service);
        if (st->armed_pass && st->armed_pass->capture_folder) {
            // Taking the folder out of the pass tells `finish_armed_pass` that there is no capture
            // left to stop. The reset is needed because a moved-from optional still counts as
            // filled.
            folder = std::move(st->armed_pass->capture_folder);
            st->armed_pass->capture_folder.reset();
        }
    }
    // `stop_record` locks the service itself, so it runs after the block above has released the
    // lock.
    if (folder) (void)stop_record(service, *folder);
    return {};
}

// The folder is noted only once the recording has started, since its presence in the armed pass is
// what makes `finish_armed_pass` stop the capture. Without an armed pass the take runs all the
// same, and the caller has to stop it with `stop_record`.
ServiceResult<std::int64_t> start_capture(EngineService& service, const capture::InputChannels& channels,
                                          std::optional<std::int64_t> from, const std::string& folder) {
    auto origin = start_record(service, channels, from);
    if (!origin) return origin;
    auto st = service::lock_service(service);
    if (st->armed_pass) {
        st->armed_pass->capture_folder = folder;
        st->armed_pass->capture_started = true;
    }
    return origin;
}

// Starts one take and returns the session frame of its origin. With `from` the capture is asked to
// align to that frame; without it, it uses the current position.
ServiceResult<std::int64_t> start_record(EngineService& service, const capture::InputChannels& channels,
                                         std::optional<std::int64_t> from) {
    if (auto usable = transport::check_device_usable(service); !usable) return std::unexpected(usable.error());
    auto st = service::lock_service(service);
    if (st->take_running) return std::unexpected(ServiceError::already_recording());
    if (!st->runtime || !st->runtime->capture) return std::unexpected(ServiceError::internal("no capture threads"));
    const std::int64_t latency = st->latency_compensation.value_or(0);
    // A latency of zero or below gives no offset, since the offset is unsigned.
    const std::uint64_t offset = latency > 0 ? static_cast<std::uint64_t>(latency) : 0;
    // Clamped before the cast, because a negative position would turn into a huge unsigned one.
    const auto position = static_cast<std::uint64_t>(std::max<std::int64_t>(transport::live_position(*st), 0));
    capture::Alignment wait;
    if (from) {
        wait.wait = true;
        wait.target = *from;
        // The same two-block window that `start_playback` accepts for its start, so a transport
        // that passes there lies within this tolerance too.
        wait.tolerance = 2 * std::max<std::uint64_t>(st->runtime->block_frames, 256);
    }
    const std::int64_t origin =
        capture::start_capture_pass(*st->runtime->capture, channels, st->sample_rate,
                                    capture::fallback_session_frame(position, offset), offset, wait);
    st->take_origin = origin;
    st->take_channels = channels;
    st->take_running = true;
    engine_files::append_trace_log("capture start origin " + std::to_string(origin) + " expected " +
                                   debug_text::optional_frame(from) + " channels " +
                                   debug_text::input_channels(channels));
    const std::string rate = std::to_string(st->sample_rate) + " Hz";
    if (from) {
        // Input arrives late by the latency, so its first frame belongs earlier in the session:
        // from 48000 with a latency of 480 the origin should be 47520, and an origin of 47600 is
        // logged as a gap of 80.
        const std::int64_t expected = *from - latency;
        engine_files::append_device_log("take started: origin " + std::to_string(origin) + ", expected " +
                                        std::to_string(expected) + " (gap " + std::to_string(origin - expected) +
                                        " frames), latency " + std::to_string(latency) + ", " + rate);
    } else {
        engine_files::append_device_log("take started: origin " + std::to_string(origin) + ", latency " +
                                        std::to_string(latency) + ", " + rate);
    }
    return origin;
}

// Ends the running take and returns its first file with origin, length and dropped frames. The
// lock is held while the capture is collected, so the take's origin and channels cannot change
// meanwhile.
ServiceResult<control::RecordResponse> stop_record(EngineService& service, const std::string& folder) {
    const transport::ElapsedTimer timer{"capture stop"};
    // This is the answer that remains when neither branch below applies.
    ServiceResult<control::RecordResponse> answer = std::unexpected(ServiceError::not_recording());
    {
        auto st = service::lock_service(service);
        // A running take comes first; a recovered one is handed out only when none is running.
        if (!st->take_running && st->recovered_take) {
            // A device loss finished the take; it is answered once.
            answer = std::move(*st->recovered_take);
            st->recovered_take.reset();
        } else if (st->take_running) {
            if (!st->runtime || !st->runtime->capture) {
                answer = std::unexpected(ServiceError::internal("no capture threads"));
            } else {
                auto pass = capture::run_capture_pass(*st->runtime->capture, folder, {st->take_channels},
                                                      st->sample_rate, st->take_origin,
                                                      static_cast<std::int64_t>(st->pass_counter));
                // An empty file list is turned into an error, which makes the `front()` below
                // valid.
                if (pass && pass->files.empty()) pass = std::unexpected("the capture thread wrote no take");
                if (!pass) {
                    answer = std::unexpected(ServiceError::internal(pass.error()));
                } else {
                    // Cleared only on success. After a failed stop the take still counts as
                    // running, so a later stop comes back to this branch and a new take is refused
                    // until then.
                    st->take_running = false;
                    answer = control::RecordResponse{pass->files.front(), pass->first_session_frame, pass->frames,
                                                     pass->dropped_frames};
                }
            }
        }
    }
    timer.write();
    return answer;
}

// The value takes effect with the next take, because `start_record` reads it when it starts.
ServiceResult<void> set_latency(EngineService& service, std::int64_t frames) {
    if (frames < 0) return std::unexpected(ServiceError::invalid_request("negative latency"));
    auto st = service::lock_service(service);
    st->latency_compensation = frames;
    // On the null backend the simulated loopback gets the same delay, so setting 480 and then
    // calibrating gives 480 back.
    if (st->runtime && st->runtime->on_null_backend()) {
        st->runtime->null_backend->shared().loopback_delay.store(frames, std::memory_order_relaxed);
    }
    return {};
}

namespace {

// Clears the calibration mark however the measurement ends.
struct CalibrationMark {
    // The destructor takes the service lock, so the mark must go out of scope while its thread
    // does not hold that lock.
    EngineService& service;
    ~CalibrationMark() { service::lock_service(service)->calibrating = false; }
};

}  // namespace

// Finds the round-trip latency and stores it for later takes. The null backend just reports its
// loopback delay; a named device is paused, measured and resumed, with the lock released during
// the measurement.
ServiceResult<std::int64_t> calibrate_latency(EngineService& service) {
    std::optional<service::NamedChoice> device;
    std::int64_t result = 0;
    {
        auto st = service::lock_service(service);
        if (!st->runtime) return std::unexpected(ServiceError::internal("no runtime"));
        if (st->calibrating) return std::unexpected(ServiceError::device(std::string(service::kCalibratingText)));
        if (st->runtime->on_null_backend()) {
            result = st->runtime->null_backend->shared().loopback_delay.load(std::memory_order_relaxed);
        } else if (const auto* named = std::get_if<service::NamedChoice>(&st->runtime->choice)) {
            // Copied so that the device can be looked up after the lock is released.
            device = *named;
        } else {
            return std::unexpected(ServiceError::device("the open device has no description to calibrate"));
        }
    }
    if (device) {
        auto record = devices::find_device(device->host, device->output);
        if (!record) return std::unexpected(ServiceError::from_device_error(record.error()));
        {
            auto st = service::lock_service(service);
            // Checked under the same lock that pauses the streams and sets the calibration mark.
            // No take can slip in between, and afterwards `check_device_usable` refuses playback
            // and recording until the mark is cleared.
            if (st->take_running) return std::unexpected(ServiceError::already_recording());
            if (auto paused = latency::pause_streams(st->runtime->device_streams.get()); !paused) {
                return std::unexpected(ServiceError::from_device_error(paused.error()));
            }
            st->calibrating = true;
        }
        CalibrationMark mark{service};
        auto measured = latency::calibrate_round_trip(*record);
        std::expected<void, devices::DeviceError> resumed;
        {
            auto st = service::lock_service(service);
            // The runtime may have gone during the measurement, so it is looked up again and a
            // null pointer passed if there is none.
            resumed = latency::resume_streams(st->runtime ? st->runtime->device_streams.get() : nullptr);
        }
        // Looked at only after the resume, so a failed measurement does not leave the streams
        // paused. When both fail, the measurement's error is the one returned.
        if (!measured) return std::unexpected(ServiceError::from_device_error(measured.error()));
        if (!resumed) return std::unexpected(ServiceError::from_device_error(resumed.error()));
        result = *measured;
    }
    auto st = service::lock_service(service);
    // The calibration mark was cleared at the end of the block above, before this lock is taken.
    // The measured value is stored as it is, even below zero, while the loopback delay is kept at
    // zero or more.
    st->latency_compensation = result;
    if (st->runtime && st->runtime->on_null_backend()) {
        st->runtime->null_backend->shared().loopback_delay.store(std::max<std::int64_t>(result, 0),
                                                                 std::memory_order_relaxed);
    }
    return result;
}

// An unknown mode, or a count-in without a frame, is refused before anything is logged or changed.
// For "on" and "off" a given frame is ignored and the count-in end becomes 0.
ServiceResult<void> set_click(EngineService& service, std::string_view mode, std::optional<std::int64_t> frame) {
    click::ClickMode m = click::ClickMode::Off;
    std::int64_t until = 0;
    if (mode == "off") {
        m = click::ClickMode::Off;
    } else if (mode == "on") {
        m = click::ClickMode::On;
    } else if (mode == "count_in_until") {
        if (!frame) return std::unexpected(ServiceError::invalid_request("frame is required"));
        m = click::ClickMode::CountIn;
        until = *frame;
    } else {
        return std::unexpected(ServiceError::invalid_request("unknown click mode " + std::string(mode)));
    }
    engine_files::append_trace_log("click " + debug_text::click_mode(m, until));
    auto st = service::lock_service(service);
    // Here the state is set ahead of the command, so the chosen mode is kept even when there is no
    // runtime to send it to.
    st->click = m;
    st->count_in_end = until;
    return send(*st, renderer::command::click(m, until));
}

// The change is counted even when no runtime is there to receive it.
ServiceResult<void> set_master_gain(EngineService& service, float gain_db) {
    auto st = service::lock_service(service);
    st->live_changes += 1;
    if (!st->runtime) return std::unexpected(ServiceError::internal("no project"));
    // Limits the gain to -60 to 12 dB: 20 becomes 12 and -90 becomes -60. With this argument order
    // NaN ends up as -60, since a comparison with NaN is false.
    const float g = std::min(12.0f, std::max(-60.0f, gain_db));
    return send(*st, renderer::command::master_gain(g));
}

// Only the fields present in the update are stored and sent. All of them enter the project before
// the first command goes out, so a refused command leaves the project with the new values.
ServiceResult<void> update_track(EngineService& service, std::uint32_t id, const control::TrackUpdate& update) {
    auto st = service::lock_service(service);
    auto* track = find_track(*st, id);
    // Overrides are kept by track name, not by id.
    const bool overridden = track != nullptr && st->mute_overrides.contains(track->name);
    st->live_changes += 1;
    if (!st->project || !st->runtime) return std::unexpected(ServiceError::internal("no project"));
    if (track == nullptr) return std::unexpected(unknown_track(id));
    if (update.gain_db) track->gain_db = *update.gain_db;
    if (update.pan) track->pan = *update.pan;
    if (update.mute) track->mute = *update.mute;
    if (update.solo) track->solo = *update.solo;
    if (update.gain_db) {
        if (auto s = send(*st, renderer::command::track_gain(id, *update.gain_db)); !s) return s;
    }
    if (update.pan) {
        if (auto s = send(*st, renderer::command::track_pan(id, *update.pan)); !s) return s;
    }
    // While an override is in force the new mute is stored but not sent, so the override stays
    // audible. `clear_mute_overrides` later sends the stored value.
    if (update.mute && !overridden) {
        if (auto s = send(*st, renderer::command::track_mute(id, *update.mute)); !s) return s;
    }
    if (update.solo) {
        if (auto s = send(*st, renderer::command::track_solo(id, *update.solo)); !s) return s;
    }
    return {};
}

ServiceResult<void> set_send_level(EngineService& service, std::uint32_t id, std::uint64_t index, float level_db) {
    // Tested before the clamp, which would otherwise quietly turn an infinite level into one of
    // the limits.
    if (!std::isfinite(level_db)) return std::unexpected(ServiceError::invalid_request("send level must be finite"));
    auto st = service::lock_service(service);
    // Limits the level to -200 to 12 dB, so -250 becomes -200, and the project stores this limited
    // value and not the requested one.
    const float level = std::min(12.0f, std::max(-200.0f, level_db));
    auto* track = find_track(*st, id);
    if (track == nullptr) return std::unexpected(unknown_track(id));
    if (index >= track->sends.size()) {
        return std::unexpected(ServiceError::invalid_request("track " + std::to_string(id) + " has no send " +
                                                             std::to_string(index)));
    }
    track->sends[index].level_db = level;
    st->live_changes += 1;
    // The project has already been changed here, so without a runtime the level is kept although
    // the call reports an error.
    if (!st->runtime) return std::unexpected(ServiceError::internal("no runtime"));
    return send(*st, renderer::command::send_level(index, id, level));
}

// The lanes are converted and compiled before the lock is taken, so a lane that does not compile
// leaves the project untouched. The project keeps the lanes as requested, while the renderer gets
// the compiled form.
ServiceResult<void> set_track_automation(EngineService& service, std::uint32_t id,
                                         const std::vector<control::AutomationLaneRequest>& lanes) {
    std::vector<automation::AutomationLaneRequest> requests;
    requests.reserve(lanes.size());
    for (const auto& l : lanes) {
        automation::AutomationLaneRequest r{l.target, l.insert_id, l.param, {}};
        for (const auto& p : l.points) r.points.push_back({p.frame, p.value});
        requests.push_back(std::move(r));
    }
    auto compiled = automation::compile_track_lanes(requests);
    if (!compiled) return std::unexpected(ServiceError::invalid_request(compiled.error()));
    auto st = service::lock_service(service);
    auto* track = find_track(*st, id);
    if (track == nullptr) return std::unexpected(unknown_track(id));
    track->automation = lanes;
    st->live_changes += 1;
    if (!st->runtime) return std::unexpected(ServiceError::internal("no runtime"));
    // Ownership of the compiled list passes to the send call through the unique pointer.
    auto sent = renderer::commands::send_automation(st->runtime->renderer, id,
                                                    std::make_unique<automation::LaneList>(std::move(*compiled)));
    if (!sent) {
        // Only a full queue is reported as a device error, as for the other commands; other
        // failures count as internal.
        if (sent.error().kind == renderer::RendererQueueError::Kind::CommandQueueFull) {
            return std::unexpected(transport::send_refused(sent.error()));
        }
        return std::unexpected(ServiceError::internal(sent.error().message()));
    }
    return {};
}

// Mutes or unmutes a track for the time being without touching the project's own mute. With a
// stored mute of false, an override of true sends true, and an empty value later removes the
// override and sends false again.
ServiceResult<void> set_mute_override(EngineService& service, std::uint32_t id, std::optional<bool> muted) {
    auto st = service::lock_service(service);
    auto* track = find_track(*st, id);
    if (track == nullptr) return std::unexpected(unknown_track(id));
    bool value = track->mute;
    if (!muted) {
        st->mute_overrides.erase(track->name);
    } else {
        st->mute_overrides[track->name] = *muted;
        value = *muted;
    }
    if (!st->runtime) return std::unexpected(ServiceError::internal("no runtime"));
    return send(*st, renderer::command::track_mute(id, value));
}

ServiceResult<void> clear_mute_overrides(EngineService& service) {
    auto st = service::lock_service(service);
    // The overrides are taken out up front, so they are gone even if a send below fails. The
    // explicit clear is needed because a moved-from map has no defined content.
    auto names = std::move(st->mute_overrides);
    st->mute_overrides.clear();
    if (!st->project) return {};
    for (const auto& t : st->project->tracks) {
        // Matching goes by name, so tracks that share a name are all set back to their own stored
        // mute.
        if (!names.contains(t.name)) continue;
        if (!st->runtime) return std::unexpected(ServiceError::internal("no runtime"));
        if (auto s = send(*st, renderer::command::track_mute(t.id, t.mute)); !s) return s;
    }
    return {};
}

void set_listen_input(EngineService& service, std::int64_t input) {
    service::lock_service(service)->pass_view.listen_input = input;
}

bool set_click_during_take(EngineService& service, bool value) {
    service::lock_service(service)->pass_view.click_during_take = value;
    return value;
}

// Keeps the request together with its parsed snapping. It touches no service state and needs no
// lock, which lets `play` check the text before playback starts.
ServiceResult<transport::PassSessionSpec> pass_session_spec(const control::PassSessionRequest& request) {
    auto parsed = snapping::parse_snapping(request.snapping);
    if (!parsed) return std::unexpected(ServiceError::invalid_request(parsed.error()));
    return transport::PassSessionSpec{request, *parsed};
}

}  // namespace operations
