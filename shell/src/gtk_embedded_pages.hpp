#pragma once
// The embedded web pages on the shell's own origin, "corvane://localhost/<path>"
// ("/" is "/index.html"), decoded on request. No window of the shell opens it.

#include <webkit2/webkit2.h>

namespace gtk_shell {

inline constexpr const char* kEmbeddedScheme = "corvane";

void register_embedded_pages(WebKitWebContext* context);

}  // namespace gtk_shell
