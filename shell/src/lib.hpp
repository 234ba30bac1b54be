#pragma once
// The corvane program's entry: the engine with --engine, else the desktop
// shell (engine and backend children, the main window, the exit).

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
