#pragma once
// The band edits of an EQ insert: the request is checked here, the band
// rules write the addressed slot's list.

#include <expected>

#include "application/plevik/core/context.hpp"
#include "application/plevik/requests/insert_edit.hpp"
#include "json/value.hpp"

namespace plevik::inserts {

// Band 0..7 and a known band type, both before anything is written.
std::expected<void, RefusalDto> apply_band(const InsertEdit::Band& op, json::Array& params);

EditOutcome apply_band_edit(EditContext& ctx, const InsertEdit::Band& op);
EditOutcome apply_bands_add(EditContext& ctx, const InsertEdit::BandsAdd& op);
EditOutcome apply_bands_remove(EditContext& ctx, const InsertEdit::BandsRemove& op);

}  // namespace plevik::inserts
