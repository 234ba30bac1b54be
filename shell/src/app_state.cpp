/*
 * Builds the page for a failed start and shuts down the supervision and backend at exit.
 */
#include "app_state.hpp"

#include "plain_page.hpp"

namespace corvane_lib {

std::string startup_error_page(std::string_view message) {
    return shell::plain_page("corvane cannot start",
                             "<p>The studio backend did not start:</p><pre style=\"white-space:pre-wrap\">" +
                                 shell::html_escaped(message) +
                                 "</pre><p>Close the program holding the port and restart the app. Claude Code "
                                 "connects to <code>http://127.0.0.1:47615/mcp</code>.</p>");
}

void handle_exit(AppState& state) {
    if (state.supervisor) supervisor::stop_supervision(*state.supervisor);
    std::optional<backend::Backend> taken;
    {
        // The lock covers only the move out of the slot. Ending the backend waits for its process,
        // so that happens after the lock is released.
        std::lock_guard lock(state.backend_lock);
        taken = std::move(state.backend);
        // A moved-from optional still counts as holding a value; reset makes the slot empty.
        state.backend.reset();
    }
    taken.reset();
}

}  // namespace corvane_lib
