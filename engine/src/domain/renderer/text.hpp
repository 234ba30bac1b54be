#pragma once
// Message texts from pieces: strings as they are, numbers in decimal.

#include <string>
#include <string_view>
#include <type_traits>

namespace renderer::text {

inline void put(std::string& out, std::string_view s) { out += s; }
inline void put(std::string& out, const char* s) { out += s; }
inline void put(std::string& out, const std::string& s) { out += s; }
template <class T>
    requires std::is_arithmetic_v<T>
void put(std::string& out, T v) {
    out += std::to_string(v);
}

template <class... A>
std::string cat(const A&... parts) {
    std::string out;
    (put(out, parts), ...);
    return out;
}

}  // namespace renderer::text
