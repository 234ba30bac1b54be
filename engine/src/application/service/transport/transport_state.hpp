#pragma once
// The transport flags the services keep beside the audio thread's own: the
// armed flag, the punch marks, listening, the pass view and the last
// finished pass.

#include <cstdint>
#include <optional>

#include "application/service/engine_service.hpp"
#include "records/recording.hpp"

namespace transport_state {

using service::EngineService;
using service::ServiceResult;

// Refused with "nothing is playing" while the audio thread is stopped.
ServiceResult<void> set_armed(EngineService& service, bool armed);
// Refused with "not armed" unless the audio thread plays and the pass is armed.
ServiceResult<control::PunchResponse> punch(EngineService& service);
void set_listen(EngineService& service, bool listening);
transport::PassView transport_snapshot(EngineService& service);
std::optional<control::FinishedPassResponse> finished_pass(EngineService& service);
// The latency compensation the status reports, 0 when none is set.
std::int64_t latency_frames(EngineService& service);

}  // namespace transport_state
