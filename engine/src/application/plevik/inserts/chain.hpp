#pragma once
// Insert chains as the editor sees them: where a chain lives (a track's
// "inserts" or the document's "master_inserts" for "@master"), reading one
// as a copy (old EQ names brought to bands, a track's legacy EQ and
// compressor fields made into inserts), finding, moving and writing back.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "application/plevik/core/context.hpp"
#include "domain/insert_rules/refusal.hpp"
#include "json/value.hpp"

namespace plevik::inserts {

inline constexpr std::string_view kMaster = "@master";

RefusalDto refusal_of(insert_rules::Refusal r);

// The target's chain as a copy. Resets the track's legacy fields in the
// working document.
std::expected<json::Array, RefusalDto> read_chain(EditContext& ctx, std::string_view name);

// The first insert whose "id" is that string, or "inserts.unknown".
std::expected<std::size_t, RefusalDto> find_insert(const json::Array& chain, std::string_view id);

// Takes the insert out and puts it back at to; "inserts.position" unless
// 0 <= to < length.
std::expected<void, RefusalDto> move_insert(json::Array& chain, std::size_t from, std::int64_t to);

std::expected<void, RefusalDto> write_chain(EditContext& ctx, std::string_view name, json::Array chain);

// The stored shape of the inserts made from legacy fields.
json::Value legacy_insert(std::string id, std::string kind, json::Array params);

// The legacy EQ and compressor fields that hold a number other than 0 become 0.0.
void reset_legacy_fields(json::Value& track);

}  // namespace plevik::inserts
