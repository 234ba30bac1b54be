/*
 * Reads and changes the transport flags kept in the service state, under the service lock. Arming
 * and punching first ask the audio thread's own playing flag, so a pass the renderer has ended by
 * itself can no longer be punched. Marks collect in the state in the order of the punches.
 */
#include "application/service/transport/transport_state.hpp"

#include "adapters/engine_files.hpp"
#include "application/service/engine_status.hpp"
#include "application/service/transport/operations.hpp"

namespace transport_state {

using service::ServiceError;

ServiceResult<void> set_armed(EngineService& service, bool armed) {
    auto st = service::lock_service(service);
    if (!transport::runtime_playing(*st)) return std::unexpected(ServiceError::invalid_request("nothing is playing"));
    engine_files::append_trace_log(std::string("arm ") + (armed ? "true" : "false"));
    st->armed = armed;
    return {};
}

ServiceResult<control::PunchResponse> punch(EngineService& service) {
    auto st = service::lock_service(service);
    if (!transport::runtime_playing(*st) || !st->armed) {
        return std::unexpected(ServiceError::invalid_request("not armed"));
    }
    const std::int64_t frame = transport::live_position(*st);
    st->punch_marks.push_back(frame);
    const std::size_t n = st->punch_marks.size();
    engine_files::append_trace_log("punch at " + std::to_string(frame) + " (" + std::to_string(n) + " mark(s))");
    // The count includes the mark just added: 1 is in, 2 is out. A play that starts punched in has
    // left one mark already, so its first punch gives out.
    return control::PunchResponse{n % 2 == 1 ? control::PunchSide::in : control::PunchSide::out, st->punch_marks};
}

void set_listen(EngineService& service, bool listening) {
    engine_files::append_trace_log(std::string("listen ") + (listening ? "true" : "false"));
    service::lock_service(service)->listening = listening;
}

transport::PassView transport_snapshot(EngineService& service) { return service::lock_service(service)->pass_view; }

std::optional<control::FinishedPassResponse> finished_pass(EngineService& service) {
    auto st = service::lock_service(service);
    if (!st->finished_pass) return std::nullopt;
    // Refers into the locked state, so the response has to be built before the lock is released.
    const auto& f = *st->finished_pass;
    return control::FinishedPassResponse{f.pass_id, f.take, f.punch_marks, f.stop_position, f.error, f.written_takes};
}

std::int64_t latency_frames(EngineService& service) { return status::engine_status(service).latency_frames.value_or(0); }

}  // namespace transport_state
