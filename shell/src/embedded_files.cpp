/*
 * Unpacks embedded pages in one call against their recorded size, and picks a media type from the
 * end of the key.
 */
#include "embedded_files.hpp"

#include <brotli/decode.h>

namespace embedded_files {

std::expected<std::string, std::string> decode(const EmbeddedFile& file) {
    std::string out(file.plain_size, '\0');
    // On entry this is the room in the buffer, on return the number of bytes written. The buffer
    // has exactly the recorded size, so a longer stream fails in the decoder.
    std::size_t size = out.size();
    auto result = BrotliDecoderDecompress(file.stored.size(), file.stored.data(), &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return std::unexpected("embedded file " + std::string(file.key) + ": the Brotli stream does not decode");
    // Catches a stream that decodes well but short, such as 990 bytes where 1000 were recorded.
    if (size != file.plain_size)
        return std::unexpected("embedded file " + std::string(file.key) + ": decoded to " + std::to_string(size) +
                               " bytes instead of " + std::to_string(file.plain_size));
    return out;
}

std::string_view content_type(std::string_view key) noexcept {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},    {".svg", "image/svg+xml"},
        {".json", "application/json"},          {".png", "image/png"},
        {".woff2", "font/woff2"},               {".ico", "image/x-icon"},
        {".webmanifest", "application/manifest+json"},
    };
    // The comparison is case-sensitive and looks only at the end of the key: "/app.js" matches,
    // while "/app.js.map" and "/A.JS" fall through to the general binary type.
    for (const auto& t : kTypes)
        if (key.ends_with(t.ext)) return t.type;
    return "application/octet-stream";
}

}  // namespace embedded_files
