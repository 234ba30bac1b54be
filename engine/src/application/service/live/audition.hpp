#pragma once
// Audition: one audio file played through the renderer's audition player,
// beside or instead of the session; start, stop, pause and resume.

#include <chrono>

#include "application/service/engine_service.hpp"
#include "records/pass.hpp"

namespace audition {

// After a start or a resume: wait for the audition-playing flag this long,
// checking this often; success either way.
inline constexpr auto kConfirmWait = std::chrono::milliseconds(250);
inline constexpr auto kConfirmPoll = std::chrono::milliseconds(1);

// Decodes without the lock at the session rate (again when the rate changed
// meanwhile), then starts the audition.
service::ServiceResult<void> play_audition(service::EngineService& service, const control::AuditionRequest& request);
// Without a runtime these do nothing and succeed; a command the renderer
// could not take within the blocking send's wait is a `Device` error.
service::ServiceResult<void> stop_audition(service::EngineService& service);
service::ServiceResult<void> pause_audition(service::EngineService& service);
// Refused "no audition to resume" after a stop or before any start.
service::ServiceResult<void> resume_audition(service::EngineService& service);

}  // namespace audition
