#pragma once
// How a block of tracks moves within a song's track order. Folders are flat
// and their members stand together, so what moves is one root track or one
// whole folder, and it lands before or after a whole root track or folder.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace track_order {

// One track in the current order; folder is empty for a root track.
struct OrderEntry {
    std::string id;
    std::string folder;
};

// The block to move and exactly one boundary track.
struct MoveRequest {
    std::vector<std::string> member_ids;
    std::optional<std::string> before_id;
    std::optional<std::string> after_id;
};

struct MoveResult {
    std::vector<std::string> order;
    bool changed = false;
};

enum class TrackOrderError : std::uint8_t {
    empty_order = 0,
    duplicate_ids = 1,
    empty_block = 2,
    repeated_member = 3,
    unknown_member = 4,
    mixed_block = 5,
    partial_folder = 6,
    split_folder = 7,
    missing_boundary = 8,
    two_boundaries = 9,
    unknown_boundary = 10,
};

// The fixed English text callers show for an error.
std::string_view error_text(TrackOrderError error);

// The new order of ids, or the first rule the request breaks. The inputs are
// left as they are.
std::expected<MoveResult, TrackOrderError> move_block(std::span<const OrderEntry> entries, const MoveRequest& request);

}  // namespace track_order
