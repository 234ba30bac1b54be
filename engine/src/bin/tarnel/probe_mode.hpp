#pragma once
// Probe mode: describe one module loaded into this process and print its
// ProbeMeta as one line; and the kind rule shared with the entry building.

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnel {

// "instrument" when the text, its ASCII capitals lowered, contains
// "instrument" within one "|"-separated segment; "effect" otherwise.
std::string classify_kind(std::string_view sub_categories);

// Prints the answer line (exit status 0) or "probe failed for <module>: <error>"
// on standard error (exit status 1).
int run_probe_mode(const std::filesystem::path& module);

}  // namespace tarnel
