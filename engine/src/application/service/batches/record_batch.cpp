/*
 * Records a song batch from synchronising the project to writing the takes into the session.
 * record_song_batch prepares the engine and publishes a pass view, record_passage_batch plays the
 * passage once per pass and polls until the transport stops, and stop_record_batch turns the
 * captured audio into files. write_batch_takes then pairs those files with their tracks and adds
 * the MIDI part. The functions share the engine state behind lock_service, which is held for short
 * steps and not while a passage plays. Files, outputs and audio track names are matched by
 * position, so their order must be kept throughout.
 */
#include "application/service/batches/record_batch.hpp"

#include <algorithm>
#include <cmath>
#include "application/service/batches/text.hpp"
#include <thread>

#include "adapters/engine_files.hpp"
#include "application/plevik/reads/info.hpp"
#include "application/service/capture/handle.hpp"
#include "application/service/engine_status.hpp"
#include "application/service/live/capture_api.hpp"
#include "application/service/project/project_sync.hpp"
#include "application/service/transport/armed_pass.hpp"
#include "application/service/transport/operations.hpp"
#include "application/service/transport/session_writes.hpp"
#include "application/service/transport/song_addressing.hpp"
#include "domain/take_cut/take_cut.hpp"

namespace record_batch {

namespace fs = std::filesystem;
using service::ServiceError;

namespace {

std::string flag(bool b) { return b ? "true" : "false"; }

bool status_playing(EngineService& service) { return status::engine_status(service).playing; }

// Play commands the renderer has applied.
std::uint64_t plays_applied(EngineService& service) {
    // The lock covers the look at the runtime and the read of its counter; without a runtime the
    // count is 0. The counter lets a caller notice a playback that began and ended between two
    // polls.
    auto st = service::lock_service(service);
    return st->runtime ? st->runtime->renderer.transport->plays.load(std::memory_order_acquire) : 0;
}

// Translates the mode into set_click's words; the until frame goes along for the count-in alone.
ServiceResult<void> apply_click(EngineService& service, BatchClick click) {
    switch (click.mode) {
        case click::ClickMode::On: return operations::set_click(service, "on", std::nullopt);
        case click::ClickMode::CountIn: return operations::set_click(service, "count_in_until", click.until);
        case click::ClickMode::Off: break;
    }
    return operations::set_click(service, "off", std::nullopt);
}

// "passage ended <ms> ms" whatever the outcome.
struct PassageTimer {
    transport::ElapsedTimer timer{"passage ended"};
    ~PassageTimer() { timer.write(); }
};

}  // namespace

// The metronome takes precedence over a count-in. With it off, start 0 and record_start 96000, the
// click runs until frame 96000; when both frames are equal there is no count-in and a default
// BatchClick is returned.
BatchClick click_for(bool metronome, std::int64_t start, std::int64_t record_start) {
    if (metronome) return {click::ClickMode::On, 0};
    if (start < record_start) return {click::ClickMode::CountIn, record_start};
    return {};
}

// Ends the running take and writes one pass's files for the given outputs. The answer is
// not_recording unless a take is running. kept names the files of earlier passes of the same batch
// and is handed to the capture pass.
ServiceResult<control::RecordBatchResponse> stop_record_batch(EngineService& service, const fs::path& folder,
                                                              const std::vector<capture::InputChannels>& outputs,
                                                              const std::vector<fs::path>& kept) {
    if (outputs.empty())
        return std::unexpected(ServiceError::invalid_request("a recording batch needs at least one output"));
    const transport::ElapsedTimer timer{batches::fmt("capture stop into {} output(s)", outputs.size())};
    ServiceResult<control::RecordBatchResponse> answer = std::unexpected(ServiceError::not_recording());
    {
        // The lock is held while the capture pass is written, so take_running, the origin and the
        // pass counter cannot change under it. The block ends before the timer writes its log
        // line.
        auto st = service::lock_service(service);
        if (st->take_running) {
            if (!st->runtime || !st->runtime->capture) {
                answer = std::unexpected(ServiceError::internal("no capture threads"));
            } else {
                auto pass = capture::run_capture_pass(*st->runtime->capture, folder, outputs, st->sample_rate,
                                                      st->take_origin, static_cast<std::int64_t>(st->pass_counter),
                                                      kept);
                if (!pass) {
                    answer = std::unexpected(ServiceError::internal(pass.error()));
                } else {
                    // Cleared after success alone: when the capture pass fails, the take still
                    // counts as running.
                    st->take_running = false;
                    // The laps stay empty here; record_passage_batch fills them in for a loop.
                    answer = control::RecordBatchResponse{pass->files, pass->frames, pass->sample_rate,
                                                          pass->first_session_frame, pass->dropped_frames, {}};
                }
            }
        }
    }
    timer.write();
    return answer;
}

// Blocks the calling thread until the passes have played. Latency and click are set once, before
// the first pass, and hold for all of them; an error in any pass ends the batch and the answers
// gathered so far are not returned.
ServiceResult<std::vector<control::RecordBatchResponse>> record_passage_batch(
    EngineService& service, std::int64_t start, std::int64_t end, std::int64_t record_start, const fs::path& folder,
    const std::vector<capture::InputChannels>& outputs, std::uint64_t takes, BatchClick click,
    std::optional<std::int64_t> latency_frames, PassageFlags flags) {
    using E = ServiceError;
    if (start >= end) return std::unexpected(E::invalid_request("empty recording passage"));
    if (takes == 0) return std::unexpected(E::invalid_request("a recording batch needs at least one take"));
    if (latency_frames)
        if (auto ok = operations::set_latency(service, *latency_frames); !ok) return std::unexpected(ok.error());
    if (auto ok = apply_click(service, click); !ok) return std::unexpected(ok.error());
    engine_files::append_trace_log(batches::fmt("passage {}..{} take from {} loop {} silent {}", start, end,
                                               record_start, flag(flags.loop_laps), flag(flags.silent_count_in)));
    const PassageTimer passage_timer;
    engine_files::append_device_log(batches::fmt(
        "recording passage: play {}..{}, take from {}, {} output(s), {} take(s), loop {}, silent count-in {}, latency {}",
        start, end, record_start, outputs.size(), takes, flag(flags.loop_laps), flag(flags.silent_count_in),
        debug_text::optional_frame(latency_frames)));
    // Looping and until_stop both play a single pass whatever takes says, and looping is tested
    // first. A loop also needs record_start before end, because that is the stretch it repeats.
    std::uint64_t passes = takes;
    if (flags.loop_laps) {
        passes = 1;
        if (record_start >= end) return std::unexpected(E::invalid_request("empty loop"));
    } else if (flags.until_stop) {
        passes = 1;
    }
    std::vector<control::RecordBatchResponse> answers;
    std::vector<fs::path> kept;
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        if (auto ok = operations::locate(service, start); !ok) return std::unexpected(ok.error());
        control::PlayRequest play;
        play.from = start;
        // A stop frame is given to a plain pass alone. A loop or an until_stop pass has none, so
        // the wait below lasts until something else stops the transport.
        if (!flags.loop_laps && !flags.until_stop) play.to = end;
        if (flags.loop_laps) play.loop = control::FramePair{record_start, end};
        if (flags.silent_count_in) play.silent_until = record_start;
        // Must be read before playback starts. A very short pass can be over by the first poll,
        // and then the changed count is the one sign that it ran; read later, it would already
        // include this play and the wait would end in a timeout.
        const auto plays_before = plays_applied(service);
        if (auto ok = operations::start_playback(service, play); !ok) return std::unexpected(ok.error());
        const auto deadline = std::chrono::steady_clock::now() + kStartWait;
        // Begun: playing now, or already played to its stop frame between two reads.
        while (!status_playing(service) && plays_applied(service) == plays_before) {
            if (std::chrono::steady_clock::now() >= deadline)
                return std::unexpected(E::internal("the transport did not start"));
            std::this_thread::sleep_for(kStartPoll);
        }
        // Recording starts once the transport is known to have begun. The first output is enough
        // here; the full list is used when the files are written.
        if (!outputs.empty())
            if (auto ok = operations::start_record(service, outputs.front(), start); !ok)
                return std::unexpected(ok.error());
        while (status_playing(service)) std::this_thread::sleep_for(kEndPoll);
        control::RecordBatchResponse answer;
        // A batch of instrument tracks has no audio files, so its answer carries just the sample
        // rate and the frame where recording was meant to begin.
        if (outputs.empty()) {
            answer.sample_rate = status::engine_status(service).sample_rate;
            answer.first_session_frame = record_start;
        } else {
            auto stopped = stop_record_batch(service, folder, outputs, kept);
            if (!stopped) return std::unexpected(stopped.error());
            answer = std::move(*stopped);
        }
        if (flags.loop_laps) {
            // Half a second is the minimum lap length passed on: 24000 frames at 48000 Hz.
            const double half = static_cast<double>(answer.sample_rate) * 0.5;
            const std::int64_t minimum = std::isnan(half) ? 0 : static_cast<std::int64_t>(half);
            answer.laps.clear();
            // The capture's start is given relative to the loop's start: with record_start 96000
            // and a first frame of 96480 the offset is 480.
            for (const auto& l : take_cut::split_loop_laps(record_start, end, answer.first_session_frame - record_start,
                                                           static_cast<std::int64_t>(answer.frames),
                                                           answer.sample_rate, minimum))
                answer.laps.push_back({l.lap, l.position_s, l.start_s, l.duration_s});
        }
        engine_files::append_trace_log(batches::fmt("take written origin {} frames {} laps {}",
                                                   answer.first_session_frame, answer.frames, answer.laps.size()));
        engine_files::append_device_log(batches::fmt("take written: origin {}, {} frames, {} dropped, {} lap(s)",
                                                    answer.first_session_frame, answer.frames, answer.dropped_frames,
                                                    answer.laps.size()));
        // Remembered before the answer is moved away, so that the next pass's capture is told
        // which files already belong to this batch.
        for (const auto& f : answer.files) kept.emplace_back(f);
        answers.push_back(std::move(answer));
        if (status_playing(service)) operations::stop_transport(service);
    }
    return answers;
}

