/*
 * Switches an insert between its two settings slots, copies one slot over the other and sets the
 * key track of the slot in use, editing the insert's JSON in place. One test decides which slot is
 * addressed, and both parameter access and the key track go through it, so an edit made after a
 * switch lands in the slot switched to. Refusals are returned before the insert is changed.
 */
#include "application/plevik/inserts/slots.hpp"

#include <cstdint>
#include <utility>

namespace plevik::inserts {

namespace {

bool b_addressed(const json::Value& insert) {
    const json::Value* active = insert.get("active_slot");
    const json::Value* b = insert.get("slot_b");
    return active && active->is_string() && active->as_string() == "b" && b && b->is_object();
}

json::Value& addressed_slot(json::Value& insert) { return b_addressed(insert) ? *insert.get("slot_b") : insert; }

// Snapshots and copies both walk this list, so a new setting that is to differ between the slots
// has to be added here.
constexpr std::string_view kSlotKeys[] = {"params", "key_track", "key_track_id"};

// A missing key comes back as null, so a copy also overwrites what the source slot lacks instead
// of leaving the old value.
json::Value copy_or_null(const json::Value& from, std::string_view key) {
    const json::Value* v = from.get(key);
    return v ? *v : json::Value();
}

json::Value slot_a_snapshot(const json::Value& insert) {
    json::Object o;
    for (std::string_view key : kSlotKeys) o.push_unique(std::string(key), copy_or_null(insert, key));
    return json::Value(std::move(o));
}

}  // namespace

json::Array& active_params(json::Value& insert) {
    json::Object& slot = addressed_slot(insert).as_object();
    json::Value* params = slot.find("params");
    if (!params || !params->is_array()) params = &slot.set("params", json::Value(json::Array{}));
    return params->as_array();
}

std::expected<void, RefusalDto> apply_slot(json::Value& insert, std::string_view slot) {
    json::Object& o = insert.as_object();
    if (slot == "a") {
        o.set("active_slot", json::Value("a"));
    } else if (slot == "b") {
        const json::Value* b = o.find("slot_b");
        // The first switch to B starts from A's settings; an existing slot B is kept.
        if (!b || !b->is_object()) o.set("slot_b", slot_a_snapshot(insert));
        o.set("active_slot", json::Value("b"));
    } else if (slot == "copy") {
        if (b_addressed(insert)) {
            // Taken by value, because the loop below changes the object that holds slot_b.
            const json::Value b = *o.find("slot_b");
            for (std::string_view key : kSlotKeys) o.set(std::string(key), copy_or_null(b, key));
        } else {
            // With "b" active but no slot B object, A is the source, and this copy makes B the
            // addressed slot.
            o.set("slot_b", slot_a_snapshot(insert));
        }
    } else {
        json::Object params;
        params.push_unique("action", json::Value(slot));
        return std::unexpected(session_refusal("edit.unknown_action", std::move(params)));
    }
    return {};
}

std::expected<void, RefusalDto> set_key_track(const EditContext& ctx, std::string_view host, json::Value& insert,
                                              std::string_view key) {
    // 0 means both "no key track" and "not found yet", which is why positions count from 1: "K" in
    // the tracks A, K, K gives 2.
    std::uint64_t id = 0;
    if (!key.empty()) {
        if (key == host) {
            json::Object params;
            params.push_unique("track", json::Value(host));
            return std::unexpected(session_refusal("inserts.key_is_host", std::move(params)));
        }
        const json::Value* tracks = ctx.document.get("tracks");
        if (tracks && tracks->is_array()) {
            const json::Array& all = tracks->as_array();
            for (std::size_t i = 0; i < all.size() && id == 0; ++i) {
                const json::Value* n = all[i].get("name");
                if (n && n->is_string() && n->as_string() == key) id = i + 1;
            }
        }
        if (id == 0) {
            json::Object params;
            params.push_unique("track", json::Value(key));
            return std::unexpected(session_refusal("inserts.key_unknown", std::move(params)));
        }
    }
    json::Object& slot = addressed_slot(insert).as_object();
    slot.set("key_track", json::Value(key));
    slot.set("key_track_id", json::Value(id));
    return {};
}

}  // namespace plevik::inserts
