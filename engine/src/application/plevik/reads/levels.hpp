#pragma once
// How loud each clip of a track is: the integrated loudness and sample peak
// of exactly the part of its take that the clip plays, beside the clip's
// stored gain and loudness target. Reads the document and the take files;
// changes nothing.

#include <expected>
#include <filesystem>
#include <string_view>

#include "application/plevik/core/edit.hpp"
#include "json/value.hpp"

namespace levels {

// {"track": name, "clips": [{clip, lufs, peak_dbfs, gain_db, normalization_lufs}, ...]}, or a
// refusal of kind "session": "session.track_unknown" {track} or "session.broken" {detail}.
// Take paths are relative to `studio`; each take is decoded at most once.
std::expected<json::Value, plevik::RefusalDto> normalize_levels(const std::filesystem::path& studio,
                                                                const json::Value& document,
                                                                std::string_view track);

// The same read under the name the clip tools use.
inline std::expected<json::Value, plevik::RefusalDto> clip_levels(const std::filesystem::path& studio,
                                                                  const json::Value& document,
                                                                  std::string_view track) {
    return normalize_levels(studio, document, track);
}

// `x` rounded to one decimal, halves away from zero.
double round_tenth(double x);

}  // namespace levels
