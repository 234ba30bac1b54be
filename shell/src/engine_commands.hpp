#pragma once
// The commands that forward a page's call to the engine through the relay's
// engine client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command_table.hpp"
#include "live_relay.hpp"

namespace engine_commands {

inline constexpr std::chrono::seconds kCommandLimit{200};
inline constexpr std::chrono::seconds kBatchLimit{3600};
inline constexpr std::chrono::seconds kEditLimit{60};
inline constexpr std::chrono::seconds kLiveLimit{3};

// None when the route may be sent; else why not. It must begin with "/" and
// hold no control character, space or "#", and no ".." segment before its
// query.
std::optional<std::string> route_refusal(std::string_view route);

// 3600 s when the route holds "batch", else 200 s.
std::chrono::milliseconds command_limit(std::string_view route);

// "/record/preview?since=<since>[&from_frame=<f>]&channels=<c>", or the
// "unknown capture channel: " text.
std::expected<std::string, std::string> preview_route(std::uint32_t since, std::optional<std::int64_t> from_frame,
                                                      std::string_view channels);

commands::Outcome transport_state(live::LiveState& s);
commands::Outcome transport_query(live::LiveState& s, std::string_view path);
commands::Outcome transport_command(live::LiveState& s, std::string_view path, const json::Value& body);
commands::Outcome studio_edit(live::LiveState& s, const std::optional<std::string>& song, const json::Value& edit);
commands::Outcome live_capture_preview(live::LiveState& s, std::uint32_t since, std::optional<std::int64_t> from_frame,
                                       std::string_view channels);
commands::Outcome live_master(live::LiveState& s, float gain_db);
commands::Outcome live_track(live::LiveState& s, std::uint32_t track, std::optional<float> gain_db,
                             std::optional<float> pan, std::optional<bool> mute, std::optional<bool> solo);
commands::Outcome live_insert(live::LiveState& s, std::uint32_t track, std::string_view insert_id,
                              std::string_view param, double value);

}  // namespace engine_commands
