/*
 * Builds the whole line in memory first; if that throws, the line is dropped silently, because
 * callers rely on `noexcept`.
 */
#include "application/service/engine_log.hpp"

#include <cstdio>
#include <string>

namespace engine_log {

void line(std::string_view text) noexcept {
    try {
        std::string s = "[engine] ";
        s.append(text);
        s.push_back('\n');
        std::fwrite(s.data(), 1, s.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
    }
}

}  // namespace engine_log
