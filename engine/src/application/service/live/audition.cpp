/*
 * Plays, stops, pauses and resumes an audition of an audio file by sending commands to the
 * renderer. Commands are sent under the service lock, while decoding and waiting for playback
 * happen outside it. Play sets the audition marker, stop clears it, and resume refuses without it.
 * Without a runtime, stop and pause still succeed, but play and resume return an error.
 */
#include "application/service/live/audition.hpp"

#include <memory>
#include <thread>

#include "adapters/wav.hpp"
#include "application/service/live/live_common.hpp"

namespace audition {

namespace {

using service::ServiceError;

// Waits outside the lock until the renderer reports the audition playing.
void wait_until_playing(const std::shared_ptr<renderer::TransportCells>& cells) {
    // The wait ends after kConfirmWait at the latest, and running out of time isn't reported to
    // the caller.
    if (!cells) return;
    const auto until = std::chrono::steady_clock::now() + kConfirmWait;
    while (!cells->audition_playing.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kConfirmPoll);
}

// Sends a command of no payload when a runtime exists.
service::ServiceResult<void> send_if_running(service::ServiceState& state, const renderer::RenderCommand& cmd) {
    if (!state.runtime) return {};
    return live::push_blocking(*state.runtime, cmd);
}

}  // namespace

service::ServiceResult<void> play_audition(service::EngineService& service, const control::AuditionRequest& request) {
    std::uint32_t rate = service::lock_service(service)->sample_rate;
    std::shared_ptr<renderer::TransportCells> cells;
    for (;;) {
        auto decoded = wav::load_cached(service.audio_cache(), std::filesystem::path(request.path), rate);
        if (!decoded) return std::unexpected(ServiceError::from_wav_error(decoded.error()));
        auto state = service::lock_service(service);
        // The rate may have changed while the file was being decoded without the lock. Samples
        // made for 44100 Hz would play at the wrong speed at 48000, so the loop decodes again at
        // the new rate.
        if (state->sample_rate != rate) {
            rate = state->sample_rate;
            continue;
        }
        if (!state->runtime) return std::unexpected(live::no_runtime());
        const auto& audio = **decoded;
        auto buffer = std::make_shared<renderer::AudioBuffer>();
        buffer->channels = audio.channels;
        buffer->shared = audio.samples;  // the cache's samples, not a copy
        // Counted before the buffer is moved into the command, as it can't be used afterwards.
        const std::uint64_t frames = static_cast<std::uint64_t>(buffer->frames());
        if (auto sent = renderer::commands::send_audition(state->runtime->renderer, std::move(buffer), request.play_loop);
            !sent)
            return std::unexpected(ServiceError::invalid_request(sent.error().message()));
        state->audition_marker = frames;
        // A shared copy keeps the cells alive once the lock is released on leaving the loop.
        cells = state->runtime->renderer.transport;
        break;
    }
    wait_until_playing(cells);
    return {};
}

service::ServiceResult<void> stop_audition(service::EngineService& service) {
    auto state = service::lock_service(service);
    // If the command can't be sent, the marker and the view stay as they were.
    if (auto sent = send_if_running(*state, renderer::command::audition_stop()); !sent) return sent;
    state->audition_marker.reset();
    state->pass_view.audition.reset();
    return {};
}

service::ServiceResult<void> pause_audition(service::EngineService& service) {
    auto state = service::lock_service(service);
    return send_if_running(*state, renderer::command::audition_pause());
}

service::ServiceResult<void> resume_audition(service::EngineService& service) {
    std::shared_ptr<renderer::TransportCells> cells;
    {
        auto state = service::lock_service(service);
        if (!state->audition_marker) return std::unexpected(ServiceError::invalid_request("no audition to resume"));
        if (!state->runtime) return std::unexpected(live::no_runtime());
        if (auto sent = live::push_blocking(*state->runtime, renderer::command::audition_resume()); !sent) return sent;
        // Copied inside the block, whose end releases the lock before the wait.
        cells = state->runtime->renderer.transport;
    }
    wait_until_playing(cells);
    return {};
}

}  // namespace audition