// The latest end frame among the answers that hold audio. An origin of 96000 with 48000 frames
// ends at 144000; answers with 0 frames are skipped, and the fallback is used when none remain.
std::int64_t max_written_end(const std::vector<control::RecordBatchResponse>& answers, std::int64_t fallback) {
    std::optional<std::int64_t> best;
    for (const auto& a : answers) {
        if (a.frames == 0) continue;
        const std::int64_t e = a.first_session_frame + static_cast<std::int64_t>(a.frames);
        best = best ? std::max(*best, e) : e;
    }
    return best.value_or(fallback);
}

std::vector<json::Value> collect_written_takes(const control::SessionTakesResponse& written) {
    std::vector<json::Value> out;
    for (const auto& t : written.takes) out.push_back(armed_pass::written_take_json(t));
    return out;
}

// Gathers one batch's audio files and MIDI part into a single session write. The passage recorded
// with it runs from record_start, so the count-in is left out.
ServiceResult<control::SessionTakesResponse> write_batch_takes(EngineService& service,
                                                               const control::SongBatchRequest& request,
                                                               control::PassSessionRequest write,
                                                               const control::PassageResponse& plan,
                                                               const std::vector<song_pass::ArmedTrack>& armed,
                                                               const std::vector<control::RecordBatchResponse>& answers) {
    write.passage = {plan.record_start, plan.end};
    std::vector<std::string> audio;
    // Leaves instruments out but keeps the request's order, which is that of the files in each
    // answer. For tracks Vox, Synth and Gtr with Synth an instrument, file 0 goes to Vox and file
    // 1 to Gtr; two takes give four entries.
    for (std::size_t i = 0; i < request.tracks.size() && i < armed.size(); ++i)
        if (!armed[i].instrument) audio.push_back(request.tracks[i]);
    std::vector<control::SessionTakeFile> files;
    for (std::size_t a = 0; a < answers.size(); ++a) {
        if (request.loop_laps && a > 0) break;
        for (std::size_t i = 0; i < audio.size() && i < answers[a].files.size(); ++i)
            files.push_back({audio[i], answers[a].files[i], answers[a].first_session_frame});
    }
    std::optional<std::vector<control::Lap>> laps;
    // A loop sends a list even when it holds no laps, while a plain batch sends none, so the two
    // cases stay distinct.
    if (request.loop_laps) laps = answers.empty() ? std::vector<control::Lap>{} : answers.front().laps;
    std::optional<control::MidiPartRequest> midi;
    std::vector<control::MidiTrackRef> refs;
    for (std::size_t i = 0; i < request.tracks.size() && i < armed.size(); ++i)
        if (armed[i].instrument) refs.push_back({armed[i].id, request.tracks[i]});
    if (!refs.empty()) {
        const auto status = status::engine_status(service);
        // The position where the transport stands now goes along with the planned range, raised to
        // record_start if it lies before it.
        midi = control::MidiPartRequest{std::move(refs), plan.record_start, plan.end,
                                        std::max(status.position, plan.record_start), request.takes,
                                        request.snapping};
    }
    // With neither audio files nor an instrument track the session is left untouched and an empty
    // response is returned.
    if (files.empty() && !midi) return control::SessionTakesResponse{};
    return service::write_session_takes(service,
                                        control::SessionTakesRequest{std::move(write), std::move(files), laps, midi});
}

