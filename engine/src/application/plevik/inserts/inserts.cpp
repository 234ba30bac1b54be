/*
 * Applies insert edits to the working document and gives each kind of edit a short label.
 * apply_insert_edit picks the handler by the type held in the variant. Most handlers go through
 * on_insert or on_eq, which read a chain as a copy, change one insert and write the copy back; add
 * and whole_chain do their own reading and writing, and instrument changes the track directly. A
 * handler may refuse after the working document has been touched, which is harmless to the session
 * file because the runner stores the document only for an applied edit.
 */
#include "application/plevik/inserts/inserts.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "adapters/insert_ids.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/inserts/bands.hpp"
#include "application/plevik/inserts/chain.hpp"
#include "application/plevik/inserts/slots.hpp"
#include "domain/insert_rules/impulse.hpp"

namespace plevik::inserts {

namespace {

using insert_rules::NameKnown;

// The view points into the insert's own string, so it must not outlive a change to that insert. A
// missing kind, or one that is not a string, gives an empty view, which matches no named kind.
std::string_view kind_of(const json::Value& insert) {
    const json::Value* k = insert.get("kind");
    return k && k->is_string() ? std::string_view(k->as_string()) : std::string_view();
}

std::expected<void, RefusalDto> set_params(json::Value& insert, std::string_view kind, const ParamPairs& pairs,
                                           NameKnown flag) {
    // Without pairs, active_params is not asked for a list at all.
    if (pairs.empty()) return {};
    json::Array& list = active_params(insert);
    // Pairs are set in the given order and the first refusal stops the loop. Earlier pairs then
    // stay in this insert, so the callers must drop it instead of storing it.
    for (const auto& [name, value] : pairs)
        if (auto r = insert_rules::set_param(list, kind, name, value, flag); !r)
            return std::unexpected(refusal_of(std::move(r.error())));
    return {};
}

EditOutcome refused(RefusalDto r) { return EditOutcome::refused(std::move(r)); }

// The new insert is completed before the chain is read, so a bad kind, parameter or key track is
// refused while the track's legacy fields are still untouched.
EditOutcome add(EditContext& ctx, const InsertEdit::Add& op, const insert_rules::IdSource& ids) {
    auto made = insert_rules::new_insert(op.kind, op.path, ids);
    if (!made) return refused(refusal_of(std::move(made.error())));
    json::Value insert = std::move(*made);
    if (auto r = set_params(insert, op.kind, op.params, NameKnown::no); !r) return refused(std::move(r.error()));
    if (op.key_track)
        if (auto r = set_key_track(ctx, op.name, insert, *op.key_track); !r) return refused(std::move(r.error()));
    if (op.bypass) insert.as_object().set("bypass", json::Value(*op.bypass));
    // Copied now, because the insert is moved into the chain below and the answer still needs its
    // id. This relies on new_insert having set one.
    const json::Value id = *insert.get("id");

    auto chain = read_chain(ctx, op.name);
    if (!chain) return refused(std::move(chain.error()));
    chain->push_back(std::move(insert));
    // Checked with the new insert in place, so the rules judge the chain as it would be stored.
    if (auto r = insert_rules::check_chain(*chain); !r) return refused(refusal_of(std::move(r.error())));
    // The insert sits last and is moved from there. With two inserts before the add, the chain now
    // has three, so positions 0 to 2 are accepted and 3 is refused. Inserts that read_chain made
    // from legacy fields count as well.
    if (op.position)
        if (auto r = move_insert(*chain, chain->size() - 1, *op.position); !r) return refused(std::move(r.error()));
    // The runner passes this detail on in its response, which is how the caller learns the new id.
    json::Object detail;
    detail.push_unique("id", id);
    ctx.detail = json::Value(std::move(detail));
    if (auto w = write_chain(ctx, op.name, std::move(*chain)); !w) return refused(std::move(w.error()));
    return EditOutcome::applied();
}

// Reads the chain, finds the insert, runs step on it and writes back.
template <class Step>
EditOutcome on_insert(EditContext& ctx, std::string_view name, std::string_view id, Step step) {
    auto chain = read_chain(ctx, name);
    if (!chain) return refused(std::move(chain.error()));
    auto at = find_insert(*chain, id);
    if (!at) return refused(std::move(at.error()));
    // The step gets the whole chain and an index, not just the insert, because removing and moving
    // reshape the array. The index may be stale afterwards and is not used again.
    if (auto r = step(*chain, *at); !r) return refused(std::move(r.error()));
    if (auto w = write_chain(ctx, name, std::move(*chain)); !w) return refused(std::move(w.error()));
    return EditOutcome::applied();
}

// Removing an insert made from legacy fields lasts, because read_chain has zeroed those fields and
// the shortened chain is written back.
EditOutcome remove(EditContext& ctx, const InsertEdit::Remove& op) {
    return on_insert(ctx, op.name, op.id, [](json::Array& chain, std::size_t at) -> std::expected<void, RefusalDto> {
        chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(at));
        return {};
    });
}

EditOutcome move(EditContext& ctx, const InsertEdit::Move& op) {
    return on_insert(ctx, op.name, op.id,
                     [&](json::Array& chain, std::size_t at) { return move_insert(chain, at, op.to); });
}

EditOutcome impulse(EditContext& ctx, const InsertEdit::Impulse& op) {
    return on_insert(ctx, op.name, op.id, [&](json::Array& chain, std::size_t at) -> std::expected<void, RefusalDto> {
        json::Value& insert = chain[at];
        // The kind is checked before the path, so an insert that is not a convolver gets the kind
        // refusal even when the path is bad too.
        if (kind_of(insert) != "convolver") return std::unexpected(session_refusal("inserts.impulse_kind", {}));
        auto path = insert_rules::impulse_path(op.path);
        if (!path) return std::unexpected(refusal_of(std::move(path.error())));
        // Stores the path that impulse_path returned, not the text of the request.
        insert.as_object().set("path", json::Value(std::move(*path)));
        return {};
    });
}

EditOutcome slot(EditContext& ctx, const InsertEdit::Slot& op) {
    return on_insert(ctx, op.name, op.id,
                     [&](json::Array& chain, std::size_t at) { return apply_slot(chain[at], op.slot); });
}

// With append, the given inserts follow the existing chain; otherwise they replace it and the old
// chain is not read.
EditOutcome whole_chain(EditContext& ctx, const InsertEdit::Chain& op) {
    json::Array chain;
    // Set only when a track's chain is replaced. When appending, read_chain resets the legacy
    // fields itself, and the master chain has none.
    std::optional<std::size_t> track;
    if (op.append) {
        auto read = read_chain(ctx, op.name);
        if (!read) return refused(std::move(read.error()));
        chain = std::move(*read);
    } else if (op.name != kMaster) {
        auto index = find_unfrozen_track(ctx, op.name);
        if (!index) return refused(std::move(index.error()));
        track = *index;
    }
    // Marks where the given inserts begin, so that check_given_insert skips the ones already
    // stored. Appending two to a chain of three checks indexes 3 and 4; a replacement starts at 0.
    const std::size_t first_given = chain.size();
    chain.insert(chain.end(), op.inserts.begin(), op.inserts.end());
    if (auto r = insert_rules::check_chain(chain); !r) return refused(refusal_of(std::move(r.error())));
    for (std::size_t i = first_given; i < chain.size(); ++i)
        if (auto r = insert_rules::check_given_insert(chain[i]); !r) return refused(refusal_of(std::move(r.error())));
    // The given chain replaces the legacy inserts too, so they must not come back.
    if (track) reset_legacy_fields(track_at_mut(ctx, *track));
    if (auto w = write_chain(ctx, op.name, std::move(chain)); !w) return refused(std::move(w.error()));
    return EditOutcome::applied();
}

EditOutcome instrument(EditContext& ctx, const InsertEdit::Instrument& op) {
    auto index = find_unfrozen_track(ctx, op.name);
    if (!index) return refused(std::move(index.error()));
    json::Object& track = track_at_mut(ctx, *index).as_object();
    // The preset comes first because it empties the parameters: a request with a preset and one
    // parameter leaves just that parameter, whatever was set before.
    if (op.preset) {
        track.set("instrument_preset", json::Value(*op.preset));
        track.set("instrument_params", json::Value(json::Object{}));
    }
    for (const auto& [name, value] : op.params) {
        // Names are checked as the loop reaches them, so a preset or earlier parameters may
        // already be in the working document when this refuses.
        if (name.empty()) {
            json::Object params;
            params.push_unique("param", json::Value(""));
            return refused(session_refusal("session.instrument_param_invalid", std::move(params)));
        }
        json::Value* params = track.find("instrument_params");
        // The object is created only once there is a parameter to store; a value of another type
        // under this key is replaced.
        if (!params || !params->is_object()) params = &track.set("instrument_params", json::Value(json::Object{}));
        params->as_object().set(name, json::Value(value));
    }
    return EditOutcome::applied();
}

}  // namespace

