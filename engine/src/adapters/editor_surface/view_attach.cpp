/*
 * Joins a plug-in's view to a surface once, then carries sizes and scale between the two on each
 * step.
 */
#include "adapters/editor_surface/view_attach.hpp"

#include <cmath>
#include <cstdint>

namespace ostrel {

namespace {
constexpr double kScaleTolerance = 2.220446049250313e-16;  // 2^-52

std::int32_t as_signed(std::uint32_t v) { return static_cast<std::int32_t>(v); }
}  // namespace

std::expected<void, std::string> attach_view(editor_surface::EditorSurface& surface, vst3::Plugin& plugin) {
    surface.pump();
    // The scale is given before the view is attached, so the size read afterwards can take it into
    // account; a scale of 1.0 is not sent.
    if (const double scale = surface.scale_factor(); std::fabs(scale - 1.0) > kScaleTolerance)
        (void)plugin.set_view_scale(scale);
    const std::uintptr_t parent = surface.parent_window();
    if (auto attached = plugin.attach_editor(parent); !attached) return attached;
    if (auto size = plugin.view_size()) surface.set_client_size(as_signed(size->width), as_signed(size->height));
    surface.set_resizable(plugin.view_can_resize());
    // Sizes reported during the setup above are taken and dropped, so the first step does not
    // treat them as a user's resize.
    surface.pump();
    (void)surface.take_user_resize();
    return {};
}

void pump_surface(editor_surface::EditorSurface& surface, vst3::Plugin& plugin) {
    surface.pump();
    plugin.view_idle();
    if (auto scale = surface.take_scale_change()) (void)plugin.set_view_scale(*scale);
    if (auto wanted = plugin.take_view_resize_request())
        surface.set_client_size(as_signed(wanted->width), as_signed(wanted->height));
    if (auto user = surface.take_user_resize()) {
        // The view may settle on another size: if the user drags to 1000 x 700 and it answers 900
        // x 700, the window follows to 900 x 700.
        if (auto got = plugin.resize_view(user->width, user->height); got && !(*got == *user))
            surface.set_client_size(as_signed(got->width), as_signed(got->height));
    }
}

}  // namespace ostrel
