/*
 * Makes GTK windows that each hold one WebKit view on a single web context, and connects their
 * pages to the command dispatcher. A page's message arrives in on_message, is handled here when it
 * concerns the window itself and otherwise goes to the dispatcher; answers return through
 * reply_later on the main thread. In the other direction, events become scripts that
 * run_everywhere evaluates in the registered views. The Shell state has no lock and belongs to the
 * main thread, so work from other threads enters through invoke_on_main. The page key alone has a
 * mutex.
 */
#include "gtk_webview.hpp"
#include "gtk_embedded_pages.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "adapters/known_folders.hpp"
#include "bridge_script.hpp"
#include "gtk_bridge.hpp"
#include "json/write.hpp"
#include "live_relay.hpp"
#include "permissions.hpp"

namespace gtk_shell {

namespace {

// Names the folder that holds cookies, cache and page storage; with another value the shell would
// start on an empty folder and leave the stored data behind.
constexpr std::string_view kIdentifier = "com.menthil.corvane";

struct Shell {
    WebKitWebContext* context = nullptr;
    WebKitWebsiteDataManager* data = nullptr;
    // Borrowed pointers: the GTK window holds the view, and on_destroy removes the entry.
    std::map<std::string, WebKitWebView*> views;
    // Counted apart from views, because a second window under the same label replaces the map
    // entry but is still a window to wait for.
    int open_windows = 0;
    commands::Dispatcher* dispatcher = nullptr;
    std::function<std::string()> origin;
};

// The pages' key, read when a window is made (on the main thread) and set from any thread.
std::mutex key_lock;
std::string page_key;

// Returns a copy made under the lock, so callers can build scripts from it without holding
// key_lock.
std::string current_key() {
    std::lock_guard guard(key_lock);
    return page_key;
}

// What a window's signals need.
struct ViewInfo {
    std::string label;
    WebKitWebView* view = nullptr;
};

Shell& shell() {
    static Shell s;
    return s;
}

// Without a local data folder the temporary directory is used, and the stored data then lasts only
// as long as that directory's contents.
std::filesystem::path data_folder() {
    if (auto base = known_folders::local_app_data_folder()) return *base / std::string(kIdentifier);
    return std::filesystem::temp_directory_path() / std::string(kIdentifier);
}

// Built on the first call and kept for the process; the first window therefore fixes the storage
// folders for the later ones.
WebKitWebContext* context() {
    Shell& s = shell();
    if (s.context) return s.context;
    auto folder = data_folder();
    // Receives the failure in place of an exception and is not read, so the context is still made
    // when the folder cannot be created.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string base = folder.string(), cache = (folder / "cache").string();
    s.data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    s.context = webkit_web_context_new_with_website_data_manager(s.data);
    register_embedded_pages(s.context);
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(s.data);
    std::string cookie_file = (folder / "cookies.sqlite").string();
    // Without this call WebKit keeps cookies in memory and they end with the process.
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return s.context;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* info = static_cast<ViewInfo*>(data);
    Shell& s = shell();
    // The view is compared as well as the label: if a newer window took the same label, destroying
    // the older one must leave the newer entry in place.
    if (auto it = s.views.find(info->label); it != s.views.end() && it->second == info->view) s.views.erase(it);
    // The studio ends with its main window, whatever else is open.
    const bool main_window = info->label == "main";
    delete info;
    // With "main" and one other window open, closing the other takes the count from 2 to 1 and the
    // loop goes on; closing "main" quits at the same count.
    if (--s.open_windows <= 0 || main_window) gtk_main_quit();
}

// Empty until set_dispatcher has stored a function; add_page_scripts takes an empty origin as a
// reason to leave the key out.
std::string page_origin() { return shell().origin ? shell().origin() : std::string(); }

// Navigations (main frame and frames) stay on the engine's origin; the
// fixed error page lives on about:blank.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Only these two decision types carry a navigation action, which the cast below relies on.
    // FALSE leaves the decision to WebKit's default handler.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    if (target == "about:blank" || target == "about:srcdoc") return FALSE;
    if (!permissions::same_origin(target, page_origin())) {
        // Ignoring the decision cancels the navigation, and TRUE stops the default handler from
        // deciding it again.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Takes over the caller's references to reply and js and drops them after answering, so each
// message must end here exactly once. It can be called from any thread, since the JavaScript value
// is made on the main one.
void reply_later(WebKitScriptMessageReply* reply, JSCContext* js, std::string text) {
    invoke_on_main([reply, js, text = std::move(text)] {
        JSCValue* value = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    });
}

void window_right(const ViewInfo& info, const bridge::Message& m, WebKitScriptMessageReply* reply, JSCContext* js) {
    // The check uses the address the view shows now, not anything the message says about its
    // sender.
    const char* uri = webkit_web_view_get_uri(info.view);
    auto verdict = permissions::check_window_right(m.name, info.label, uri ? uri : "", page_origin());
    if (verdict != permissions::Verdict::allowed)
        return reply_later(reply, js, bridge::answer_text(std::unexpected(commands::not_allowed("window." + m.name))));
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(info.view));
    // A permitted name other than set_title and close changes nothing here and just gets the empty
    // answer.
    if (m.name == "set_title") gtk_window_set_title(GTK_WINDOW(top), m.text.c_str());
    // Answer first: the page may be gone once the close is handled.
    reply_later(reply, js, bridge::answer_text(json::Value()));
    // The label is copied because closing leads to on_destroy, which frees info. The lookup by
    // label also covers a window that is already gone.
    if (m.name == "close") invoke_on_main([label = info.label] {
            if (GtkWindow* w = find_window(label)) gtk_window_close(w);
        });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* info = static_cast<ViewInfo*>(data);
    // These references keep reply and js alive after this handler returns, so the dispatcher's
    // callback may answer later; reply_later releases both.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // A value that is not a string stays null and gets the same "unreadable" answer as text that
    // cannot be parsed.
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto message = raw ? bridge::read_message(raw) : std::nullopt;
    g_free(raw);
    if (!message) {
        reply_later(reply, js, bridge::answer_text(std::unexpected(std::string("unreadable bridge message"))));
        return TRUE;
    }
    if (message->kind == bridge::Message::Kind::window) {
        window_right(*info, *message, reply, js);
        return TRUE;
    }
    commands::Dispatcher* dispatcher = shell().dispatcher;
    if (dispatcher == nullptr) {
        reply_later(reply, js, bridge::answer_text(std::unexpected(commands::state_not_registered(message->name))));
        return TRUE;
    }
    // Label and address come from the shell's own view of the window, so the page has no say in
    // who the call is from.
    const char* uri = webkit_web_view_get_uri(info->view);
    commands::Call call{message->name, std::move(message->args_json), info->label, uri ? uri : ""};
    // The callback holds reply and js but not info, so the answer does not depend on the window
    // still being open.
    dispatcher->dispatch(std::move(call), [reply, js](commands::Outcome outcome) {
        reply_later(reply, js, bridge::answer_text(outcome));
    });
    return TRUE;
}

// Puts the key where the page's requests take it from, its tab's session storage, on a page of
// the engine's origin alone.
std::string key_script(std::string_view key, std::string_view origin) {
    std::string k, o;
    json::append_escaped(k, key);
    json::append_escaped(o, origin);
    return "(function () { try { if (location.origin === " + o + ") sessionStorage.setItem(\"studio-key\", " + k +
           "); } catch (e) {} })();";
}

// The bridge, and the key for the engine's pages alone, at the start of every document.
void add_page_scripts(WebKitUserContentManager* content) {
    std::string source(bridge::user_script());
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager keeps its own reference, so the local one is dropped.
    webkit_user_script_unref(script);
    const std::string key = current_key(), origin = page_origin();
    // Before a key and an origin are known the page gets the bridge alone; set_browser_key builds
    // the scripts again later.
    if (key.empty() || origin.empty()) return;
    const std::string keyed = key_script(key, origin);
    WebKitUserScript* put = webkit_user_script_new(keyed.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, put);
    webkit_user_script_unref(put);
}

// Builds and registers the window without showing it. The scripts are added before the caller
// starts a load, so the first document already runs them.
WebKitWebView* make_window(std::string_view label, std::string_view title, int width, int height) {
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context()));
    if (view == nullptr) return nullptr;
    std::string t(title), l(label);
    // Shared by the message and destroy signals, and freed in on_destroy.
    auto* info = new ViewInfo{l, view};
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    add_page_scripts(content);
    std::string handler(bridge::kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    // The signal's detail has to be the name registered above, or the messages would not reach
    // on_message.
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_message),
                     info);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), t.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), info);
    shell().views[l] = view;
    ++shell().open_windows;
    return view;
}

