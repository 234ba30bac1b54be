#pragma once
// The described session: a read-only JSON view of one song in the shape of
// the engine's project record, from which the engine builds its renderer.
// Tracks are numbered from 1 in session order; outputs, sends and key tracks
// are translated from track names to those numbers. Missing or mistyped keys
// take their defaults; only a broken tempo map fails.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "domain/tempo.hpp"
#include "json/value.hpp"

namespace plevik::described {

// Track name to track id; of two tracks named alike the later one wins.
using NameIds = std::map<std::string, std::uint64_t, std::less<>>;

NameIds track_name_ids(const json::Array& tracks);

// Seconds to frames: rounded half away from zero, saturating, 0 for NaN.
std::int64_t seconds_to_frames(double seconds, double sample_rate);

// studio is the folder that holds session.json; relative take and freeze
// files are joined to it. Fails only with the tempo map's error text.
std::expected<json::Value, std::string> describe_session(const std::filesystem::path& studio,
                                                         const json::Value& document);
// The same from a document the caller gives up: its parameter lists are
// moved into the answer rather than copied.
std::expected<json::Value, std::string> describe_session(const std::filesystem::path& studio,
                                                         json::Value&& document);

json::Value describe_track(std::uint64_t id, const json::Value& track, const NameIds& ids,
                           const tempo::TempoMap& map, std::uint32_t sample_rate);

// The legacy EQ and compressor made from old per-track fields, then copies
// of the stored inserts.
json::Array effective_track_inserts(const json::Value& track);

json::Array describe_inserts(const json::Array& inserts, const NameIds& ids);

json::Value describe_midi_clip(const json::Value& clip, const tempo::TempoMap& map, std::uint32_t sample_rate);

json::Value describe_automation(const json::Value& lane, std::uint32_t sample_rate);

}  // namespace plevik::described
