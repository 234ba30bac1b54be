/*
 * Reads, searches, reorders and stores insert chains for the insert edits. read_chain hands out a
 * copy in the current form, the caller changes that copy, and write_chain puts it back under the
 * same name. The two calls belong together: for a track, read_chain has already zeroed the legacy
 * fields in the working document, so without the write the inserts made from them would be lost
 * from it.
 */
#include "application/plevik/inserts/chain.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "application/plevik/core/document.hpp"
#include "domain/insert_rules/bands.hpp"
#include "domain/insert_rules/legacy.hpp"

namespace plevik::inserts {

namespace {

// A missing chain, or one that is not an array, reads as an empty chain.
json::Array array_copy(const json::Value* v) { return v && v->is_array() ? v->as_array() : json::Array{}; }

bool has_id(const json::Array& chain, std::string_view id) {
    return std::any_of(chain.begin(), chain.end(), [&](const json::Value& i) {
        const json::Value* v = i.get("id");
        return v && v->is_string() && v->as_string() == id;
    });
}

void normalize_list(json::Value* list) {
    if (!list || !list->is_array()) return;
    // No result from the rules means the list stays as it is.
    if (std::optional<json::Array> band_form = insert_rules::normalize_eq_params(list->as_array()))
        *list = json::Value(std::move(*band_form));
}

// Both parameter lists of an EQ are brought up to date, since either slot may be the active one.
void normalize_eq_names(json::Array& chain) {
    for (json::Value& insert : chain) {
        const json::Value* kind = insert.get("kind");
        if (!kind || !kind->is_string() || kind->as_string() != "eq") continue;
        normalize_list(insert.get("params"));
        json::Value* slot_b = insert.get("slot_b");
        normalize_list(slot_b ? slot_b->get("params") : nullptr);
    }
}

}  // namespace

RefusalDto refusal_of(insert_rules::Refusal r) { return session_refusal(std::move(r.key), std::move(r.params)); }

// The members are pushed in a fixed order, which is also their order in the object; slot_b starts
// as null and slot "a" is active.
json::Value legacy_insert(std::string id, std::string kind, json::Array params) {
    json::Object o;
    o.reserve(9);
    o.push_unique("id", json::Value(std::move(id)));
    o.push_unique("kind", json::Value(std::move(kind)));
    o.push_unique("path", json::Value(""));
    o.push_unique("bypass", json::Value(false));
    o.push_unique("params", json::Value(std::move(params)));
    o.push_unique("key_track", json::Value(""));
    o.push_unique("key_track_id", json::Value(0));
    o.push_unique("slot_b", json::Value());
    o.push_unique("active_slot", json::Value("a"));
    return json::Value(std::move(o));
}

void reset_legacy_fields(json::Value& track) {
    for (std::string_view key : {"highpass_hz", "lowpass_hz", "eq_hz", "eq_gain_db", "comp_threshold_db"}) {
        json::Value* v = track.get(key);
        // Fields that are missing, not numbers or already 0 are left alone, so a track without
        // legacy settings is not altered just by being read. A highpass_hz of 80 becomes 0.0,
        // while an integer 0 stays an integer.
        if (v && v->is_number() && v->number().as_double() != 0) *v = json::Value(0.0);
    }
}

std::expected<json::Array, RefusalDto> read_chain(EditContext& ctx, std::string_view name) {
    if (name == kMaster) {
        // The master chain has no legacy fields to convert, so it returns before the track lookup.
        json::Array chain = array_copy(ctx.document.get("master_inserts"));
        normalize_eq_names(chain);
        return chain;
    }
    auto index = find_unfrozen_track(ctx, name);
    if (!index) return std::unexpected(std::move(index.error()));
    json::Value& track = track_at_mut(ctx, *index);
    json::Array chain = array_copy(track.get("inserts"));
    normalize_eq_names(chain);

    // Read before reset_legacy_fields below, which wipes the values these inserts are made from.
    const insert_rules::LegacyFields fields = insert_rules::read_legacy_fields(track);
    json::Array made;
    // An insert already stored under this id wins: no second one is made, though the fields are
    // still reset.
    if (!has_id(chain, "legacy-eq"))
        if (std::optional<json::Array> p = insert_rules::legacy_eq_params(fields))
            made.push_back(legacy_insert("legacy-eq", "eq", std::move(*p)));
    if (!has_id(chain, "legacy-compressor"))
        if (std::optional<json::Array> p = insert_rules::legacy_compressor_params(fields))
            made.push_back(legacy_insert("legacy-compressor", "compressor", std::move(*p)));
    reset_legacy_fields(track);
    if (made.empty()) return chain;
    // Legacy inserts go in front, EQ before compressor: a stored chain [A, B] can become
    // [legacy-eq, legacy-compressor, A, B].
    made.insert(made.end(), std::make_move_iterator(chain.begin()), std::make_move_iterator(chain.end()));
    return made;
}

std::expected<std::size_t, RefusalDto> find_insert(const json::Array& chain, std::string_view id) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const json::Value* v = chain[i].get("id");
        if (v && v->is_string() && v->as_string() == id) return i;
    }
    json::Object params;
    params.push_unique("id", json::Value(id));
    return std::unexpected(session_refusal("inserts.unknown", std::move(params)));
}

std::expected<void, RefusalDto> move_insert(json::Array& chain, std::size_t from, std::int64_t to) {
    if (to < 0 || static_cast<std::uint64_t>(to) >= chain.size() || from >= chain.size()) {
        json::Object params;
        params.push_unique("position", json::Value(to));
        return std::unexpected(session_refusal("inserts.position", std::move(params)));
    }
    // The target is the index the insert has afterwards. In [A, B, C, D], moving 0 to 2 gives [B,
    // C, A, D], and moving 3 to 1 gives [A, D, B, C]; equal positions change nothing.
    const auto target = static_cast<std::size_t>(to);
    if (from < target)
        std::rotate(chain.begin() + static_cast<std::ptrdiff_t>(from), chain.begin() + static_cast<std::ptrdiff_t>(from) + 1,
                    chain.begin() + static_cast<std::ptrdiff_t>(target) + 1);
    else if (target < from)
        std::rotate(chain.begin() + static_cast<std::ptrdiff_t>(target), chain.begin() + static_cast<std::ptrdiff_t>(from),
                    chain.begin() + static_cast<std::ptrdiff_t>(from) + 1);
    return {};
}

std::expected<void, RefusalDto> write_chain(EditContext& ctx, std::string_view name, json::Array chain) {
    if (name == kMaster) {
        ctx.document.as_object().set("master_inserts", json::Value(std::move(chain)));
        return {};
    }
    // The track is looked up again by name, so a refusal is possible here too, even after a
    // successful read.
    auto index = find_unfrozen_track(ctx, name);
    if (!index) return std::unexpected(std::move(index.error()));
    track_at_mut(ctx, *index).as_object().set("inserts", json::Value(std::move(chain)));
    return {};
}

}  // namespace plevik::inserts