EditOutcome apply_change(EditContext& ctx, const Change& change, NameKnown flag) {
    return on_insert(ctx, change.name, change.id,
                     [&](json::Array& chain, std::size_t at) -> std::expected<void, RefusalDto> {
                         json::Value& insert = chain[at];
                         // Copied into a string, since kind_of returns a view into the insert that
                         // set_params is about to change.
                         const std::string kind(kind_of(insert));
                         if (auto r = set_params(insert, kind, change.params, flag); !r) return r;
                         if (change.key_track)
                             if (auto r = set_key_track(ctx, change.name, insert, *change.key_track); !r) return r;
                         if (change.bypass) insert.as_object().set("bypass", json::Value(*change.bypass));
                         return {};
                     });
}

// Uses the shared id source; the overload below lets the caller supply the ids. Only adding an
// insert draws on them.
EditOutcome apply_insert_edit(const InsertEdit& edit, EditContext& ctx) {
    return apply_insert_edit(edit, ctx, insert_ids::next_value);
}

EditOutcome apply_insert_edit(const InsertEdit& edit, EditContext& ctx, const insert_rules::IdSource& ids) {
    return std::visit(
        [&](const auto& op) -> EditOutcome {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, InsertEdit::Add>) {
                return add(ctx, op, ids);
            } else if constexpr (std::is_same_v<T, InsertEdit::Remove>) {
                return remove(ctx, op);
            } else if constexpr (std::is_same_v<T, InsertEdit::Move>) {
                return move(ctx, op);
            } else if constexpr (std::is_same_v<T, Change>) {
                return apply_change(ctx, op, NameKnown::no);
            } else if constexpr (std::is_same_v<T, InsertEdit::Batch>) {
                // Each change reads and writes its chain anew, so later changes see the earlier
                // ones and may name other tracks. The first refusal ends the batch and becomes its
                // outcome; an empty batch counts as applied.
                for (const Change& change : op.edits)
                    if (EditOutcome o = apply_change(ctx, change, NameKnown::yes); !o.is_applied()) return o;
                return EditOutcome::applied();
            } else if constexpr (std::is_same_v<T, InsertEdit::Impulse>) {
                return impulse(ctx, op);
            } else if constexpr (std::is_same_v<T, InsertEdit::Slot>) {
                return slot(ctx, op);
            } else if constexpr (std::is_same_v<T, InsertEdit::Chain>) {
                return whole_chain(ctx, op);
            } else if constexpr (std::is_same_v<T, InsertEdit::Band>) {
                return apply_band_edit(ctx, op);
            } else if constexpr (std::is_same_v<T, InsertEdit::BandsAdd>) {
                return apply_bands_add(ctx, op);
            } else if constexpr (std::is_same_v<T, InsertEdit::BandsRemove>) {
                return apply_bands_remove(ctx, op);
            } else {
                // The last branch takes what is left, so a new kind of edit needs its own branch
                // above.
                return instrument(ctx, op);
            }
        },
        edit.value);
}

