/*
 * Turns raw bytes and fixed-size text fields into UTF-8, replacing what cannot be decoded instead
 * of failing.
 */
#include "adapters/vst3/texts.hpp"

#include <cstring>

#include "json/utf8.hpp"

namespace vst3 {

std::string lossy_utf8(std::string_view s) {
    if (utf8::valid(s)) return std::string(s);
    return utf8::encode(utf8::decode(s));
}

std::string from_field(const char* field, std::size_t size) {
    const void* zero = std::memchr(field, 0, size);
    const std::size_t n = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - field) : size;
    return lossy_utf8(std::string_view(field, n));
}

std::string from_field(const char16_t* field, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size && field[i] != 0; ++i) {
        char32_t c = field[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < size && field[i + 1] >= 0xDC00 && field[i + 1] <= 0xDFFF) {
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The low unit is then skipped, or it would be read again as unpaired.
            c = 0x10000 + ((c - 0xD800) << 10) + (field[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        utf8::append(out, c);
    }
    return out;
}

}  // namespace vst3
