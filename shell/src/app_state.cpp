#include "app_state.hpp"

namespace corvane_lib {

std::string startup_error_page(std::string_view message) {
    std::string escaped;
    for (char c : message) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else if (c == '>')
            escaped += "&gt;";
        else
            escaped += c;
    }
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>corvane</title></head><body "
           "style=\"font:15px system-ui;padding:32px;background:#16181d;color:#e6e6e6\"><h1>corvane cannot "
           "start</h1><p>The studio backend did not start:</p><pre style=\"white-space:pre-wrap\">" +
           escaped +
           "</pre><p>Close the program holding the port and restart the app. Claude Code connects to "
           "<code>http://127.0.0.1:47615/mcp</code>.</p></body></html>";
}

void handle_exit(AppState& state) {
    if (state.supervisor) supervisor::stop_supervision(*state.supervisor);
    std::optional<backend::Backend> taken;
    {
        std::lock_guard lock(state.backend_lock);
        taken = std::move(state.backend);
        state.backend.reset();
    }
    taken.reset();
}

}  // namespace corvane_lib
