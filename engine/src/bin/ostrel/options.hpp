#pragma once
// The command line of the editor process.

#include <expected>
#include <span>
#include <string>

#include "adapters/editor_surface/editor_surface.hpp"

namespace ostrel {

struct OstrelOptions {
    std::string title = "Plugin";
    std::string plugin;
    std::string preset;
    editor_surface::SurfaceKind surface = editor_surface::SurfaceKind::Default;
    std::string save_on_close;
};

// args without the program's name. The error is the message of the
// "error <message>" line that ends the process with status 2.
std::expected<OstrelOptions, std::string> parse_options(std::span<const std::string> args);

}  // namespace ostrel
