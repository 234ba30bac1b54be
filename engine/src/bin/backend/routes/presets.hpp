#pragma once
// Effect and chain presets as files under the studio root:
// presets/effects/<kind>/<name>.json and presets/chains/<name>.json, each
// name stored encoded (encode_name), each file the saved insert or chain.

#include <optional>
#include <string_view>

#include "bin/backend/backend.hpp"

namespace backend_standin {

// Whether kind is one of the insert kinds.
bool insert_kind(std::string_view kind);

// A preset or chain name: a base name (standin_files.hpp), not blank, free of
// control characters.
bool preset_name_ok(std::string_view name);

// The committed factory presets: {kind: [{name, params}]}.
std::string_view factory_presets_text();

// The answer of a /presets/... call (path without "/api"), else none.
std::optional<Answer> preset_route(Standin& standin, const Call& call);

}  // namespace backend_standin
