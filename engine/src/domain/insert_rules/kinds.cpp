/*
 * Builds inserts as JSON objects and checks inserts that already exist. new_insert makes a
 * complete object from a kind and a path, taking its parameters from the tables in params.
 * check_chain only reads and covers the chain as a whole, while check_given_insert looks inside
 * one insert and may rewrite its parameter values in place. The two do not replace each other: an
 * unknown kind is refused by check_chain but passes check_given_insert.
 */
#include "domain/insert_rules/kinds.hpp"

#include <algorithm>

#include "domain/insert_rules/impulse.hpp"
#include "domain/insert_rules/params.hpp"

namespace insert_rules {

namespace {

// The result points into the insert's own string, so it must not outlive that value or a change to
// it. A missing member and one that is not a string both read as empty text.
std::string_view text_of(const json::Value& insert, std::string_view key) {
    const json::Value* v = insert.get(key);
    return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// Brings the numeric values of a list into the kind's rules.
std::expected<void, Refusal> check_given_params(json::Value* list, std::string_view kind) {
    if (!list || !list->is_array()) return {};
    for (json::Value& e : list->as_array()) {
        json::Value* value = e.get("value");
        if (!value || !value->is_number()) continue;
        const double v = value->number().as_double();
        // VST3 values are only tested, not written back, because check_param_value returns an
        // accepted one unchanged. No name is needed for that, hence the empty text.
        if (kind == "vst3") {
            if (auto r = check_param_value(kind, "", v, NameKnown::no); !r) return std::unexpected(std::move(r.error()));
            continue;
        }
        const json::Value* name = e.get("param");
        // find_spec wants the exact table name, so an entry with a legacy EQ name such as "hp_hz"
        // is passed over here and keeps its value.
        if (!name || !name->is_string() || !find_spec(kind, name->as_string())) continue;
        // The name is known by now, so only a value that is not finite can still be refused.
        // Entries changed before such a refusal keep their new values.
        auto r = check_param_value(kind, name->as_string(), v, NameKnown::no);
        if (!r) return std::unexpected(std::move(r.error()));
        *value = json::Value(*r);
    }
    return {};
}

}  // namespace

bool is_insert_kind(std::string_view kind) { return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end(); }

std::string insert_id(std::string_view kind, std::uint32_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id(kind);
    id += '-';
    // Takes four bits at a time from the top, which keeps leading zeros: kind "eq" with value 42
    // gives "eq-0000002a".
    for (int shift = 28; shift >= 0; shift -= 4) id += kHex[(value >> shift) & 0xF];
    return id;
}

std::expected<json::Value, Refusal> new_insert(std::string_view kind, std::string_view path, const IdSource& ids) {
    if (!is_insert_kind(kind)) {
        json::Object params;
        params.push_unique("kind", json::Value(kind));
        return std::unexpected(refusal("inserts.unknown_kind", std::move(params)));
    }
    if (kind == "vst3" && path.empty()) return std::unexpected(refusal("inserts.path_required"));
    std::string stored(path);
    if (kind == "convolver") {
        // Only a convolver's path is trimmed, defaulted and checked; the other kinds store the
        // text as given.
        auto p = impulse_path(path);
        if (!p) return std::unexpected(std::move(p.error()));
        stored = std::move(*p);
    }
    json::Object o;
    o.reserve(9);
    // ids is called after the last possible refusal, so a refused insert uses up no value.
    o.push_unique("id", json::Value(insert_id(kind, ids())));
    o.push_unique("kind", json::Value(kind));
    o.push_unique("path", json::Value(std::move(stored)));
    o.push_unique("bypass", json::Value(false));
    o.push_unique("params", json::Value(default_params(kind)));
    o.push_unique("key_track", json::Value(""));
    o.push_unique("key_track_id", json::Value(0));
    o.push_unique("slot_b", json::Value());
    o.push_unique("active_slot", json::Value("a"));
    return json::Value(std::move(o));
}

std::vector<std::string> insert_ids(std::span<const json::Value> inserts) {
    std::vector<std::string> ids;
    ids.reserve(inserts.size());
    for (const json::Value& i : inserts) ids.emplace_back(text_of(i, "id"));
    return ids;
}

std::expected<void, Refusal> check_chain(std::span<const json::Value> inserts) {
    if (inserts.size() > kMaxInserts) {
        json::Object params;
        params.push_unique("count", json::Value(kMaxInserts));
        return std::unexpected(refusal("inserts.too_many", std::move(params)));
    }
    // Compares each pair once, at most 28 pairs for 8 inserts. Missing ids read as empty text, so
    // two inserts without an id count as duplicates.
    for (std::size_t i = 1; i < inserts.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (text_of(inserts[i], "id") == text_of(inserts[j], "id"))
                return std::unexpected(refusal("inserts.duplicate_id"));
    for (const json::Value& insert : inserts) {
        const std::string_view kind = text_of(insert, "kind");
        if (!is_insert_kind(kind)) {
            json::Object params;
            params.push_unique("kind", json::Value(kind));
            return std::unexpected(refusal("inserts.unknown_kind", std::move(params)));
        }
        if (kind == "vst3") {
            const json::Value* p = insert.get("path");
            if (!p || !p->is_string() || p->as_string().empty()) return std::unexpected(refusal("inserts.path_required"));
        }
    }
    return {};
}

std::expected<void, Refusal> check_given_insert(json::Value& insert) {
    if (!insert.is_object()) return {};
    // A copy rather than a view, so the kind does not depend on the insert's storage while its
    // parameters are being rewritten.
    const std::string kind(text_of(insert, "kind"));
    if (kind == "convolver") {
        const std::string_view path = text_of(insert, "path");
        if (!path.starts_with(kBuiltinPrefix))
            if (auto r = check_impulse_file(path); !r) return r;
    }
    if (auto r = check_given_params(insert.get("params"), kind); !r) return r;
    json::Value* slot_b = insert.get("slot_b");
    // The second slot has its own parameter list but follows the same kind. Without a slot_b, the
    // null list passed on is accepted.
    return check_given_params(slot_b ? slot_b->get("params") : nullptr, kind);
}

}  // namespace insert_rules