// Expects outputs to hold one entry per audio track, in the order of request.tracks. The steps
// depend on each other: the project must be synced and loaded before bars are planned and tracks
// looked up, and MIDI capture must run before playback begins.
ServiceResult<control::SongBatchResponse> record_song_batch(const std::shared_ptr<EngineService>& shared,
                                                            const control::SongBatchRequest& request,
                                                            const std::vector<capture::InputChannels>& outputs) {
    EngineService& service = *shared;
    const auto began = std::chrono::steady_clock::now();
    auto synced = project_sync::sync_project(shared, control::ProjectSyncRequest{request.studio, false, true});
    if (!synced) return std::unexpected(synced.error());
    // A load_id means that the project is still loading, so planning waits for it.
    if (synced->load_id)
        if (auto ok = song_pass::wait_project_load(service, *synced->load_id); !ok) return std::unexpected(ok.error());
    auto plan = song_pass::plan_passage(service, request.from_bar, request.count_in_bars, request.to_bar);
    if (!plan) return std::unexpected(plan.error());
    std::vector<song_pass::ArmedTrack> armed;
    for (const auto& name : request.tracks) {
        auto t = song_pass::find_armed_track(synced->project, name);
        if (!t) return std::unexpected(t.error());
        armed.push_back(*t);
    }
    std::vector<std::uint32_t> instruments;
    for (const auto& a : armed)
        if (a.instrument) instruments.push_back(a.id);
    // Audio tracks being recorded are muted for the length of the batch; instrument tracks stay
    // audible. The overrides are cleared once the passage returns.
    for (const auto& a : armed)
        if (!a.instrument)
            if (auto ok = operations::set_mute_override(service, a.id, true); !ok) return std::unexpected(ok.error());
    if (!instruments.empty())
        if (auto ok = capture_api::start_midi_capture(service, control::MidiCaptureRequest{instruments}); !ok)
            return std::unexpected(ok.error());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    engine_files::append_trace_log(batches::fmt(
        "song batch: bars {} → {} after {} count-in bar(s), {} track(s), {} take(s), synced{} in {} ms",
        request.from_bar, plan->to_bar, request.count_in_bars, armed.size(), request.takes,
        synced->reloaded ? " after a reload" : "", ms.count()));
    const BatchClick click = click_for(request.metronome, plan->start, plan->record_start);
    // The lock lasts for this one statement, which matters because record_passage_batch takes it
    // again itself.
    service::lock_service(service)->take_start = plan->record_start;
    // The pass view of the batch.
    json::Array session_tracks;
    // A session that cannot be read does not stop the recording; the view is then built without
    // tracks or a listening input.
    if (auto doc = by_song_transport::load_session_json(request.studio); doc)
        if (const json::Value* t = doc->get("tracks"); t && t->is_array()) session_tracks = t->as_array();
    std::optional<std::int64_t> listen;
    if (!request.tracks.empty())
        for (const auto& t : session_tracks)
            if (plevik::info::json_str(t, "name") == request.tracks.front()) {
                listen = plevik::info::track_input_channels(t).input;
                break;
            }
    transport::PassView view;
    view.from_bar = request.from_bar;
    view.to_bar = plan->to_bar;
    view.count_in_bars = request.count_in_bars;
    view.takes_requested = request.takes;
    view.listen_input = listen;
    view.start_frame = plan->start;
    view.end_frame = plan->end;
    const std::optional<std::string_view> first =
        request.tracks.empty() ? std::nullopt : std::optional<std::string_view>(request.tracks.front());
    view.audible_tracks = plevik::info::audible_tracks(session_tracks, first);
    const fs::path studio_path(request.studio);
    // The song's name is the folder that holds the studio: "songs/Demo/studio" gives "Demo". A
    // path without such a parent leaves the name unset.
    if (studio_path.has_parent_path() && studio_path.parent_path().has_filename())
        view.song = studio_path.parent_path().filename().string();
    if (first) view.armed_track = std::string(*first);
    view.snapping = request.snapping;
    view.metronome = request.metronome;
    view.loop = request.loop_laps;
    // Published before playback starts, so the view already describes the batch while it records.
    service::lock_service(service)->pass_view = view;

    // until_stop is passed on only without looping, so the two flags do not reach the passage
    // together.
    auto answers = record_passage_batch(service, plan->start, plan->end, plan->record_start, request.folder, outputs,
                                        request.takes, click, request.latency_frames,
                                        {request.loop_laps, request.silent_count_in,
                                         request.until_stop && !request.loop_laps});
    // Undone before the result is examined, so that take_start and the mute overrides are cleared
    // after a failed passage too.
    service::lock_service(service)->take_start.reset();
    (void)operations::clear_mute_overrides(service);
    if (!answers) {
        if (!instruments.empty()) (void)capture_api::stop_midi_capture(service);
        return std::unexpected(answers.error());
    }
    control::PassageResponse final_plan = *plan;
    // The planned end means nothing when the take ran until it was stopped. It becomes the last
    // recorded frame, or the transport's position if no audio was written, and never lies before
    // record_start: from 96000 with 480000 frames it is 576000.
    if (request.until_stop && !request.loop_laps) {
        const auto status = status::engine_status(service);
        final_plan.end = std::max(plan->record_start, max_written_end(*answers, status.position));
    }
    std::optional<control::SessionTakesResponse> written;
    if (request.write) {
        // The write gets final_plan, so an until_stop take is stored with its real end. A second
        // sync follows, and its result is dropped because the takes are already in the session by
        // then.
        auto w = write_batch_takes(service, request, *request.write, final_plan, armed, *answers);
        if (!w) return std::unexpected(w.error());
        (void)project_sync::sync_project(shared, control::ProjectSyncRequest{request.studio, false, false});
        auto takes_json = collect_written_takes(*w);
        service::lock_service(service)->pass_view.written_takes = std::move(takes_json);
        written = std::move(*w);
    }
    // The project returned is the one from the first sync, as it stood before the takes were
    // written. written stays empty when the request asked for no write.
    return control::SongBatchResponse{final_plan, std::move(*answers), std::move(instruments), std::move(written),
                                      synced->project};
}

}  // namespace record_batch
