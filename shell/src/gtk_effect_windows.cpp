// The secondary windows on GTK 3: made, found and closed on the main thread;
// positions and sizes in GTK's logical pixels both ways.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <memory>

#include "effect_windows.hpp"
#include "gtk_bridge.hpp"

namespace windows {

namespace {

// One per window, owned by the delete-event connection and freed through free_watch when that
// connection goes.
struct CloseWatch {
    std::string state_key;
    std::function<void()> close_action;
};

gboolean run_job(gpointer data) {
    auto* job = static_cast<std::function<void()>*>(data);
    (*job)();
    delete job;
    return G_SOURCE_REMOVE;
}

// g_idle_add may be called from other threads, and the job then runs once on the main loop. The
// callback takes a single pointer, so the function travels on the heap and run_job deletes it.
void post(std::function<void()> job) { g_idle_add(run_job, new std::function<void()>(std::move(job))); }

// Runs when the user closes the window or gtk_window_close is called, not on gtk_widget_destroy.
// Geometry is read here while the window still exists.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* watch = static_cast<CloseWatch*>(data);
    GtkWindow* window = GTK_WINDOW(widget);
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &w, &h);
    save_closed_window(watch->state_key, x, y, w, h);
    if (watch->close_action) watch->close_action();
    return FALSE;  // the close goes on
}

void free_watch(gpointer data, GClosure*) { delete static_cast<CloseWatch*>(data); }

// Must run on the main thread. If the label is already open, that window is only brought forward;
// the plan's URL, size, position and close action are not applied.
std::expected<void, std::string> open_now(const WindowPlan& plan) {
    if (GtkWindow* existing = gtk_shell::find_window(plan.label)) {
        gtk_window_present(existing);
        return {};
    }
    GtkWindow* window = gtk_shell::create_webview_window(plan.label, plan.title, plan.width, plan.height);
    WebKitWebView* view = window ? gtk_shell::webview_of(plan.label) : nullptr;
    if (window == nullptr || view == nullptr)
        return std::unexpected("the window " + plan.label + " could not be made");
    if (plan.position) gtk_window_move(window, plan.position->first, plan.position->second);
    auto* watch = new CloseWatch{plan.state_key, plan.close_action};
    g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete), watch, free_watch, GConnectFlags(0));
    webkit_web_view_load_uri(view, plan.url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window));
    return {};
}

class GtkWindowHost final : public WindowHost {
public:
    std::expected<void, std::string> open(WindowPlan plan) override {
        // The main thread must open directly: waiting for a posted job would block the very loop
        // that has to run it.
        if (g_main_context_is_owner(g_main_context_default())) return open_now(plan);
        // std::function needs a copyable closure and a promise is not copyable, hence the shared
        // pointer.
        auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
        auto result = done->get_future();
        post([plan = std::move(plan), done] { done->set_value(open_now(plan)); });
        return result.get();
    }

    // Returns before the windows are gone. The windows get no delete-event, so their geometry is
    // not saved and their close action does not run. With prefix set, "fx" matches both "fx1" and
    // "fx2"; without it the label must be equal.
    std::expected<void, std::string> destroy(std::string label, bool prefix) override {
        post([label = std::move(label), prefix] {
            // The labels are a separate list, so destroying windows does not disturb the loop;
            // each is looked up again in case it has gone by then.
            for (const auto& l : gtk_shell::window_labels()) {
                if (prefix ? !l.starts_with(label) : l != label) continue;
                if (GtkWindow* w = gtk_shell::find_window(l)) gtk_widget_destroy(GTK_WIDGET(w));
            }
        });
        return {};
    }

    // Asks for a close as the user would, so on_delete saves the geometry and runs the close
    // action; an unknown label is ignored.
    std::expected<void, std::string> close(std::string label) override {
        post([label = std::move(label)] {
            if (GtkWindow* w = gtk_shell::find_window(label)) gtk_window_close(w);
        });
        return {};
    }
};

}  // namespace

WindowHost& gtk_window_host() {
    static GtkWindowHost host;
    return host;
}

}  // namespace windows
