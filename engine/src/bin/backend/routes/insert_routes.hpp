#pragma once
// A track's live inserts under /session/{song}/track/{track}/inserts: the
// live chain, live parameter and bypass changes, the soloed band, the watched
// spectrum and the plug-in editor, each onto the engine's insert routes at
// the track's engine number ("@master" is the master bus).

#include <map>
#include <optional>
#include <string>

#include "bin/backend/backend.hpp"
#include "json/value.hpp"

namespace backend_standin {

// The answer when call is one of these operations, else none.
std::optional<Answer> insert_route(Standin& standin, const Call& call);

// The inserts stored in the song's session.json (read through its info's
// `folder`) by track name, the master's under "@master"; empty when unreadable.
std::map<std::string, json::Value> stored_chains(const json::Value& info);

// Gives each insert of a live chain the settings slots its stored insert keeps:
// `active_slot` ("b" only when slot B exists, else "a") and `slot_b_exists`.
// Inserts without a stored one are left as they are.
void mark_slots(json::Value& live, const json::Value* stored);

}  // namespace backend_standin
