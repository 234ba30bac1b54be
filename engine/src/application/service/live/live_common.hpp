#pragma once
// What the live services share: finding a track of the installed project,
// the common refusals, renderer refusals as service errors, the three-decimal
// parameter display and the loaders a live insert chain is built with.

#include <cstdint>
#include <optional>
#include <string>

#include "application/service/engine_service.hpp"
#include "domain/renderer/insert_build.hpp"
#include "domain/renderer/renderer.hpp"

namespace live {

// The installed project's track of this id, or null (also without a project).
control::TrackRequest* find_track(service::ServiceState& state, std::uint32_t id);
const control::TrackRequest* find_track(const service::ServiceState& state, std::uint32_t id);

// `NotFound` "unknown track <id>".
service::ServiceError unknown_track(std::uint32_t id);
// `Internal` "no runtime".
service::ServiceError no_runtime();
// A non-waiting send refused: `Internal` with the renderer's text.
service::ServiceError refused(const renderer::RendererQueueError& e);
// A blocking send that gave up after its wait (a stalled or lost device):
// `Device` with the renderer's text.
service::ServiceError gave_up(const renderer::RendererQueueError& e);

// Pushes a command with the blocking send; a give-up is `Device`.
service::ServiceResult<void> push_blocking(service::EngineRuntime& runtime, const renderer::RenderCommand& cmd);

// The value with exactly three decimals ("0.500").
std::string three_decimals(double value);

// Impulse files read from disk (a relative path inside the song folder when
// the project has one), VST3 inserts through the service's scan gate.
inserts::InsertLoaders insert_loaders(service::EngineService& service, const std::optional<std::string>& song_dir);

}  // namespace live
