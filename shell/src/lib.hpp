#pragma once
// The desktop shell's entry (engine and backend children, the main window,
// the exit); the program runs the engine itself when given --engine.

#include <expected>
#include <string>

#include "app_state.hpp"

namespace corvane_lib {

int run(int argc, char** argv);

// The setup hook, run in the loop's first idle.
std::expected<void, std::string> setup_app(bool updater, AppState& state);

// The main window on the error page.
std::expected<void, std::string> show_startup_error(std::string_view message);

}  // namespace corvane_lib
