#pragma once
// Routing of a track: its output bus and up to four sends, never in a cycle.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "application/plevik/core/context.hpp"
#include "application/plevik/requests/mix_edit.hpp"
#include "json/value.hpp"

namespace plevik::mix {

inline constexpr std::size_t kMaxSends = 4;
inline constexpr double kSendMinDb = -60.0;
inline constexpr double kSendMaxDb = 12.0;

// "output", "send_add", "send_remove" or "send_configure".
EditOutcome apply_routing(const MixEdit::Routing& edit, EditContext& ctx);

// The target must name a bus track (first match) other than source.
std::expected<void, RefusalDto> check_route_target(const EditContext& ctx, std::string_view target,
                                                   std::string_view source);

// Follows every track's output and send targets; refuses the first route to a
// missing track and the first cycle, naming the track reached twice. Linear in
// the number of tracks and routes, without recursion.
std::expected<void, RefusalDto> check_routes(const EditContext& ctx);

// A copy of the track's "sends" (empty when missing or not an array).
json::Array track_sends(const EditContext& ctx, std::size_t track);

// Whether some send's "target" (empty when missing or not a string) is target.
bool send_exists(const json::Array& sends, std::string_view target);

}  // namespace plevik::mix
