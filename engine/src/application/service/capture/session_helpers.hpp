#pragma once
// Small steps other services fold over: the last component of a path, the
// newest of candidate paths, and the capture outputs of a song batch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "application/recorder/input_channels.hpp"
#include "application/service/service_error.hpp"

namespace capture {

// The text of the path's last normal component (ill-formed UTF-8 as U+FFFD);
// none for an empty path, a root or a path ending in "..".
std::optional<std::string> path_file_name(std::filesystem::path path);

}  // namespace capture

namespace files {

struct Newest {
    std::int64_t last_write = 0;  // 100-ns ticks since 1601-01-01 UTC
    std::filesystem::path path;
};

// The file's last-write time in 100-ns ticks since 1601; none when it cannot be queried.
std::optional<std::int64_t> last_write_ticks(const std::filesystem::path& path);

// Keeps the candidate when it can be queried and was written at or after the best so far.
Newest metadata_or_none(Newest best, std::filesystem::path candidate);

}  // namespace files

namespace by_song_transport {

struct OutputList {
    std::span<const std::string> texts;
    std::size_t position = 0;
    std::optional<service::ServiceError>* error = nullptr;  // the caller's slot
};

// The next parsed output; none when the texts are used up or one failed
// (its error then sits in the slot).
std::optional<capture::InputChannels> parse_input_channels_step(OutputList& state);

}  // namespace by_song_transport
