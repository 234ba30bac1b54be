#pragma once
// /session/{m}/track/{n}/clip/{i}/line/...: the line wizard's operations on
// one audio clip, carried out by the engine's line routes. Their files live
// in the song's own line folder for that track and clip; no name sent by the
// page becomes a path. Without a separation component the clip's own audio
// is the one stem, "original".

#include <optional>

#include "bin/backend/backend.hpp"

namespace backend_standin {

// The stems this backend can make.
inline constexpr std::string_view kOriginalStem = "original";

// The answer when call is one of the line operations, else none.
std::optional<Answer> line_route(Standin& standin, const Call& call);

}  // namespace backend_standin
