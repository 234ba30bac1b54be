#pragma once
// Mix meters: the levels of every track of the installed project and of the
// master from the renderer's meter block, and the reset of clip indicators.

#include <cstdint>
#include <vector>

#include "application/service/engine_service.hpp"
#include "records/insert_views.hpp"
#include "records/requests.hpp"

namespace mix_api {

// A reading at or above this peak shows `pre_clip`.
inline constexpr float kPreClipDb = -1.0f;

service::ServiceResult<control::MixMetersResponse> mix_meters(service::EngineService& service);
// Without a track every indicator; with one, its slot (`NotFound` otherwise).
service::ServiceResult<void> reset_meter_clips(service::EngineService& service, const control::ResetClipRequest& request);
// The installed project's track ids in project order.
std::vector<std::uint32_t> held_track_ids(service::EngineService& service);

}  // namespace mix_api
