#pragma once
// Attaching a plug-in's editor view to a surface, and the per-step exchange
// of sizes and scale between the window and the view.

#include <expected>
#include <string>

#include "adapters/editor_surface/editor_surface.hpp"
#include "adapters/vst3/plugin.hpp"

namespace ostrel {

std::expected<void, std::string> attach_view(editor_surface::EditorSurface& surface, vst3::Plugin& plugin);

// One step: pump, the view's idle call, scale, the view's and the user's sizes.
void pump_surface(editor_surface::EditorSurface& surface, vst3::Plugin& plugin);

}  // namespace ostrel
