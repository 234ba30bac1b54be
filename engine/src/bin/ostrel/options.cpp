/*
 * Turns flag and value pairs into an OstrelOptions, stopping with an error text at the first
 * unknown flag or refused surface kind.
 */
#include "bin/ostrel/options.hpp"

namespace ostrel {

std::expected<OstrelOptions, std::string> parse_options(std::span<const std::string> args) {
    OstrelOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string* field = a == "--title"           ? &o.title
                             : a == "--plugin"        ? &o.plugin
                             : a == "--preset"        ? &o.preset
                             : a == "--save-on-close" ? &o.save_on_close
                                                      : nullptr;
        if (!field && a != "--surface") return std::unexpected("unknown argument " + a);
        // The next argument is taken as the value whatever it looks like, and a flag at the very
        // end gets an empty string. A repeated flag keeps its last value.
        const std::string value = i + 1 < args.size() ? args[++i] : std::string();
        if (field) {
            *field = value;
            continue;
        }
        auto kind = editor_surface::parse_surface_kind(value);
        if (!kind) return std::unexpected(kind.error());
        o.surface = *kind;
    }
    return o;
}

}  // namespace ostrel
