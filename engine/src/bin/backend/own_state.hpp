#pragma once
// The state the stand-in keeps itself: preferences (beside settings.json),
// the pages' ui/state, their trace lines, the configuration, folder browsing
// and the diagnostics report.

#include <optional>

#include "bin/backend/backend.hpp"
#include "json/value.hpp"

namespace backend_standin {

// The answer of an own route, or none when call is not one.
std::optional<Reply> own_route(Standin& standin, const Call& call);

// preferences.json beside the settings file, else in the state folder under
// the root; none without either.
std::optional<std::filesystem::path> preferences_path(const BackendConfig& config);

// The report's system part: the backend's version, the root and the engine's status.
json::Value report_value(const Standin& standin);

}  // namespace backend_standin
