#pragma once
// The secondary windows: one per insert effect ("insert-<id>"), the mix
// console ("mix") and the voice window ("voice"). The open commands check
// the page's URL and the label, take the remembered rectangle of the
// window's state key and hand a plan to the window layer; the close
// commands hand it jobs. A user close saves the rectangle, then runs the
// window's close action.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command_table.hpp"
#include "window_store.hpp"

namespace windows {

inline constexpr std::string_view kInsertPrefix = "insert-";

// Letters, digits, "-", "/", ":" and "_", at least one.
bool valid_label(std::string_view label);
std::string invalid_label_text(std::string_view label);

// What the window layer opens.
struct WindowPlan {
    std::string label;
    std::string title;
    std::string url;
    std::string state_key;
    int width = 0;  // inner size, logical pixels
    int height = 0;
    std::optional<std::pair<int, int>> position;  // outer position, logical pixels
    // Run on the window layer's thread after a user close saved the rectangle.
    std::function<void()> close_action;
};

// The plan's size and place: the stored rectangle when there is one, else
// the default size; sizes kept within 1..32767, as the window system takes.
void apply_geometry(WindowPlan& plan, std::uint32_t default_width, std::uint32_t default_height,
                    const effect_windows::WindowStates& stored);

// The window layer; every call may come from any thread.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // When a window of the plan's label exists it is brought to the front
    // and nothing else changes; otherwise the window is made from the plan.
    // Returns when that is done.
    virtual std::expected<void, std::string> open(WindowPlan plan) = 0;
    // Hands a job over and returns: destroy the window of exactly that label
    // (prefix false) or of every label beginning with it (prefix true),
    // without a close request.
    virtual std::expected<void, std::string> destroy(std::string label, bool prefix) = 0;
    // Hands over a close as the user would do it.
    virtual std::expected<void, std::string> close(std::string label) = 0;
};

// The process's GTK window layer.
WindowHost& gtk_window_host();

// Where the window layer saves a user-closed window's rectangle.
void save_closed_window(std::string_view state_key, int x, int y, int width, int height);

// Commands.
commands::Outcome open_effect_window_command(const json::Value& args, commands::CommandContext& ctx);
commands::Outcome open_mix_window_command(const json::Value& args, commands::CommandContext& ctx);
commands::Outcome open_voice_window_command(const json::Value& args, commands::CommandContext& ctx);
commands::Outcome close_effect_window_command(const json::Value& args, commands::CommandContext& ctx);
commands::Outcome close_all_effect_windows_command(const json::Value& args, commands::CommandContext& ctx);
commands::Outcome close_mix_window_command(const json::Value& args, commands::CommandContext& ctx);
commands::Outcome close_voice_window_command(const json::Value& args, commands::CommandContext& ctx);

}  // namespace windows
