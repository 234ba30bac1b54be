// The update question as a GTK message dialog with two buttons, and the
// update task of a running shell.

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <thread>

#include "fork_spawner.hpp"
#include "resources.hpp"
#include "updater.hpp"

namespace updates {

namespace {

// Carries one answer from the main thread to the waiting one; on_response deletes it after setting
// the promise, which may be set only once.
struct Question {
    std::promise<Choice> answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* q = static_cast<Question*>(data);
    // Only the install button counts as consent; any other response means later.
    q->answer.set_value(response == GTK_RESPONSE_ACCEPT ? Choice::install : Choice::later);
    delete q;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Runs on the main loop, where GTK calls belong. It frees the job but not the Question, which must
// last until the user answers.
gboolean show_question(gpointer data) {
    auto* job = static_cast<std::pair<Question*, std::pair<PromptTexts, std::string>>*>(data);
    // These are references into the job, so it is deleted only after their last use.
    const auto& [texts, message] = job->second;
    // The "%s" keeps percent signs in the message from being read as format codes.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), texts.title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), texts.later.c_str(), GTK_RESPONSE_REJECT, texts.install.c_str(),
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // Closing the dialog answers GTK_RESPONSE_DELETE_EVENT: declined.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), job->first);
    gtk_widget_show_all(dialog);
    delete job;
    return G_SOURCE_REMOVE;
}

}  // namespace

// Blocks until the user answers, so it must not be called on the main thread: the dialog is shown
// by that thread's loop, which would be stuck here.
Choice ask_with_dialog(const PromptTexts& texts, const std::string& message) {
    auto* q = new Question;
    auto answer = q->answer.get_future();
    g_idle_add(show_question, new std::pair<Question*, std::pair<PromptTexts, std::string>>(q, {texts, message}));
    return answer.get();
}

void run_update_task(const UpdaterConfig& config) {
    auto exe = shell::executable_path();
    if (!exe) {
        report(std::unexpected(std::string("update: cannot find the running executable")));
        return;
    }
    const std::filesystem::path folder = exe->parent_path();
    const std::string name = exe->filename().string();
    // Both closures share this path: install stores what install_package returned, and restart
    // passes it on to relaunch_installed. It stays empty until an install succeeds.
    auto leftover = std::make_shared<std::filesystem::path>();
    Flow flow;
    flow.ask = ask_with_dialog;
    flow.install = [folder, name, leftover](std::string_view package) -> std::expected<void, std::string> {
        auto old = install_package(package, folder, name);
        if (!old) return std::unexpected(old.error());
        *leftover = *old;
        return {};
    };
    // Uses the shared spawner, whose thread is never ended, rather than forking from this
    // short-lived thread, whose end would trigger a child's death signal.
    flow.restart = [folder, name, leftover] {
        return relaunch_installed(shell::shared_spawner(), folder / name, *leftover);
    };
    report(check_and_install(config, flow));
}

// The task gets its own thread because the question blocks it. The thread is detached, so the
// configuration is moved into the closure and does not depend on the caller.
void spawn_update_task(UpdaterConfig config) {
    std::thread([config = std::move(config)] {
        pthread_setname_np(pthread_self(), "updates");
        run_update_task(config);
    }).detach();
}

}  // namespace updates
