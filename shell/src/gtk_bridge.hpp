#pragma once
// Shell windows as GTK objects, for the window layer: every webview window
// is made here so that it carries the pages' bridge (user script and
// command handler), the navigation check and the events. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

namespace gtk_shell {

// A toplevel of that inner size holding a webview with the bridge; found by
// label until destroyed; the loop ends when the last one is gone. The caller
// loads the URI and shows the window. Null when the webview cannot be made.
GtkWindow* create_webview_window(std::string_view label, std::string_view title, int width, int height);

GtkWindow* find_window(std::string_view label);
WebKitWebView* webview_of(std::string_view label);
std::vector<std::string> window_labels();

}  // namespace gtk_shell
