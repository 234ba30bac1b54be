/*
 * Moves one root track or one whole folder to a place before or after another track. The request
 * is checked first, then the flat list is grouped into units, and the chosen unit is taken out,
 * reinserted and the list flattened again. Working on units is what keeps a folder together and in
 * its inner order. The first failed check decides the error, so the sequence of the checks is part
 * of the behaviour.
 */
#include "domain/track_order.hpp"

#include <algorithm>
#include <unordered_set>

namespace track_order {

namespace {

// A root track, or a run of consecutive members of one folder.
struct Unit {
    // Empty for a root track, which forms a unit with a single id.
    std::string folder;
    std::vector<std::string> ids;

    bool holds(std::string_view id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
};

}  // namespace

std::string_view error_text(TrackOrderError error) {
    switch (error) {
        case TrackOrderError::empty_order: return "the track order cannot be empty";
        case TrackOrderError::duplicate_ids: return "the track order contains duplicate names";
        case TrackOrderError::empty_block: return "a track block must contain at least one track";
        case TrackOrderError::repeated_member: return "a track block cannot contain the same track twice";
        case TrackOrderError::unknown_member: return "a track block contains a track that is not in the session";
        case TrackOrderError::mixed_block: return "a block must be one root track or all members of one folder";
        case TrackOrderError::partial_folder: return "a folder block must contain every member of the folder";
        case TrackOrderError::split_folder: return "every folder must occupy one contiguous block";
        case TrackOrderError::missing_boundary: return "exactly one of before_id or after_id is required";
        case TrackOrderError::two_boundaries: return "before_id and after_id are mutually exclusive";
        case TrackOrderError::unknown_boundary: return "the boundary track is not in the session";
    }
    // Reached only by a value that matches no enumerator, so that the function still returns a
    // text.
    return "the track order cannot be empty";
}

std::expected<MoveResult, TrackOrderError> move_block(std::span<const OrderEntry> entries, const MoveRequest& request) {
    using enum TrackOrderError;
    if (entries.empty()) return std::unexpected(empty_order);

    std::vector<std::string> old_order;
    old_order.reserve(entries.size());
    // Holds views into the ids of the entries, which stay in place during the call, and not into
    // old_order, which may be moved into the result.
    std::unordered_set<std::string_view> known;
    for (const OrderEntry& e : entries) {
        if (!known.insert(e.id).second) return std::unexpected(duplicate_ids);
        old_order.push_back(e.id);
    }

    const std::vector<std::string>& block = request.member_ids;
    if (block.empty()) return std::unexpected(empty_block);
    std::unordered_set<std::string_view> in_block;
    // Repeats are looked for in the whole block before membership is, so an unknown id given twice
    // is reported as repeated.
    for (const std::string& id : block)
        if (!in_block.insert(id).second) return std::unexpected(repeated_member);
    for (const std::string& id : block)
        if (!known.contains(id)) return std::unexpected(unknown_member);

    if (!request.before_id && !request.after_id) return std::unexpected(missing_boundary);
    if (request.before_id && request.after_id) return std::unexpected(two_boundaries);
    const bool before = request.before_id.has_value();
    // A reference into the request. Exactly one of the two is set at this point, so the
    // dereference is valid.
    const std::string& boundary = before ? *request.before_id : *request.after_id;
    if (!known.contains(boundary)) return std::unexpected(unknown_boundary);

    std::vector<Unit> units;
    std::unordered_set<std::string_view> started;
    // A, F1 and F2 in D, then B become the units [A], [F1, F2] and [B]. Each root track gets its
    // own unit and so ends a folder's run.
    for (const OrderEntry& e : entries) {
        if (e.folder.empty()) {
            units.push_back({"", {e.id}});
        } else if (!units.empty() && units.back().folder == e.folder) {
            units.back().ids.push_back(e.id);
        } else {
            // The folder is not the one of the previous unit. If it was started before, something
            // stood in between, as in F1:D, A, F2:D.
            if (!started.insert(e.folder).second) return std::unexpected(split_folder);
            units.push_back({e.folder, {e.id}});
        }
    }

    // The folders of the block's members, a root track counting as "".
    std::unordered_set<std::string_view> folders;
    // Every member is known by now and the block is not empty, so at least one folder is found.
    for (const OrderEntry& e : entries)
        if (in_block.contains(e.id)) folders.insert(e.folder);

    // The number of units stands for "not found yet" and also ends the searches below at the first
    // hit.
    std::size_t moved = units.size();
    if (folders.contains("")) {
        // With a root track in the block, a second member of whatever kind makes it mixed, even
        // another root track.
        if (block.size() != 1) return std::unexpected(mixed_block);
        for (std::size_t u = 0; u < units.size() && moved == units.size(); ++u)
            if (units[u].holds(block.front())) moved = u;
    } else if (folders.size() == 1) {
        const std::string_view folder = *folders.begin();
        for (std::size_t u = 0; u < units.size() && moved == units.size(); ++u)
            if (units[u].folder == folder) moved = u;
        // The folder name was taken from the entries, so a unit for it exists and the index is
        // valid.
        const Unit& unit = units[moved];
        // Both the count and the ids must agree. The order within the request is not compared, and
        // the unit keeps its own.
        if (unit.ids.size() != block.size()) return std::unexpected(partial_folder);
        for (const std::string& id : unit.ids)
            if (!in_block.contains(id)) return std::unexpected(partial_folder);
    } else {
        return std::unexpected(mixed_block);
    }

    // A unit cannot be placed relative to itself, so this succeeds with the old order. Past this
    // line the boundary is in one of the other units.
    if (units[moved].holds(boundary)) return MoveResult{std::move(old_order), false};

    Unit unit = std::move(units[moved]);
    units.erase(units.begin() + static_cast<std::ptrdiff_t>(moved));
    // The boundary is searched after the erase because positions shift. Moving A after C in A,B,C
    // leaves B,C, finds C at 1 and inserts at 2, giving B,C,A.
    std::size_t j = 0;
    while (j < units.size() && !units[j].holds(boundary)) ++j;
    const std::size_t at = before ? j : j + 1;
    units.insert(units.begin() + static_cast<std::ptrdiff_t>(at), std::move(unit));

    MoveResult result;
    result.order.reserve(old_order.size());
    for (const Unit& u : units) result.order.insert(result.order.end(), u.ids.begin(), u.ids.end());
    // Compares the orders themselves, so putting A before B in A,B,C counts as unchanged although
    // a unit was taken out and put back.
    result.changed = result.order != old_order;
    return result;
}

}  // namespace track_order
