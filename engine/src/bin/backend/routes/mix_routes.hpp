#pragma once
// The mix console's backend routes: the song's live stream of meters, insert
// chains and spectra, and the reset of the meters' clip lights by track name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/backend/backend.hpp"
#include "entrypoints/control/http_server.hpp"
#include "json/value.hpp"

namespace backend_standin {

// GET /session/{song}/inserts/events and POST /session/{song}/mix/meters/reset.
std::optional<Answer> mix_route(Standin& standin, const Call& call);

// The engine's meters (tracks by number from 1) as the pages' meter view:
// `song`, `tracks` with `track` names, `master` and the two `master_channels`.
// Readings are rounded to a hundredth of a dB.
json::Value meter_view(const json::Value& engine_meters, const std::vector<std::string>& names, std::string_view song);

// Rounds the readings of a live chain (each insert's `history` samples and
// `gain_reduction_db`) to a hundredth of a dB; parameters stay as they are.
void round_chain_readings(json::Value& inserts);

// Serves the song's stream until the client hangs up: about 30 times a second
// `meters` and one `spectrum` per EQ insert whose analysis answers; about 5
// times a second `live` ({"chains": {track: inserts}}) with the chains that
// changed since the client last had them (readings compared as rounded).
// The engine is polled only while it lasts.
unsigned mix_stream(control::RawConnection& client, const std::string& song);

}  // namespace backend_standin
