#pragma once
// UTF-8 helpers shared by the reader and the name rules.

#include <string>
#include <string_view>

namespace utf8 {

bool valid(std::string_view s);
// Code points of s; each ill-formed byte becomes U+FFFD.
std::u32string decode(std::string_view s);
void append(std::string& out, char32_t cp);
std::string encode(std::u32string_view chars);
// White space in the Unicode sense.
bool is_space(char32_t c);

}  // namespace utf8
