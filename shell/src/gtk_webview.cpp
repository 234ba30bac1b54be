#include "gtk_webview.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "adapters/known_folders.hpp"
#include "json/write.hpp"

namespace gtk_shell {

namespace {

constexpr std::string_view kIdentifier = "com.menthil.corvane";

// Listeners by event name; the shell calls __emit.
constexpr const char* kBridgeScript = R"JS(
(function () {
  if (window.__CORVANE_BRIDGE__) return;
  var listeners = {};
  window.__CORVANE_BRIDGE__ = {
    event: {
      listen: function (name, handler) {
        (listeners[name] = listeners[name] || []).push(handler);
        return Promise.resolve(function () {
          var list = listeners[name] || [];
          var i = list.indexOf(handler);
          if (i >= 0) list.splice(i, 1);
        });
      },
      __emit: function (name, payload) {
        (listeners[name] || []).slice().forEach(function (h) {
          try { h({ event: name, payload: payload }); } catch (e) { console.error(e); }
        });
      }
    }
  };
})();
)JS";

struct Shell {
    WebKitWebContext* context = nullptr;
    WebKitWebsiteDataManager* data = nullptr;
    std::map<std::string, WebKitWebView*> views;
    int open_windows = 0;
};

Shell& shell() {
    static Shell s;
    return s;
}

std::filesystem::path data_folder() {
    if (auto base = known_folders::local_app_data_folder()) return *base / std::string(kIdentifier);
    return std::filesystem::temp_directory_path() / std::string(kIdentifier);
}

WebKitWebContext* context() {
    Shell& s = shell();
    if (s.context) return s.context;
    auto folder = data_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string base = folder.string(), cache = (folder / "cache").string();
    s.data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    s.context = webkit_web_context_new_with_website_data_manager(s.data);
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(s.data);
    std::string cookie_file = (folder / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return s.context;
}

void on_destroy(GtkWidget*, gpointer label) {
    Shell& s = shell();
    s.views.erase(static_cast<const char*>(label));
    g_free(label);
    if (--s.open_windows <= 0) gtk_main_quit();
}

WebKitWebView* make_window(std::string_view label, std::string_view title) {
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context()));
    if (view == nullptr) return nullptr;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    std::string t(title), l(label);
    gtk_window_set_title(GTK_WINDOW(window), t.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), g_strdup(l.c_str()));
    shell().views[l] = view;
    ++shell().open_windows;
    gtk_widget_show_all(window);
    return view;
}

struct ErrorPage {
    std::string script;
};

void on_error_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* page = static_cast<ErrorPage*>(data);
    webkit_web_view_evaluate_javascript(view, page->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_error_page_loaded), data);
    delete page;
}

gboolean run_function(gpointer data) {
    auto* f = static_cast<std::function<void()>*>(data);
    (*f)();
    delete f;
    return G_SOURCE_REMOVE;
}

void run_everywhere(const std::string& script) {
    for (auto& [label, view] : shell().views)
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

bool init() { return gtk_init_check(nullptr, nullptr); }

bool open_window(std::string_view label, std::string_view title, std::string_view url) {
    WebKitWebView* view = make_window(label, title);
    if (view == nullptr) return false;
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
    g_signal_connect(view, "load-changed", G_CALLBACK(on_error_page_loaded), page);
    webkit_web_view_load_uri(view, "about:blank");
    return true;
}

void set_browser_cookie(std::string_view key, std::function<void()> done) {
    std::string k(key);
    invoke_on_main([k, done = std::move(done)]() mutable {
        context();
        SoupCookie* cookie = soup_cookie_new("corvane_browser", k.c_str(), "127.0.0.1", "/", -1);
        soup_cookie_set_http_only(cookie, TRUE);
        soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
        auto* after = new std::function<void()>(std::move(done));
        webkit_cookie_manager_add_cookie(
            webkit_website_data_manager_get_cookie_manager(shell().data), cookie, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
                run_function(data);
            },
            after);
        soup_cookie_free(cookie);
    });
}

void invoke_on_main(std::function<void()> f) {
    g_main_context_invoke(nullptr, run_function, new std::function<void()>(std::move(f)));
}

void on_first_idle(std::function<void()> f) { g_idle_add(run_function, new std::function<void()>(std::move(f))); }

void run_loop() { gtk_main(); }

void WebviewEmitter::emit(std::string_view event, std::string_view payload_json) {
    std::string name;
    json::append_escaped(name, event);
    std::string script = "window.__CORVANE_BRIDGE__ && window.__CORVANE_BRIDGE__.event.__emit(" + name + ", " +
                         std::string(payload_json) + ")";
    if (event == "engine://restarted" && key_source_) {
        set_browser_cookie(key_source_(), [script] { run_everywhere(script); });
        return;
    }
    invoke_on_main([script] { run_everywhere(script); });
}

}  // namespace gtk_shell
