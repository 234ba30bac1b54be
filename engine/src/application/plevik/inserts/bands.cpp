/*
 * Changes the bands of an EQ insert. The three edits share on_eq, which takes a copy of the chain
 * and hands the list picked by active_params to a step; the step either checks the request first
 * or goes straight to the band rules. The copy returns to the document only after the step
 * succeeds, so a refused edit leaves the stored chain as it was.
 */
#include "application/plevik/inserts/bands.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "application/plevik/inserts/chain.hpp"
#include "application/plevik/inserts/slots.hpp"
#include "domain/insert_rules/bands.hpp"

namespace plevik::inserts {

namespace {

// The position in this array is the number given to the band rules as the type, so the order must
// not change.
constexpr std::array<std::string_view, 5> kBandTypes{"low_cut", "high_cut", "low_shelf", "high_shelf", "bell"};

// Reads the chain, finds the EQ, runs step on its addressed list and writes back.
template <class Step>
EditOutcome on_eq(EditContext& ctx, std::string_view name, std::string_view id, Step step) {
    auto chain = read_chain(ctx, name);
    if (!chain) return EditOutcome::refused(std::move(chain.error()));
    auto at = find_insert(*chain, id);
    if (!at) return EditOutcome::refused(std::move(at.error()));
    json::Value& insert = (*chain)[*at];
    const json::Value* kind = insert.get("kind");
    // An insert of another kind gets the same refusal as an unknown id, before its parameters can
    // be treated as bands.
    if (!kind || !kind->is_string() || kind->as_string() != "eq") {
        json::Object params;
        params.push_unique("id", json::Value(id));
        return EditOutcome::refused(session_refusal("inserts.unknown", std::move(params)));
    }
    if (auto r = step(active_params(insert)); !r) return EditOutcome::refused(std::move(r.error()));
    if (auto w = write_chain(ctx, name, std::move(*chain)); !w) return EditOutcome::refused(std::move(w.error()));
    return EditOutcome::applied();
}

// Turns a refusal of the band rules into the session's type, which on_eq expects from its step;
// success passes through.
std::expected<void, RefusalDto> from_rules(std::expected<void, insert_rules::Refusal> r) {
    if (!r) return std::unexpected(refusal_of(std::move(r.error())));
    return {};
}

}  // namespace

std::expected<void, RefusalDto> apply_band(const InsertEdit::Band& op, json::Array& params) {
    if (op.band < 0 || op.band > 7) {
        json::Object p;
        p.push_unique("band", json::Value(op.band));
        return std::unexpected(session_refusal("inserts.band_unknown", std::move(p)));
    }
    insert_rules::BandUpdate update;
    if (op.band_type) {
        // Stops at the matching index: "high_shelf" gives 3 and is passed on as 3.0, while an
        // unknown word runs to 5, the array size, and is refused.
        std::size_t code = 0;
        while (code < kBandTypes.size() && kBandTypes[code] != *op.band_type) ++code;
        if (code == kBandTypes.size()) {
            json::Object p;
            p.push_unique("kind", json::Value(*op.band_type));
            return std::unexpected(session_refusal("inserts.band_type_hint", std::move(p)));
        }
        update.type = static_cast<double>(code);
    }
    if (op.enabled) update.enabled = *op.enabled ? 1.0 : 0.0;
    update.freq = op.freq_hz;
    update.gain = op.gain_db;
    update.q = op.q;
    update.slope = op.slope_db;
    return from_rules(insert_rules::write_band(params, op.band, update));
}

EditOutcome apply_band_edit(EditContext& ctx, const InsertEdit::Band& op) {
    return on_eq(ctx, op.name, op.id, [&](json::Array& params) { return apply_band(op, params); });
}

EditOutcome apply_bands_add(EditContext& ctx, const InsertEdit::BandsAdd& op) {
    return on_eq(ctx, op.name, op.id, [](json::Array& params) { return from_rules(insert_rules::add_band(params)); });
}

EditOutcome apply_bands_remove(EditContext& ctx, const InsertEdit::BandsRemove& op) {
    return on_eq(ctx, op.name, op.id,
                 [&](json::Array& params) { return from_rules(insert_rules::remove_band(params, op.band)); });
}

}  // namespace plevik::inserts
