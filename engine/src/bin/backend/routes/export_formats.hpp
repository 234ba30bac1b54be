#pragma once
// MP3 and FLAC exports: the engine renders WAV beside the destination under a
// passing name, each file is converted with libsndfile and placed without
// replacing what exists (unless asked), and the WAV files are removed.

#include <string_view>

#include "bin/backend/backend.hpp"
#include "json/value.hpp"

namespace backend_standin {

// True when the linked libsndfile writes the format ("mp3" or "flac").
bool can_encode(std::string_view format);

// The export of song with the page's options (`name`, `destination`, `stems`,
// `lufs`, `overwrite`, `start_bar`, `end_bar`) as format ("mp3" or "flac"):
// the engine's answer with the converted files in `files`.
Reply export_encoded(std::string_view song, const json::Value& options, std::string_view format);

}  // namespace backend_standin
