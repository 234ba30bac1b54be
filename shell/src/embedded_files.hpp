#pragma once
// The web pages built into the program: each file a Brotli stream keyed by
// its path with a leading "/", found through a perfect hash made at build
// time (one hash of the key, one comparison, no allocation) and decoded on
// request. The table is empty when the pages were not built.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace embedded_files {

struct EmbeddedFile {
    std::string_view key;
    std::span<const unsigned char> stored;  // the Brotli stream
    std::size_t plain_size = 0;
};

// None for a key that is not in the table.
const EmbeddedFile* find(std::string_view key) noexcept;
std::span<const EmbeddedFile> files() noexcept;

// The file's bytes; the error is the decoder's.
std::expected<std::string, std::string> decode(const EmbeddedFile& file);

// A media type by the key's extension.
std::string_view content_type(std::string_view key) noexcept;

}  // namespace embedded_files
