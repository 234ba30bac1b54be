#pragma once
// The A/B settings slots of an insert and its key track. Slot A is the
// insert's own "params", "key_track" and "key_track_id"; slot B is the object
// "slot_b". Slot B is addressed only when "active_slot" is "b" and "slot_b"
// is an object; kind, path, bypass and id are shared by both.

#include <expected>
#include <string_view>

#include "application/plevik/core/context.hpp"
#include "json/value.hpp"

namespace plevik::inserts {

// The addressed slot's parameter list, made an empty array when it is not one.
json::Array& active_params(json::Value& insert);

// "a", "b" or "copy"; "edit.unknown_action" for any other text.
std::expected<void, RefusalDto> apply_slot(json::Value& insert, std::string_view slot);

// Sets the addressed slot's key track to the first track of that name, by
// name and 1-based position; an empty key clears it.
std::expected<void, RefusalDto> set_key_track(const EditContext& ctx, std::string_view host, json::Value& insert,
                                              std::string_view key);

}  // namespace plevik::inserts
