/*
 * Checks move_block and error_text through compact text. Track lists are written as short strings,
 * turned into entries, moved, and the outcome is flattened to one string holding either the new
 * order with a changed mark or the error's text. The tables can therefore mix entries, request and
 * expected result in one row. Successful moves, the precedence of the errors and the numeric
 * values of the error codes are tested separately.
 */
#include "domain/track_order.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace track_order {
namespace {

// "A" is a root track, "F1:D" the member F1 of folder D.
std::vector<OrderEntry> order_of(std::initializer_list<std::string> tracks) {
    // The text before the colon becomes the id and the rest the folder, so "F1:D" gives F1 in D.
    // Without a colon the folder stays empty, which is how move_block recognises a root track.
    std::vector<OrderEntry> out;
    for (const std::string& t : tracks) {
        const auto colon = t.find(':');
        out.push_back(colon == std::string::npos ? OrderEntry{t, ""}
                                                 : OrderEntry{t.substr(0, colon), t.substr(colon + 1)});
    }
    return out;
}

// The comma goes in front of each id once the output has text, so there is none at the end and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
}

// The new order and "+" when changed, "=" when not; or the error's text.
std::string outcome(const std::vector<OrderEntry>& entries, const MoveRequest& request) {
    // The mark comes from the result's own flag, so a row checks that the flag agrees with the
    // order as well as the order itself.
    auto r = move_block(entries, request);
    if (!r) return std::string(error_text(r.error()));
    return joined(r->order) + (r->changed ? " +" : " =");
}

// Each helper fills just one of the two optional boundaries. Rows that need none or both build the
// MoveRequest directly.
MoveRequest before(std::vector<std::string> block, std::string id) { return {std::move(block), std::move(id), {}}; }
MoveRequest after(std::vector<std::string> block, std::string id) { return {std::move(block), {}, std::move(id)}; }

struct Case {
    std::vector<OrderEntry> entries;
    MoveRequest request;
    std::string expected;
};

// A boundary inside a folder stands for the whole folder: B before F2 lands in front of F1 as
// well, giving A,B,F1,F2. The block's own order does not matter either, since F2,F1 still arrives
// as F1,F2. A boundary inside the moved unit, or a move to the place already held, leaves the
// order unchanged.
TEST(TrackOrder, MovesOneUnitBeforeOrAfterTheBoundarysUnit) {
    const auto abc = order_of({"A", "B", "C"});
    const auto folder = order_of({"A", "F1:D", "F2:D", "B"});
    const auto two_folders = order_of({"F1:D", "F2:D", "A", "G1:E", "G2:E"});
    for (const Case& c : std::vector<Case>{
             {abc, before({"C"}, "A"), "C,A,B +"},
             {abc, after({"A"}, "C"), "B,C,A +"},
             {abc, before({"A"}, "B"), "A,B,C ="},
             {abc, after({"C"}, "B"), "A,B,C ="},
             {abc, before({"A"}, "A"), "A,B,C ="},
             {abc, after({"A"}, "A"), "A,B,C ="},
             {folder, after({"F2", "F1"}, "B"), "A,B,F1,F2 +"},
             {folder, after({"F1", "F2"}, "B"), "A,B,F1,F2 +"},
             {folder, before({"B"}, "F2"), "A,B,F1,F2 +"},
             {folder, after({"A"}, "F1"), "F1,F2,A,B +"},
             {folder, before({"F1", "F2"}, "F1"), "A,F1,F2,B ="},
             {two_folders, after({"F1", "F2"}, "G1"), "A,G1,G2,F1,F2 +"},
             {two_folders, before({"G2", "G1"}, "F2"), "G1,G2,F1,F2,A +"},
             {order_of({"A", "G:S", "B"}), after({"G"}, "B"), "A,B,G +"},
         }) {
        EXPECT_EQ(outcome(c.entries, c.request), c.expected) << joined(c.request.member_ids);
    }
}

// Several rows carry more than one fault to fix which check comes first. A,B,A with an empty block
// and an unknown boundary reports the duplicates, two unknown boundaries report that both were
// given, and an unknown member is reported before the split folder.
TEST(TrackOrder, EveryErrorHasItsTextAndItsPlaceInTheChecks) {
    const auto folder = order_of({"A", "F1:D", "F2:D", "B"});
    const auto split = order_of({"F1:D", "A", "F2:D"});
    for (const Case& c : std::vector<Case>{
             {{}, before({}, "X"), "the track order cannot be empty"},
             {{}, MoveRequest{}, "the track order cannot be empty"},
             {order_of({"A", "B", "A"}), before({}, "Z"), "the track order contains duplicate names"},
             {folder, before({}, "A"), "a track block must contain at least one track"},
             {folder, before({"A", "A"}, "B"), "a track block cannot contain the same track twice"},
             {folder, before({"A", "Z"}, "B"), "a track block contains a track that is not in the session"},
             {folder, MoveRequest{{"A"}, {}, {}}, "exactly one of before_id or after_id is required"},
             {folder, MoveRequest{{"A"}, "B", "B"}, "before_id and after_id are mutually exclusive"},
             {folder, MoveRequest{{"A"}, "Z", "Q"}, "before_id and after_id are mutually exclusive"},
             {folder, after({"A"}, "Z"), "the boundary track is not in the session"},
             {split, before({"A"}, "F1"), "every folder must occupy one contiguous block"},
             {split, before({"A", "Z"}, "F1"), "a track block contains a track that is not in the session"},
             {folder, after({"F1"}, "B"), "a folder block must contain every member of the folder"},
             {folder, after({"A", "B"}, "F1"), "a block must be one root track or all members of one folder"},
             {folder, after({"A", "F1"}, "B"), "a block must be one root track or all members of one folder"},
             {order_of({"F1:D", "G1:E"}), after({"F1", "G1"}, "G1"),
              "a block must be one root track or all members of one folder"},
         }) {
        EXPECT_EQ(outcome(c.entries, c.request), c.expected) << joined(c.request.member_ids);
    }
}

// The list follows the numeric values of the enum, from 0 to 10, not the order in which move_block
// checks. Inserting or reordering enumerators shifts the numbers and fails here, so anything
// relying on the codes is warned.
TEST(TrackOrder, ErrorCodesKeepTheirNumbers) {
    const std::vector<std::string_view> texts{
        "the track order cannot be empty",
        "the track order contains duplicate names",
        "a track block must contain at least one track",
        "a track block cannot contain the same track twice",
        "a track block contains a track that is not in the session",
        "a block must be one root track or all members of one folder",
        "a folder block must contain every member of the folder",
        "every folder must occupy one contiguous block",
        "exactly one of before_id or after_id is required",
        "before_id and after_id are mutually exclusive",
        "the boundary track is not in the session",
    };
    // The cast goes from number to enumerator, so a mismatch names the code whose text moved.
    for (std::size_t code = 0; code < texts.size(); ++code)
        EXPECT_EQ(error_text(static_cast<TrackOrderError>(code)), texts[code]) << code;
}

}  // namespace
}  // namespace track_order
