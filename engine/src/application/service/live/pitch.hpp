#pragma once
// Live pitch on the tracks of the installed project: a live shifter per
// track, armed ahead of editing or made by the first pitch edit, and the
// track's pitch points kept in the service's project and sent to it.

#include <cstdint>
#include <vector>

#include "application/service/engine_service.hpp"
#include "records/music.hpp"

namespace operations {

inline constexpr std::int32_t kShifterChannels = 2;
inline constexpr std::int32_t kShifterBlockFrames = 8192;

// Installs an empty shifter on the track; nothing when it has one.
service::ServiceResult<void> arm_pitch(service::EngineService& service, std::uint32_t track);

// Stores the sanitised points on the track and sends them to its shifter,
// making one first when the track has none.
service::ServiceResult<void> set_track_pitch(service::EngineService& service, std::uint32_t track,
                                             std::vector<control::PitchPoint> points);

}  // namespace operations
