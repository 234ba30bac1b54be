#pragma once
// The reader of a sampler kit's kit.json, shared by the session tools and
// the engine's kit loader.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace sampler {

// The "notes" mapping of a kit.json text, note number to file name, or the
// reason it does not load: the manifest reader's error (with its position),
// "no notes mapped", "note <n>: <file> is not a file inside the kit folder"
// (empty, rooted, a drive, NUL, or climbing out with "..") or
// "note <n>: <file> is not a .wav file".
std::expected<std::map<std::uint8_t, std::string>, std::string> parse_kit_manifest(std::string_view text);

}  // namespace sampler
