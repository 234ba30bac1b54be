#pragma once
// A song batch started by names: the song, one track or a list of tracks,
// bars and a few switches, read from a loose JSON body; the capture inputs
// come from the session and the takes go to the song's take cache.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application/recorder/input_channels.hpp"
#include "application/service/engine_service.hpp"
#include "records/recording.hpp"
#include "json/value.hpp"

namespace by_song_transport {

inline constexpr std::size_t kMaxArmedTracks = 16;

service::ServiceResult<control::SongBatchResponse> batch_by_song(const std::shared_ptr<service::EngineService>& service,
                                                                 const std::filesystem::path& root,
                                                                 const json::Value& body);

service::ServiceResult<std::vector<capture::InputChannels>> parse_capture_inputs(const std::vector<std::string>& specs);

// "stereo" gives 1 and 2; otherwise each "+"-separated piece that reads as an
// unsigned decimal number, in order.
std::vector<std::uint64_t> parse_channel_list(std::string_view label);

}  // namespace by_song_transport
