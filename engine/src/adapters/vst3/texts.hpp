#pragma once
// Text forms of bytes met on the way: paths shown as UTF-8 with each invalid
// byte as U+FFFD, and the fixed-size text fields of the plug-in interface.

#include <cstddef>
#include <string>
#include <string_view>

namespace vst3 {

// s itself when it is valid UTF-8; otherwise each ill-formed byte becomes U+FFFD.
std::string lossy_utf8(std::string_view s);

// An 8-bit field up to its first zero byte (or its end), as lossy UTF-8.
std::string from_field(const char* field, std::size_t size);
// A 16-bit field up to its first zero unit (or its end); unpaired surrogates become U+FFFD.
std::string from_field(const char16_t* field, std::size_t size);

template <std::size_t N>
std::string from_field(const char (&field)[N]) {
    return from_field(field, N);
}
template <std::size_t N>
std::string from_field(const char16_t (&field)[N]) {
    return from_field(field, N);
}

}  // namespace vst3
