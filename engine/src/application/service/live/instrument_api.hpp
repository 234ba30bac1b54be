#pragma once
// Instrument control on a running project: which instrument a track really
// plays with its parameters, and parameter changes of a VST3 instrument from
// a request or from the instrument's editor.

#include <cstdint>
#include <string>

#include "application/service/engine_service.hpp"
#include "records/insert_views.hpp"
#include "records/inserts.hpp"

namespace inserts_api {

// By track id; a track without a running instrument answers "silent".
service::ServiceResult<control::InstrumentResponse> instrument_status(service::EngineService& service,
                                                                      std::uint32_t track);

service::ServiceResult<void> set_instrument_param(service::EngineService& service, std::uint32_t track,
                                                  const control::InstrumentParamRequest& request);

// From the instrument's editor: no kind or range check, nothing reported.
void apply_editor_instrument_param(service::EngineService& service, std::uint32_t track, const std::string& param,
                                   double value);

}  // namespace inserts_api
