#include "application/plevik/mix/routing.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "application/plevik/core/document.hpp"
#include "application/plevik/mix/mix.hpp"

namespace plevik::mix {

namespace {

constexpr std::string_view kMissing = "<missing>";

EditOutcome refused(RefusalDto r) { return EditOutcome::refused(std::move(r)); }

RefusalDto refusal(std::string key, std::initializer_list<std::pair<std::string_view, json::Value>> params) {
    json::Object p;
    for (const auto& [k, v] : params) p.push_unique(std::string(k), v);
    return session_refusal(std::move(key), std::move(p));
}

std::string_view text_of(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m && m->is_string() ? std::string_view(m->as_string()) : std::string_view();
}

double send_level(double db) { return std::min(std::max(db, kSendMinDb), kSendMaxDb); }

EditOutcome after_route_check(const EditContext& ctx) {
    if (auto ok = check_routes(ctx); !ok) return refused(std::move(ok.error()));
    return EditOutcome::applied();
}

EditOutcome route_output(const MixEdit::Routing& e, EditContext& ctx) {
    auto index = find_track(ctx, e.name);
    if (!index) return refused(std::move(index.error()));
    const std::string output = e.output.value_or(std::string());
    if (!output.empty()) {
        if (auto ok = check_route_target(ctx, output, e.name); !ok) return refused(std::move(ok.error()));
    }
    set_or_remove_key(track_at_mut(ctx, *index).as_object(), "output", json::Value(output));
    return after_route_check(ctx);
}

EditOutcome send_add(const MixEdit::Routing& e, EditContext& ctx) {
    if (!e.target || e.target->empty()) return refused(refusal("routing.not_a_bus", {{"track", kMissing}}));
    auto index = find_track(ctx, e.name);
    if (!index) return refused(std::move(index.error()));
    json::Array sends = track_sends(ctx, *index);
    if (sends.size() >= kMaxSends)
        return refused(refusal("routing.too_many_sends",
                               {{"track", json::Value(e.name)}, {"max", json::Value(static_cast<std::uint64_t>(kMaxSends))}}));
    if (auto ok = check_route_target(ctx, *e.target, e.name); !ok) return refused(std::move(ok.error()));
    if (send_exists(sends, *e.target))
        return refused(refusal("routing.send_exists", {{"track", json::Value(e.name)}, {"target", json::Value(*e.target)}}));
    json::Object send;
    send.push_unique("target", json::Value(*e.target));
    send.push_unique("level_db", json::Value(send_level(e.level_db.value_or(0.0))));
    send.push_unique("pre_fader", json::Value(e.pre_fader.value_or(false)));
    sends.push_back(json::Value(std::move(send)));
    track_at_mut(ctx, *index).as_object().set("sends", json::Value(std::move(sends)));
    return after_route_check(ctx);
}

// "send_remove" and "send_configure": neither adds a route, so no cycle check.
EditOutcome send_change(const MixEdit::Routing& e, EditContext& ctx, bool remove) {
    if (!e.index)
        return refused(refusal("routing.send_unknown", {{"track", json::Value(e.name)}, {"index", kMissing}}));
    auto index = find_track(ctx, e.name);
    if (!index) return refused(std::move(index.error()));
    json::Array sends = track_sends(ctx, *index);
    const std::int64_t at = *e.index;
    if (at < 0 || static_cast<std::uint64_t>(at) >= sends.size())
        return refused(refusal("routing.send_unknown", {{"track", json::Value(e.name)}, {"index", json::Value(at)}}));
    const auto pos = static_cast<std::size_t>(at);
    if (remove) {
        sends.erase(sends.begin() + static_cast<std::ptrdiff_t>(pos));
    } else {
        json::Value& send = sends[pos];
        if (!send.is_object())
            return refused(broken_session_refusal("send " + std::to_string(at) + " of track " + e.name +
                                                  " is not an object"));
        if (e.level_db) send.as_object().set("level_db", json::Value(send_level(*e.level_db)));
        if (e.pre_fader) send.as_object().set("pre_fader", json::Value(*e.pre_fader));
    }
    set_or_remove_key(track_at_mut(ctx, *index).as_object(), "sends", json::Value(std::move(sends)));
    return EditOutcome::applied();
}

constexpr std::size_t kNoTrack = static_cast<std::size_t>(-1);
// How far ahead the table lookups prefetch their slots.
constexpr std::size_t kLookAhead = 16;

// Texts copied out of the document in one pass, each with its hash, so that
// the search never goes back to the document's scattered objects.
class Names {
public:
    void reserve(std::size_t entries, std::size_t chars) {
        entries_.reserve(entries);
        chars_.reserve(chars);
    }
    std::size_t add(std::string_view text) {
        entries_.push_back(Entry{chars_.size(), text.size(), std::hash<std::string_view>{}(text)});
        chars_.append(text);
        return entries_.size() - 1;
    }
    std::size_t size() const { return entries_.size(); }
    std::string_view text(std::size_t k) const { return std::string_view(chars_).substr(entries_[k].at, entries_[k].size); }
    std::size_t hash(std::size_t k) const { return entries_[k].hash; }

private:
    struct Entry {
        std::size_t at;
        std::size_t size;
        std::size_t hash;
    };
    std::string chars_;
    std::vector<Entry> entries_;
};

// What the search needs of the tracks: each track's name (the empty text
// when it has none) and its routes in the order they are followed, its
// output when that is a non-empty string, then each send's target (the
// empty text when missing or not a string).
struct RouteTable {
    Names own;                  // entry i: track i's name
    std::vector<bool> named;    // whether track i's name is a string
    Names routes;               // every route's target, track by track
    std::vector<std::size_t> first;  // routes of track i: first[i] .. first[i + 1]
};

RouteTable collect_routes(const json::Array& tracks) {
    RouteTable r;
    r.own.reserve(tracks.size(), 8 * tracks.size());
    r.routes.reserve(tracks.size(), 8 * tracks.size());
    r.named.reserve(tracks.size());
    r.first.reserve(tracks.size() + 1);
    for (const json::Value& track : tracks) {
        const json::Value* n = track.get("name");
        r.named.push_back(n && n->is_string());
        r.own.add(r.named.back() ? std::string_view(n->as_string()) : std::string_view());
        r.first.push_back(r.routes.size());
        if (const std::string_view output = text_of(track, "output"); !output.empty()) r.routes.add(output);
        if (const json::Value* sends = track.get("sends"); sends && sends->is_array())
            for (const json::Value& send : sends->as_array()) r.routes.add(text_of(send, "target"));
    }
    r.first.push_back(r.routes.size());
    return r;
}

// The first track bearing each name, as find_track finds it: an open
// addressing table of small slots (part of the name's hash and the track).
// Names are added and looked up in batches whose slots are prefetched a few
// steps ahead, so that a large table costs about as much per name as a small one.
class NameIndex {
public:
    explicit NameIndex(const RouteTable& table) : table_(table) {
        const std::size_t n = table.own.size();
        std::size_t capacity = 16;
        while (capacity < 2 * n) capacity <<= 1;
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kLookAhead < n) prefetch(table.own.hash(i + kLookAhead));
            if (table.named[i]) insert(i);
        }
    }

