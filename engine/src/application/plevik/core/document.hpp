#pragma once
// Shared accessors through which family handlers read and change the session
// document, so that their refusals and defaults are the same everywhere.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/plevik/clips/clip.hpp"
#include "application/plevik/core/context.hpp"
#include "domain/tempo.hpp"
#include "json/value.hpp"

namespace plevik {

// Index of the first track whose `name` equals name, or "session.track_unknown".
std::expected<std::size_t, RefusalDto> find_track(const EditContext& ctx, std::string_view name);
// As find_track, refusing "track.frozen" for a track whose `frozen` is true.
std::expected<std::size_t, RefusalDto> find_unfrozen_track(const EditContext& ctx, std::string_view name);

const json::Value& track_at(const EditContext& ctx, std::size_t index);
json::Value& track_at_mut(EditContext& ctx, std::size_t index);
bool track_is_instrument(const EditContext& ctx, std::size_t index);

// Read-only lists are empty when the member is missing or not an array.
const json::Array& track_takes(const EditContext& ctx, std::size_t index);
json::Array& track_takes_mut(EditContext& ctx, std::size_t index);
const json::Array& track_midi_clips(const EditContext& ctx, std::size_t index);
json::Array& track_midi_clips_mut(EditContext& ctx, std::size_t index);

std::expected<std::vector<Clip>, std::string> parse_track_clips(const json::Value& track);
std::expected<std::vector<Clip>, std::string> track_clips(const EditContext& ctx, std::size_t index);
std::expected<std::vector<Clip>, RefusalDto> parse_track_clips_at(const EditContext& ctx, std::size_t index);
std::expected<void, std::string> store_track_clips(EditContext& ctx, std::size_t index, std::vector<Clip> clips);

RefusalDto broken_session_refusal(std::string detail);

std::expected<double, std::string> probe_wav_seconds(const std::filesystem::path& file);
std::expected<double, std::string> studio_wav_seconds(const EditContext& ctx, std::string_view relative);

double session_bpm(const json::Value& document);
std::pair<std::int32_t, std::int32_t> parse_time_signature(const json::Value& document);
std::expected<tempo::TempoMap, std::string> session_tempo_map(const json::Value& document);

std::vector<std::string> track_names(const json::Array& tracks);

}  // namespace plevik
