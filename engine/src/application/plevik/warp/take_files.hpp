#pragma once
// New take files of a track, `pistes/<track>/prise_<n>.wav` under the studio
// folder, as the warp and the retempo render them. A take is written to a
// temporary sibling first and then put in place without replacing anything:
// a file that appears under the chosen name meanwhile moves the take to the
// next free number, so no recording is ever overwritten.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "application/plevik/core/edit.hpp"

namespace plevik::retempo {

// The first n from `first`, counting up, for which `pistes/<track>/prise_<n>.wav`
// is not found. A name whose metadata cannot be read for another reason
// counts as taken.
std::uint64_t free_take_number(const std::filesystem::path& studio, std::string_view track, std::uint64_t first);

// "pistes/<track>/prise_<n>.wav", relative to the studio folder.
std::string take_file_name(std::string_view track, std::uint64_t n);

// A track name that can be one folder under "pistes": not empty, "." or "..",
// no "/", "\" or NUL, no drive prefix such as "C:". Otherwise kind "session",
// "track.file_outside_song" {"track", "file": the take file with number `first`}.
std::expected<void, RefusalDto> check_track_folder(std::string_view track, std::uint64_t first);

struct WrittenTake {
    std::uint64_t number = 0;
    std::string file;  // relative to the studio folder
};

// Writes the samples as a 24-bit WAV file and puts it in place as the first
// free take number from `first`. The folder is not created. An error is the
// WAV writer's display text ("wav: ...").
std::expected<WrittenTake, std::string> write_new_take(const std::filesystem::path& studio, std::string_view track,
                                                       std::uint64_t first, std::span<const float> samples,
                                                       std::uint16_t channels, std::uint32_t sample_rate);

}  // namespace plevik::retempo
