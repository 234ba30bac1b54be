#pragma once
// The /api operations answered through the engine: the engine paths the
// pages may use, relayed with the token; the song edit; the event streams;
// the operations mapped onto other engine routes; the notice of an engine
// restart; and the keyed errors of those nothing here can carry out.

#include <optional>

#include "bin/backend/backend.hpp"

namespace backend_standin {

// Paths that name an engine route the pages reach under /api (path without
// the "/api" prefix): /click, /sessions, /master/gain, /transport and what
// lies under /transport/, /audition/, /hardware/ and /session/.
bool is_engine_path(std::string_view path);

// The answer when call is one of these operations, else none.
std::optional<Answer> engine_route(Standin& standin, const Call& call);

// The engine's answer as ours: its status and body, except that its
// "unknown endpoint" 404 becomes our 404 without a code.
Reply engine_answer(std::string_view method, std::string_view target, std::optional<std::string_view> body);

// POSTs /transport/prepare_by_song for the song of the last ui/state.
Reply engine_restarted(Standin& standin);

}  // namespace backend_standin
