#pragma once
// The end of a pass: once the audio thread has stopped, the capture is
// stopped, its takes are written into the session and the pass is kept as
// the finished pass for the user interface.

#include <span>
#include <vector>

#include "application/service/engine_service.hpp"
#include "application/session_take/session_take.hpp"
#include "records/recording.hpp"
#include "json/value.hpp"

namespace armed_pass {

// Runs once per pass: nothing while the runtime plays or without a pass.
void finish_armed_pass(service::EngineService& service);

std::vector<control::WrittenTakeResponse> written_take_responses(std::span<const session_take::FinishedTake> takes,
                                                                 const control::PassSessionRequest& pass);

// The written-take JSON kept in the pass view: `skipped` holds the reason
// text alone (the empty text when it is no text).
json::Value written_take_json(const control::WrittenTakeResponse& take);

}  // namespace armed_pass