// The usual size, and shown at once; callers of the longer overload show the window themselves.
WebKitWebView* make_window(std::string_view label, std::string_view title) {
    WebKitWebView* view = make_window(label, title, 1440, 900);
    if (view != nullptr) gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    return view;
}

// Carries the script from open_error_window to the load handler, which deletes it.
struct ErrorPage {
    std::string script;
};

void on_error_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // The load passes through earlier events first; content written before it finishes could be
    // replaced by about:blank's own document.
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* page = static_cast<ErrorPage*>(data);
    webkit_web_view_evaluate_javascript(view, page->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Disconnected before the delete, since another finished load in this view would otherwise
    // call the handler with freed data.
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_error_page_loaded), data);
    delete page;
}

// Owns the function it is given. G_SOURCE_REMOVE makes the source run once, which keeps the delete
// from happening twice.
gboolean run_function(gpointer data) {
    auto* f = static_cast<std::function<void()>*>(data);
    (*f)();
    delete f;
    return G_SOURCE_REMOVE;
}

// Must run on the main thread, as it walks views. No callback is passed, so a script that fails in
// one page goes unnoticed here.
void run_everywhere(const std::string& script) {
    for (auto& [label, view] : shell().views)
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

bool init() { return gtk_init_check(nullptr, nullptr); }

void present_on_signal(int signal_number, std::string label) {
    // GLib calls back from the main loop and not from inside the signal handler, which is what
    // permits GTK calls here.
    g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
            if (GtkWindow* w = find_window(*static_cast<std::string*>(data))) gtk_window_present(w);
            // The source stays for later signals, and the label stays allocated with it.
            return G_SOURCE_CONTINUE;
        },
        new std::string(std::move(label)));
}

