/*
 * Applies one tempo or signature action to a song's document and can then carry the audio along
 * with it. The edit works on copies of the two change lists and of the values at bar 1, checks the
 * complete result, and writes only after the last check, so an action it refuses leaves the
 * document as it was. Bar 1 lives in the document's own bpm, bpm_ramp and time_signature keys; the
 * lists hold later bars only. The old tempo map has to be read before the edit, because the
 * retempo needs it once the document has changed.
 */
#include "application/plevik/mix/tempo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "application/plevik/core/document.hpp"
#include "application/plevik/mix/mix.hpp"
#include "application/plevik/warp/retempo.hpp"

namespace plevik::mix {

namespace {

constexpr std::string_view kMissing = "<missing>";
// Both limits are themselves allowed. The set_tempo branch spells out the same two numbers, so a
// change here has to be made there too.
constexpr double kMinBpm = 20.0;
constexpr double kMaxBpm = 400.0;

EditOutcome refused(std::string key, std::string_view param, json::Value value) {
    json::Object params;
    params.push_unique(std::string(param), std::move(value));
    return EditOutcome::refused(session_refusal(std::move(key), std::move(params)));
}

// Returns a copy, so the caller can erase and sort freely while the document still holds the old
// list.
json::Array array_copy(const json::Value& doc, std::string_view key) {
    const json::Value* v = doc.get(key);
    return v && v->is_array() ? v->as_array() : json::Array{};
}

double number_or(const json::Value& object, std::string_view key, double fallback) {
    const json::Value* v = object.get(key);
    return v && v->is_number() ? v->number().as_double() : fallback;
}

// An integer member as a signed value (saturating); fallback when missing or not an integer.
std::int64_t integer_or(const json::Value& object, std::string_view key, std::int64_t fallback) {
    const json::Value* v = object.get(key);
    if (!v || !v->is_integer()) return fallback;
    if (v->is_i64()) return v->number().i;
    return v->number().u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v->number().u);
}

// Whether the change's bar is the JSON integer n.
bool is_integer_bar(const json::Value& change, std::int64_t n) {
    const json::Value* v = change.get("bar");
    if (!v) return false;
    if (v->is_i64()) return v->number().i == n;
    // Compared in unsigned form, so a stored value above the signed range is never wrapped into a
    // match, and a negative n matches no unsigned value.
    return v->is_u64() && n >= 0 && v->number().u == static_cast<std::uint64_t>(n);
}

// A whole bar as an integer, saturating; -1 when it has a fractional part.
std::int64_t whole_bar(double bar) {
    // NaN differs from itself, so it also leaves here as -1; an infinity passes and saturates
    // below.
    if (std::trunc(bar) != bar) return -1;
    // As a double this literal is 2^63, one more than the largest int64, so the cast below is
    // reached only by values that fit.
    if (bar >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (bar <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(bar);
}

std::int64_t truncated_bar(double bar) {
    if (std::isnan(bar)) return 0;
    return whole_bar(std::trunc(bar));
}

bool signature_ok(std::int64_t numerator, std::int64_t denominator) {
    return numerator >= 1 && numerator <= 16 &&
           (denominator == 2 || denominator == 4 || denominator == 8 || denominator == 16);
}

std::string signature_text(std::int64_t numerator, std::int64_t denominator) {
    return std::to_string(numerator) + "/" + std::to_string(denominator);
}

// NaN fails both comparisons and so counts as out of range.
bool bpm_ok(double bpm) { return bpm >= kMinBpm && bpm <= kMaxBpm; }

// Strictly increasing, the first above 1.
template <class Key>
bool ordered(const json::Array& changes, Key key) {
    // Starting at 1 keeps bar 1 out of the lists, as its values have their own keys.
    double last = 1.0;
    for (const json::Value& c : changes) {
        const double bar = key(c);
        // Written as a negation so that NaN is refused too. Bars 3, 3 fail as a duplicate, and a
        // change without a numeric bar fails because the callers read it as 0.
        if (!(bar > last)) return false;
        last = bar;
    }
    return true;
}

}  // namespace

EditOutcome apply_tempo_edit(EditContext& ctx, std::string_view action, std::optional<double> bar,
                             std::optional<double> bpm, bool ramp, std::optional<std::int64_t> numerator,
                             std::int64_t denominator) {
    const json::Value& doc = ctx.document;
    json::Array tempos = array_copy(doc, "tempo_changes");
    json::Array signatures = array_copy(doc, "signature_changes");
    double base_bpm = session_bpm(doc);
    const json::Value* stored_ramp = doc.get("bpm_ramp");
    bool base_ramp = stored_ramp && stored_ramp->is_bool() && stored_ramp->as_bool();
    const json::Value* stored_signature = doc.get("time_signature");
    std::string base_signature =
        stored_signature && stored_signature->is_string() ? stored_signature->as_string() : std::string("4/4");

    auto tempo_bar = [](const json::Value& c) { return number_or(c, "bar", 0.0); };
    auto signature_bar = [](const json::Value& c) { return integer_or(c, "bar", 0); };

    // Needs no bar, so it comes before the bar checks. The bpm and time signature of bar 1 stay;
    // only the later changes and the ramp go.
    if (action == "clear") {
        tempos.clear();
        signatures.clear();
        base_ramp = false;
    } else if (!bar) {
        // Tested before the action's name, so an unknown action without a bar is refused for the
        // bar.
        return refused("tempo.bar", "bar", json::Value(kMissing));
    } else if (*bar > kLastBar) {
        return EditOutcome::refused(range_refusal("bar", 1.0, kLastBar));
    } else if (action == "set_tempo") {
        if (!bpm) return refused("session.bpm_out_of_range", "bpm", json::Value(kMissing));
        // Checked ahead of the bar and the order rule, so a bad bpm is the refusal reported when
        // several things are wrong.
        if (!(*bpm >= 20.0 && *bpm <= 400.0)) return refused("session.bpm_out_of_range", "bpm", json::Value(*bpm));
        if (*bar < 1.0) return refused("tempo.bar", "bar", json::Value(*bar));
        if (*bar == 1.0) {
            base_bpm = *bpm;
            base_ramp = ramp;
        } else {
            // A change already at this bar is replaced: left in place, it would be a duplicate and
            // fail the order check. Tempo bars may be fractional, such as 2.5.
            std::erase_if(tempos, [&](const json::Value& c) { return tempo_bar(c) == *bar; });
            json::Object change;
            change.push_unique("bar", json::Value(*bar));
            change.push_unique("bpm", json::Value(*bpm));
            change.push_unique("ramp", json::Value(ramp));
            tempos.push_back(json::Value(std::move(change)));
            // Bars 5 and 9 with a new 7 become 5, 7, 9. The whole list is sorted, so stored
            // changes that were out of order are put right here, whereas remove_tempo leaves them
            // to be refused.
            std::stable_sort(tempos.begin(), tempos.end(),
                             [&](const json::Value& a, const json::Value& b) { return tempo_bar(a) < tempo_bar(b); });
        }
    } else if (action == "remove_tempo") {
        if (std::erase_if(tempos, [&](const json::Value& c) { return tempo_bar(c) == *bar; }) == 0)
            return refused("tempo.unknown", "bar", json::Value(*bar));
    } else if (action == "set_signature") {
        if (!numerator)
            return refused("session.time_signature_invalid", "signature",
                           json::Value("?/" + std::to_string(denominator)));
        const std::int64_t n = whole_bar(*bar);
        // A fractional bar arrives here as -1: 2.5 is refused, and the refusal carries -1.
        if (n < 1) return refused("tempo.bar", "bar", json::Value(n));
        if (n == 1) {
            const std::string text = signature_text(*numerator, denominator);
            // Checked here because the final loop covers only the list, not the signature of bar
            // 1.
            if (!signature_ok(*numerator, denominator))
                return refused("session.time_signature_invalid", "signature", json::Value(text));
            base_signature = text;
        } else {
            std::erase_if(signatures, [&](const json::Value& c) { return is_integer_bar(c, n); });
            json::Object change;
            change.push_unique("bar", json::Value(n));
            change.push_unique("numerator", json::Value(*numerator));
            change.push_unique("denominator", json::Value(denominator));
            signatures.push_back(json::Value(std::move(change)));
            std::stable_sort(signatures.begin(), signatures.end(), [&](const json::Value& a, const json::Value& b) {
                return signature_bar(a) < signature_bar(b);
            });
        }
    } else if (action == "remove_signature") {
        // Unlike set_signature, a fractional bar is cut down: 4.7 removes the change at bar 4.
        const std::int64_t n = truncated_bar(*bar);
        if (std::erase_if(signatures, [&](const json::Value& c) { return is_integer_bar(c, n); }) == 0)
            return refused("tempo.unknown", "bar", json::Value(n));
    } else {
        return EditOutcome::refused(unknown_action_refusal(action));
    }

    // The checks from here on cover stored entries as well, so an edit can be refused for a bad
    // change it did not touch.
    if (!ordered(tempos, tempo_bar) ||
        !ordered(signatures, [&](const json::Value& c) { return number_or(c, "bar", 0.0); }))
        return EditOutcome::refused(session_refusal("tempo.order", {}));
    if (!bpm_ok(base_bpm)) return refused("session.bpm_out_of_range", "bpm", json::Value(base_bpm));
    for (const json::Value& c : tempos)
        if (const double b = number_or(c, "bpm", 0.0); !bpm_ok(b))
            return refused("session.bpm_out_of_range", "bpm", json::Value(b));
    for (const json::Value& c : signatures) {
        // A missing numerator reads as 0 and is refused, while a missing denominator reads as 4,
        // so a lone numerator 3 passes as 3/4.
        const std::int64_t num = integer_or(c, "numerator", 0);
        const std::int64_t den = integer_or(c, "denominator", 4);
        if (!signature_ok(num, den))
            return refused("session.time_signature_invalid", "signature", json::Value(signature_text(num, den)));
    }

    json::Object& out = ctx.document.as_object();
    if (base_bpm != session_bpm(ctx.document)) out.set("bpm", json::Value(base_bpm));
    // Also written when the key is missing or not a string, so such a document gains "4/4" from an
    // edit that leaves bar 1 alone.
    if (const json::Value* s = out.find("time_signature"); !s || !s->is_string() || s->as_string() != base_signature)
        out.set("time_signature", json::Value(base_signature));
    // A false ramp or an empty list removes its key, which is how "clear" takes all three out of
    // the document.
    set_or_remove_key(out, "bpm_ramp", json::Value(base_ramp));
    set_or_remove_key(out, "tempo_changes", json::Value(std::move(tempos)));
    set_or_remove_key(out, "signature_changes", json::Value(std::move(signatures)));
    return EditOutcome::applied();
}

EditOutcome apply_tempo_op(const MixEdit::Tempo& edit, EditContext& ctx) {
    auto old_map = session_tempo_map(ctx.document);
    if (!old_map) return EditOutcome::refused(broken_session_refusal(old_map.error()));
    EditOutcome edited =
        apply_tempo_edit(ctx, edit.action, edit.bar, edit.bpm, edit.ramp, edit.numerator, edit.denominator);
    if (!edited.is_applied() || !edit.audio_follows) return edited;
    // Runs on the edited document; its outcome replaces that of the edit.
    return retempo::apply_retempo(ctx, *old_map);
}

}  // namespace plevik::mix
