#pragma once
// Export of a named song: its session described as a project and rendered
// once into the mix and, on request, one stem per track with content; then
// each file peak-limited to -1 dBFS, the mix brought to a loudness target,
// mono tracks' stems made mono, and a summary answered.

#include <filesystem>

#include "application/service/engine_service.hpp"
#include "json/value.hpp"

namespace by_song_transport {

// -1 dBFS as a sample value.
inline constexpr double kPeakCeiling = 0.8912509381337456;

// The export answer object, or an `InvalidRequest` refusal ("export.nothing",
// "export.invalid_name", "export.encoder_unavailable", "write.exists path=...",
// "export.end_before_start", ...) or the render's error.
service::ServiceResult<json::Value> export_by_song(service::EngineService& service, const std::filesystem::path& root,
                                                   const json::Value& body);

}  // namespace by_song_transport
