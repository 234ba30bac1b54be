#pragma once
// One consistent snapshot of the engine's state for the status answer.

#include <cstddef>
#include <optional>

#include "application/service/engine_service.hpp"
#include "records/status.hpp"

namespace status {

// Armed wins while playing; a take or MIDI capture makes "recording".
control::TransportMode derive_mode(bool playing, bool armed, bool take_running, bool midi_capture, bool listening);

// Only while armed and playing: "in" for an odd number of marks, else "out".
std::optional<control::PunchSide> derive_punch(bool armed, bool playing, std::size_t marks);

// Takes the service lock itself; callers must not hold it.
control::StatusResponse engine_status(service::EngineService& service);

}  // namespace status
