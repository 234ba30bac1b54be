#pragma once
// The mix editor: one MixEdit applied to the working document of a song.
// "routing" and "automation" change track keys; "tempo" the tempo map (tempo.hpp).

#include <expected>
#include <string>
#include <string_view>

#include "application/plevik/core/context.hpp"
#include "application/plevik/requests/mix_edit.hpp"
#include "json/value.hpp"

namespace plevik::mix {

// Applied or refused; an error text only for an op this build does not have.
std::expected<EditOutcome, std::string> apply_mix_edit(const MixEdit& edit, EditContext& ctx);

// Stores key on object: null, false, "" and [] remove it (the last key moves
// into its place); any other value sets it, an existing key keeping its place.
void set_or_remove_key(json::Object& object, std::string_view key, json::Value value);

// Kind "session", key "edit.unknown_action", params {"action"}.
RefusalDto unknown_action_refusal(std::string_view action);

}  // namespace plevik::mix
