#pragma once
// The start of a pass given in bars: the passage planned in frames, the
// song synchronised, the click set, the armed track muted where needed and
// playback started with its capture; and the small conversions passes need.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/service/engine_service.hpp"
#include "domain/take_cut/take_cut.hpp"
#include "records/pass.hpp"
#include "records/recording.hpp"
#include "json/value.hpp"

namespace snapping {

// "free", "bar", "beat", "1/8", "1/16", "1/8T", "1/16T" (case matters);
// otherwise "unknown snapping <text>".
std::expected<take_cut::Snapping, std::string> parse_snapping(std::string_view text);

}  // namespace snapping

namespace service {

// The fractional bar of each frame on the installed tempo map.
std::vector<double> bars_at_frames(EngineService& service, std::span<const std::int64_t> frames);

}  // namespace service

namespace song_pass {

using service::EngineService;
using service::ServiceResult;

// Six hours of frames past the planned end for an open armed pass.
inline constexpr std::int64_t kOpenPassSeconds = 21600;
inline constexpr auto kLoadWaitLimit = std::chrono::seconds(180);
inline constexpr auto kLoadWaitPoll = std::chrono::milliseconds(10);

ServiceResult<control::PassageResponse> plan_passage(EngineService& service, double from_bar, double count_in_bars,
                                                     std::optional<double> to_bar);
ServiceResult<void> wait_project_load(EngineService& service, std::uint64_t load_id);

struct ArmedTrack {
    std::uint32_t id = 0;
    bool instrument = false;
};
ServiceResult<ArmedTrack> find_armed_track(const json::Value& project, std::string_view name);

std::optional<json::Array> session_tracks(const json::Value& session);
std::vector<std::string> audible_track_names(const json::Array& tracks, std::string_view armed);
std::string armed_label(std::optional<ArmedTrack> armed);

// Nearest integer, halves away from zero, saturating; NaN gives 0.
std::int64_t round_frames(double value);

ServiceResult<control::SongPassResponse> start_song_pass(const std::shared_ptr<EngineService>& service,
                                                         const control::SongPassRequest& request);

}  // namespace song_pass