    // For each entry of names, the first track bearing it, or kNoTrack.
    std::vector<std::size_t> find_all(const Names& names) const {
        std::vector<std::size_t> found(names.size());
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (k + kLookAhead < names.size()) prefetch(names.hash(k + kLookAhead));
            found[k] = find(names.text(k), names.hash(k));
        }
        return found;
    }

private:
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t track = 0;  // index + 1; 0 is empty
    };

    static std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
    void prefetch(std::size_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }

    bool holds(const Slot& slot, std::string_view name, std::size_t hash) const {
        return slot.tag == tag_of(hash) && table_.own.text(slot.track - 1) == name;
    }

    std::size_t find(std::string_view name, std::size_t hash) const {
        for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
            if (slots_[s].track == 0) return kNoTrack;
            if (holds(slots_[s], name, hash)) return slots_[s].track - 1;
        }
    }

    // A later track of the same name is not added: the first one answers.
    void insert(std::size_t track) {
        const std::string_view name = table_.own.text(track);
        const std::size_t hash = table_.own.hash(track);
        for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
            if (slots_[s].track == 0) {
                slots_[s] = Slot{tag_of(hash), static_cast<std::uint32_t>(track + 1)};
                return;
            }
            if (holds(slots_[s], name, hash)) return;
        }
    }

    const RouteTable& table_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

