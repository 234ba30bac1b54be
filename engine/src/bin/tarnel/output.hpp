#pragma once
// The tool's two streams: one machine-readable line on standard output,
// "error: "-led lines on standard error.

#include <string_view>

namespace tarnel {

// Writes the whole text to standard output; on failure says so on standard
// error and answers false.
bool print_line(std::string_view text);
void print_error(std::string_view message);  // "error: <message>"
// One line on standard error as it is.
void print_stderr_line(std::string_view line);

}  // namespace tarnel
