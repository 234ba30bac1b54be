#pragma once
// Effect and chain presets as files under the studio root:
// presets/effects/<kind>/<name>.json and presets/chains/<name>.json, each
// name stored encoded (encode_name), each file the saved insert or chain.

#include <optional>

#include "bin/backend/backend.hpp"

namespace backend_standin {

// The answer of a /presets/... call (path without "/api"), else none.
std::optional<Answer> preset_route(Standin& standin, const Call& call);

}  // namespace backend_standin