// One track on the search path and the position of the next route it follows.
struct Frame {
    std::size_t track;
    std::size_t next;
};

}  // namespace

EditOutcome apply_routing(const MixEdit::Routing& edit, EditContext& ctx) {
    if (edit.action == "output") return route_output(edit, ctx);
    if (edit.action == "send_add") return send_add(edit, ctx);
    if (edit.action == "send_remove") return send_change(edit, ctx, true);
    if (edit.action == "send_configure") return send_change(edit, ctx, false);
    return refused(unknown_action_refusal(edit.action));
}

std::expected<void, RefusalDto> check_route_target(const EditContext& ctx, std::string_view target,
                                                   std::string_view source) {
    auto index = find_track(ctx, target);
    if (!index) return std::unexpected(std::move(index.error()));
    if (text_of(track_at(ctx, *index), "kind") != "bus")
        return std::unexpected(refusal("routing.not_a_bus", {{"track", json::Value(target)}}));
    if (target == source) return std::unexpected(refusal("routing.self", {{"track", json::Value(target)}}));
    return {};
}

std::expected<void, RefusalDto> check_routes(const EditContext& ctx) {
    static const json::Array kNone;
    const json::Value* t = ctx.document.get("tracks");
    const json::Array& tracks = t && t->is_array() ? t->as_array() : kNone;

    const RouteTable table = collect_routes(tracks);
    const NameIndex index(table);
    const std::vector<std::size_t> start_tracks = index.find_all(table.own);
    const std::vector<std::size_t> route_tracks = index.find_all(table.routes);

    // A name's mark sits on the first track bearing it; a name that no track
    // bears is refused on its first visit, so it never needs one.
    enum Mark : std::uint8_t { unvisited, in_progress, finished };
    std::vector<std::uint8_t> marks(tracks.size(), unvisited);
    std::vector<Frame> path;

    auto enter = [&](std::string_view name, std::size_t found) -> std::expected<void, RefusalDto> {
        if (found == kNoTrack) return std::unexpected(find_track(ctx, name).error());
        if (marks[found] == finished) return {};
        if (marks[found] == in_progress)
            return std::unexpected(refusal("routing.cycle", {{"track", json::Value(name)}}));
        marks[found] = in_progress;
        path.push_back(Frame{found, table.first[found]});
        return {};
    };

    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (auto ok = enter(table.own.text(i), start_tracks[i]); !ok) return ok;
        while (!path.empty()) {
            Frame& top = path.back();
            if (top.next == table.first[top.track + 1]) {
                marks[top.track] = finished;
                path.pop_back();
                continue;
            }
            const std::size_t route = top.next++;
            if (auto ok = enter(table.routes.text(route), route_tracks[route]); !ok) return ok;
        }
    }
    return {};
}

json::Array track_sends(const EditContext& ctx, std::size_t track) {
    const json::Value* s = track_at(ctx, track).get("sends");
    return s && s->is_array() ? s->as_array() : json::Array{};
}

bool send_exists(const json::Array& sends, std::string_view target) {
    return std::any_of(sends.begin(), sends.end(),
                       [&](const json::Value& s) { return text_of(s, "target") == target; });
}

}  // namespace plevik::mix
