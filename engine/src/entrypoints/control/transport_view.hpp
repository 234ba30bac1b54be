#pragma once
// The transport state document: what GET /transport answers and what the
// transport event stream sends whenever its text changes.

#include "application/service/engine_service.hpp"
#include "json/value.hpp"

namespace routes {

// Built from the engine status, then the pass record, each read under its
// own hold of the service lock (callers must not hold it).
json::Value transport_state_view(service::EngineService& service);

// Multiplied by 10^places, rounded half to even, divided back.
double round_to(double value, int places);

}  // namespace routes
