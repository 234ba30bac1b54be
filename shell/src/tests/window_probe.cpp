// The GTK window layer and the update question in a process of their own,
// driven by lines on standard input, for the tests under Xvfb:
//   open <label> <state key> <width> <height> <title>   (page PROBE_URL)
//   move <label> <x> <y> | close <label> | destroy <label> | labels
//   ask <language>  | press <button text> | dismiss | quit
// Each command answers one line on standard output.

#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "effect_windows.hpp"
#include "gtk_bridge.hpp"
#include "updater.hpp"

namespace {

// The flush in std::endl matters: standard output is a pipe under the tests, so an unflushed line
// would sit in the buffer while the test waits for it.
void say(const std::string& line) {
    std::cout << line << std::endl;
}

GtkWidget* g_dialog = nullptr;

// Looks the dialog up afresh for each command, since a pointer from an earlier question may be
// stale. With several message dialogs the last in the list wins, and with none g_dialog stays
// null. Only the list is freed, as GTK keeps the windows.
void find_dialog() {
    g_dialog = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data)) g_dialog = GTK_WIDGET(l->data);
    g_list_free(tops);
}

// Walks the widget tree depth first and clicks each button whose label equals the text exactly. It
// is its own callback for gtk_container_forall, which also visits internal children that a plain
// foreach would pass over.
void find_button(GtkWidget* w, gpointer text) {
    if (GTK_IS_BUTTON(w)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(w));
        if (label && std::string(label) == static_cast<const char*>(text)) gtk_button_clicked(GTK_BUTTON(w));
    } else if (GTK_IS_CONTAINER(w)) {
        gtk_container_forall(GTK_CONTAINER(w), find_button, text);
    }
}

void command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    auto& host = windows::gtk_window_host();
    if (verb == "open") {
        windows::WindowPlan plan;
        unsigned w = 0, h = 0;
        in >> plan.label >> plan.state_key >> w >> h;
        // std::ws drops the space after the height, and the rest of the line becomes the title, so
        // "open insert-eq eq 640 360 Effect One" gives the title "Effect One".
        std::getline(in >> std::ws, plan.title);
        plan.url = std::getenv("PROBE_URL") ? std::getenv("PROBE_URL") : "about:blank";
        windows::apply_geometry(plan, w, h, effect_windows::load_window_states());
        auto r = host.open(std::move(plan));
        say(r ? "opened" : "error " + r.error());
    } else if (verb == "move") {
        std::string label;
        int x = 0, y = 0;
        in >> label >> x >> y;
        if (GtkWindow* w = gtk_shell::find_window(label)) gtk_window_move(w, x, y);
        say("moved");
    } else if (verb == "close" || verb == "destroy") {
        std::string label;
        in >> label;
        auto r = verb == "close" ? host.close(label) : host.destroy(label, false);
        // Answer once the handed job has run.
        g_idle_add_full(G_PRIORITY_LOW, [](gpointer) -> gboolean {
            say("done");
            return G_SOURCE_REMOVE;
        }, nullptr, nullptr);
        if (!r) say("error " + r.error());
    } else if (verb == "labels") {
        std::string all;
        for (auto& l : gtk_shell::window_labels()) all += " " + l;
        say("labels" + all);
    } else if (verb == "ask") {
        std::string language;
        in >> language;
        auto texts = updates::prompt_texts(language);
        // ask_with_dialog returns only with the choice, so it waits on a thread of its own while
        // the GTK loop goes on reading the "press" or "dismiss" that settles it. The texts are
        // captured by copy because the detached thread outlives this call.
        std::thread([texts] {
            auto choice = updates::ask_with_dialog(texts, updates::fill_version(texts.message, "0.2.0", "Notes"));
            say(choice == updates::Choice::install ? "answer install" : "answer later");
        }).detach();
        say("asking");
    } else if (verb == "press") {
        std::string text;
        std::getline(in >> std::ws, text);
        find_dialog();
        if (g_dialog) gtk_container_forall(GTK_CONTAINER(g_dialog), find_button, text.data());
        // The click may already have ended the dialog, so the pointer is only tested here, not
        // followed. "pressed" says that a dialog was found, not that a button matched.
        say(g_dialog ? "pressed" : "error no dialog");
    } else if (verb == "dismiss") {
        find_dialog();
        if (g_dialog) gtk_window_close(GTK_WINDOW(g_dialog));
        say(g_dialog ? "dismissed" : "error no dialog");
    } else if (verb == "quit") {
        say("bye");
        std::exit(0);
    } else {
        say("error unknown " + verb);
    }
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* text = nullptr;
    gsize len = 0;
    // End of input or a read error ends the process, so the probe does not linger once the test's
    // end of the pipe is closed.
    if (g_io_channel_read_line(channel, &text, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        std::exit(0);
    }
    std::string line(text, len);
    g_free(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    command(line);
    return TRUE;
}

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("no display\n", stderr);
        return 2;
    }
    GIOChannel* in = g_io_channel_unix_new(0);
    // G_IO_HUP wakes the handler when the writer closes the pipe, which is how it gets to see the
    // end of input.
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_input, nullptr);
    say("ready");
    // The loop also ends when the last shell window goes; the probe stays.
    for (;;) gtk_main();
}
