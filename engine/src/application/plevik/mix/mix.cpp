/*
 * Sends a mix edit to the routing, automation or tempo code according to the alternative it holds,
 * and returns that code's outcome. It also supplies two helpers: one keeps empty values out of
 * stored objects, the other builds the refusal for an unknown action.
 */
#include "application/plevik/mix/mix.hpp"

#include <type_traits>
#include <variant>

#include "application/plevik/mix/automation.hpp"
#include "application/plevik/mix/routing.hpp"
#include "application/plevik/mix/tempo.hpp"

namespace plevik::mix {

namespace {

std::expected<EditOutcome, std::string> apply_tempo(const MixEdit::Tempo& edit, EditContext& ctx) {
    return apply_tempo_op(edit, ctx);
}

// Null, false, "" and [] count as empty; 0 and {} do not and are stored.
bool removes(const json::Value& v) {
    return v.is_null() || (v.is_bool() && !v.as_bool()) || (v.is_string() && v.as_string().empty()) ||
           (v.is_array() && v.as_array().empty());
}

}  // namespace

std::expected<EditOutcome, std::string> apply_mix_edit(const MixEdit& edit, EditContext& ctx) {
    return std::visit(
        [&](const auto& op) -> std::expected<EditOutcome, std::string> {
            using T = std::decay_t<decltype(op)>;
            // The final branch takes whatever is left, so a new alternative needs its own branch
            // before it.
            if constexpr (std::is_same_v<T, MixEdit::Routing>)
                return apply_routing(op, ctx);
            else if constexpr (std::is_same_v<T, MixEdit::Automation>)
                return apply_automation(op, ctx);
            else
                return apply_tempo(op, ctx);
        },
        edit.value);
}

void set_or_remove_key(json::Object& object, std::string_view key, json::Value value) {
    if (removes(value))
        object.remove(key);
    else
        object.set(std::string(key), std::move(value));
}

RefusalDto unknown_action_refusal(std::string_view action) {
    json::Object params;
    params.push_unique("action", json::Value(action));
    return session_refusal("edit.unknown_action", std::move(params));
}

}  // namespace plevik::mix