bool open_window(std::string_view label, std::string_view title, std::string_view url) {
    WebKitWebView* view = make_window(label, title);
    if (view == nullptr) return false;
    // A string_view need not end in a null character, which the C call expects.
    std::string u(url);
    webkit_web_view_load_uri(view, u.c_str());
    return true;
}

bool open_error_window(std::string_view label, std::string_view title, std::string_view page_html) {
    WebKitWebView* view = make_window(label, title);
    if (view == nullptr) return false;
    std::string literal;
    json::append_escaped(literal, page_html);
    auto* page = new ErrorPage{"document.documentElement.innerHTML = " + literal};
    // Connected before the load starts, so the finished event cannot be missed.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_error_page_loaded), page);
    webkit_web_view_load_uri(view, "about:blank");
    return true;
}

void set_browser_key(std::string_view key, std::function<void()> done) {
    {
        // The lock must be released before invoke_on_main: called on the main thread, that runs
        // the closure at once, and current_key would lock the same non-recursive mutex again.
        std::lock_guard guard(key_lock);
        page_key = std::string(key);
    }
    invoke_on_main([done = std::move(done)] {
        // The key is read again here, not captured, so when two calls overlap both closures put
        // the newest key in place.
        const std::string origin = page_origin(), script = key_script(current_key(), origin);
        for (auto& [label, view] : shell().views) {
            WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
            // This removes the bridge script along with the old key script; add_page_scripts puts
            // both back for later documents.
            webkit_user_content_manager_remove_all_scripts(content);
            add_page_scripts(content);
            // The page already open takes the new key too.
            const char* uri = webkit_web_view_get_uri(view);
            if (uri != nullptr && !origin.empty() && permissions::same_origin(uri, origin))
                webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        // Comes after the loop, so a script started by done is submitted behind the key scripts.
        done();
    });
}

// Moves f to the heap for run_function to delete. A call from another thread does not wait, so f
// must not refer to the caller's locals.
void invoke_on_main(std::function<void()> f) {
    g_main_context_invoke(nullptr, run_function, new std::function<void()>(std::move(f)));
}

// Defers f even when called on the main thread, where invoke_on_main would run it before
// returning.
void on_first_idle(std::function<void()> f) { g_idle_add(run_function, new std::function<void()>(std::move(f))); }

void run_loop() { gtk_main(); }

void WebviewEmitter::emit(std::string_view event, std::string_view payload_json) {
    std::string script = live::delivery_script({{std::string(event), std::string(payload_json)}});
    if (event == "engine://restarted" && key_source_) {
        // Shared because the wait below can time out and emit return while the callback is still
        // to come; std::function also needs a copyable callable, which a promise captured by value
        // would not give.
        auto renewed = std::make_shared<std::promise<void>>();
        std::future<void> in_place = renewed->get_future();
        // The event goes out from the renewer's callback, so pages hear of the restart after the
        // new key has been submitted to them.
        renew_(key_source_(), [script, renewed] {
            run_everywhere(script);
            renewed->set_value();
        });
        // The loop's own thread cannot wait for the loop.
        if (!g_main_context_is_owner(g_main_context_default())) in_place.wait_for(kKeyRenewWait);
        return;
    }
    invoke_on_main([script] { run_everywhere(script); });
}

// The window comes back hidden, and null means that no view could be made.
GtkWindow* create_webview_window(std::string_view label, std::string_view title, int width, int height) {
    WebKitWebView* view = make_window(label, title, width, height);
    return view == nullptr ? nullptr : GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// Null for an unknown label. The pointer is borrowed and ends with its window, so look it up again
// instead of keeping it.
WebKitWebView* webview_of(std::string_view label) {
    auto& views = shell().views;
    auto it = views.find(std::string(label));
    return it == views.end() ? nullptr : it->second;
}

GtkWindow* find_window(std::string_view label) {
    WebKitWebView* view = webview_of(label);
    return view == nullptr ? nullptr : GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// A copy in the map's sorted order, so the caller may close windows while going through it.
std::vector<std::string> window_labels() {
    std::vector<std::string> out;
    for (const auto& [label, view] : shell().views) out.push_back(label);
    return out;
}

void set_dispatcher(commands::Dispatcher* dispatcher, std::function<std::string()> page_origin) {
    // Both are set in one step on the main thread, so the signal handlers there see neither or
    // both. The dispatcher is not owned and must outlive the windows.
    invoke_on_main([dispatcher, page_origin = std::move(page_origin)]() mutable {
        shell().dispatcher = dispatcher;
        shell().origin = std::move(page_origin);
    });
}

void RelayFrames::frame(std::string key, std::string_view event, std::string payload_json) {
    // offer is true just for the frame that finds the queue empty. If three frames with different
    // keys arrive before the loop runs, the first schedules a delivery and the other two join it.
    if (!queue_.offer(std::move(key), event, std::move(payload_json))) return;
    // The closure keeps a bare this, so the object must outlive the queued calls.
    invoke_on_main([this] {
        auto frames = queue_.take();
        if (!frames.empty()) run_everywhere(live::delivery_script(frames));
    });
}

}  // namespace gtk_shell