// Labels name the target but not the insert's id: adding an "eq" to Bass gives "add eq (Bass)",
// and removing band 2 there gives "bands remove 2 (Bass)".
std::string insert_edit_label(const InsertEdit& edit) {
    return std::visit(
        [](const auto& op) -> std::string {
            using T = std::decay_t<decltype(op)>;
            const auto target = [](const std::string& name) { return "(" + name + ")"; };
            if constexpr (std::is_same_v<T, InsertEdit::Add>) {
                return "add " + op.kind + " " + target(op.name);
            } else if constexpr (std::is_same_v<T, InsertEdit::Remove>) {
                return "remove " + target(op.name);
            } else if constexpr (std::is_same_v<T, InsertEdit::Move>) {
                return "move " + target(op.name);
            } else if constexpr (std::is_same_v<T, Change>) {
                return "configure " + target(op.name);
            } else if constexpr (std::is_same_v<T, InsertEdit::Batch>) {
                // A batch may span several targets, so its label gives the number of changes
                // instead of a name.
                return "batch of " + std::to_string(op.edits.size());
            } else if constexpr (std::is_same_v<T, InsertEdit::Impulse>) {
                return "impulse " + target(op.name);
            } else if constexpr (std::is_same_v<T, InsertEdit::Slot>) {
                return "slot " + op.slot + " " + target(op.name);
            } else if constexpr (std::is_same_v<T, InsertEdit::Chain>) {
                return "chain " + target(op.name);
            } else if constexpr (std::is_same_v<T, InsertEdit::Band>) {
                return "band " + std::to_string(op.band) + " " + target(op.name);
            } else if constexpr (std::is_same_v<T, InsertEdit::BandsAdd>) {
                return "bands add " + target(op.name);
            } else if constexpr (std::is_same_v<T, InsertEdit::BandsRemove>) {
                return "bands remove " + std::to_string(op.band) + " " + target(op.name);
            } else {
                // As in apply_insert_edit, this is the fallback; a new kind of edit that has a
                // name would be labelled as an instrument without a branch of its own.
                return "instrument " + target(op.name);
            }
        },
        edit.value);
}

}  // namespace plevik::inserts
