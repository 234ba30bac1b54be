#pragma once
// The engine mode of the corvane program and its main sequence.

#include <span>
#include <string_view>

namespace engine_main {

// True when an argument after the program path is exactly "--engine".
bool is_engine_mode(std::span<const char* const> argv);

// True only for CORVANE_ENGINE_SKIP_LAST_DEVICE set to exactly "1".
bool skip_last_device();

// Configuration, remembered-device file, service start; then sleeps.
// Start-up failures print one "[engine] " line and exit with code 1.
[[noreturn]] void run_engine();

}  // namespace engine_main
