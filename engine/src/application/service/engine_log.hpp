#pragma once
// The engine's own lines on standard error: "[engine] <text>\n".

#include <string_view>

namespace engine_log {

// One whole line, written in a single call so that threads do not interleave.
void line(std::string_view text) noexcept;

}  // namespace engine_log
