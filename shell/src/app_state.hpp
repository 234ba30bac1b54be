#pragma once
// What the shell keeps after start-up, and its end: the supervision and the
// backend slot, stopped and emptied on the final exit.

#include <memory>
#include <mutex>
#include <optional>

#include "backend.hpp"
#include "supervisor.hpp"

namespace corvane_lib {

struct AppState {
    std::shared_ptr<supervisor::Supervisor> supervisor;  // none after a failed backend
    std::mutex backend_lock;
    std::optional<backend::Backend> backend;
};

// The error page shown in the main window when the backend cannot start.
std::string startup_error_page(std::string_view message);

// The final exit: supervision stopped (the engine killed), the backend taken
// out of its slot and ended.
void handle_exit(AppState& state);

}  // namespace corvane_lib
